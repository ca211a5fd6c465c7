// The definition check run at review, save and queueing.

#include "core/automation/automations/records.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::automations {
namespace {

// Checks an automation definition and returns the first problem found as the error text. The
// trigger comes first, then the plain fields, then what is to be executed, so a definition with
// several problems reports just the earliest. The yes-or-no helpers serve fields that one message
// covers, and the definition itself is not changed. Text limits count bytes, not characters.
constexpr std::uint32_t kLeastGithubInterval = 5;
constexpr std::size_t kNameLimit = 160;
constexpr std::size_t kChannelCount = 8;
constexpr std::size_t kChannelLimit = 80;
constexpr std::uint32_t kLongestInterval = 525'600;  // 365 days
constexpr std::uint32_t kLongestTimeout = 120;
constexpr std::int64_t kEarliestFirstRun = 946'684'800'000;  // 2000-01-01T00:00:00.000Z
constexpr std::int64_t kLatestFirstRun = 4'133'980'800'000;  // 2101-01-01T00:00:00.000Z
constexpr std::size_t kRequestLimit = 8192;
constexpr std::size_t kProgramLimit = 4096;
constexpr std::size_t kArgumentCount = 128;
constexpr std::size_t kArgumentLimit = 8192;
// Tighter than the two limits above combined: four arguments of 8192 bytes already use it up.
constexpr std::size_t kArgumentsTotal = 32'768;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// A trigger without a watch passes here and meets just the general interval range in validate().
// With a watch, 4 minutes fails and 5 passes.
Result<void> check_trigger(const AutomationConfig& config) {
  const auto* watch = config.trigger.watch();
  if (watch == nullptr) return {};
  TRY(watch->validate());
  if (config.interval_minutes < kLeastGithubInterval) return fail("GitHub checks must be at least 5 minutes apart");
  return {};
}

// The size is that of the untrimmed name, so surrounding spaces count towards the limit.
bool is_name(std::string_view name) {
  return !blank(name) && name.size() <= kNameLimit && !util::has_control_character(name);
}

bool are_channels(const std::vector<std::string>& channels) {
  if (channels.size() > kChannelCount) return false;
  for (const auto& channel : channels) {
    if (blank(channel) || channel.size() > kChannelLimit) return false;
  }
  return true;
}

bool is_program(std::string_view program) {
  return program.starts_with('/') && program.size() <= kProgramLimit && !util::has_control_character(program);
}

// An empty list and empty arguments pass. NUL is refused because program arguments are C strings
// and would end there. The sum cannot overflow, as the earlier checks keep it to 128 × 8192 =
// 1,048,576.
bool are_arguments(const std::vector<std::string>& args) {
  if (args.size() > kArgumentCount) return false;
  std::size_t total = 0;
  for (const auto& arg : args) {
    if (arg.size() > kArgumentLimit || has_nul(arg)) return false;
    total += arg.size();
  }
  return total <= kArgumentsTotal;
}

Result<void> check_execution(const Execution& execution) {
  if (const auto* agent = execution.agent()) {
    auto id = util::Uuid::parse_any_form(agent->revision_id);
    if (!id) return fail(std::move(id).error().context("Choose a saved task revision"));
    return {};
  }
  // Relies on an execution without an agent holding a command.
  const auto& command = *execution.command();
  if (!is_program(command.program)) return fail("Choose an absolute executable path");
  if (!are_arguments(command.args)) return fail("Command arguments exceed the supported limits");
  return {};
}

}  // namespace

Result<void> AutomationConfig::validate() const {
  TRY(check_trigger(*this));
  if (!is_name(name)) return fail("Use a name of 1\u2013160 bytes without control characters");
  if (!are_channels(post_to)) return fail("postTo channels must be 1\u201380 bytes, at most 8 of them");
  if (interval_minutes < 1 || interval_minutes > kLongestInterval) {
    return fail("Run intervals must be 1 minute to 1 year");
  }
  if (timeout_minutes < 1 || timeout_minutes > kLongestTimeout) return fail("Time limits must be 1\u2013120 minutes");
  if (first_run_at < kEarliestFirstRun || first_run_at > kLatestFirstRun) {
    return fail("Choose a first run between 2000 and 2100");
  }
  if (request.size() > kRequestLimit || has_nul(request)) {
    return fail("Run request is limited to 8192 bytes without NUL");
  }
  return check_execution(execution);
}

}  // namespace corvandel::automations
