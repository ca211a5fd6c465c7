/*
 * Runs the GitHub CLI as a child process and turns what it prints into issue numbers, issue states
 * and pull request lists. The operations go through gh, which hands detail::gh_within the
 * 20-second limit; those that expect JSON go through gh_json as well. A failed run travels back as
 * a short string in the error side of the result. list_prs is the one operation that spans
 * repositories, and it collects those strings beside its results instead of stopping at the first.
 */
#include "core/automation/mcp_server/maint_tools/github.h"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/repository.h"
#include "core/base/child_env/child_env.h"
#include "core/base/process_group/process_group.h"
#include "core/base/redact/redact.h"
#include "core/base/util/json.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"

namespace corvandel::mcp_server::maint_tools::github {

namespace {

using nlohmann::json;
using Failed = tl::unexpected<std::string>;

// Holds for one run of gh, not for a whole tool call: list_prs asks up to ten repositories one
// after another, so it can take about 200 seconds.
constexpr auto kGhLimit = std::chrono::seconds(20);
constexpr std::size_t kStreamCap = 1048576;
constexpr std::size_t kMessageChars = 200;
constexpr std::size_t kTitleChars = 80;
constexpr std::string_view kBranchPrefix = "corvandel/";
constexpr std::size_t kRepositoriesAsked = 10;
constexpr const char* kNotJson = "gh returned something other than JSON";

// A line without its line feed and a trailing carriage return.
std::string_view line_at(std::string_view text, std::size_t end) {
  // An end of npos takes the whole text, so callers can pass the result of find without testing
  // it.
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The first non-blank line of gh's standard error as it stands, secrets
// replaced, cut short.
std::string failure_message(std::string_view err) {
  // The views in the loop point into this copy, so it has to outlive them.
  const std::string text = util::lossy_utf8(err);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = line_at(rest, end);
    // Redacted before it is cut: a secret cut in two at the limit might no longer be recognised as
    // one. With "\n\nno access\nhint" the two empty lines are passed over and "no access" is the
    // line used.
    if (!util::trim_unicode(line).empty()) return util::first_chars(redact::redact(line), kMessageChars);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "gh failed";
}

// "Fix login\r\nDetails" gives "Fix login"; a body without a line feed is taken whole, up to 80
// characters.
std::string title_of(const std::string& body) {
  if (body.empty()) return "Maintenance task";
  return util::first_chars(line_at(body, body.find('\n')), kTitleChars);
}

// The number after the last "/" of the address gh printed.
std::optional<std::uint64_t> issue_number_in(std::string_view out) {
  const std::string text = util::lossy_utf8(out);
  std::string_view address = util::trim_unicode(text);
  // Trimmed text that ends in "/issues/42" leaves "42". Text without a slash is parsed as it
  // stands, and anything that is not an unsigned decimal gives no number.
  const std::size_t slash = address.rfind('/');
  if (slash != std::string_view::npos) address.remove_prefix(slash + 1);
  auto number = util::parse_unsigned_decimal(address);
  if (!number) return std::nullopt;
  return *number;
}

// The prefix is itself ten characters long, so a branch named just "corvandel/" passes. The
// comparison is case-sensitive, and an entry without a text branch name is not ours.
bool ours(const json& pr) {
  const json* branch = util::member(pr, "headRefName");
  if (!branch || !branch->is_string()) return false;
  const std::string& name = branch->get_ref<const std::string&>();
  return name.size() >= 10 && name.starts_with(kBranchPrefix);
}

json pr_object(const std::string& repository, const json& pr) {
  return {{"repository", repository},
          {"number", util::member_or_null(pr, "number")},
          {"title", util::member_or_null(pr, "title")},
          {"url", util::member_or_null(pr, "url")},
          {"branch", util::member_or_null(pr, "headRefName")},
          {"draft", util::member_or_null(pr, "isDraft")}};
}

// Output that does not parse is replaced by a fixed message, so the raw text does not end up in an
// error.
tl::expected<json, std::string> gh_json(const EngineConfig& config, const std::vector<std::string>& arguments) {
  auto out = gh(config, arguments);
  if (!out) return Failed(std::move(out).error());
  auto parsed = util::parse_strict(*out);
  if (!parsed) return Failed(kNotJson);
  return std::move(*parsed);
}

}  // namespace

namespace detail {

tl::expected<std::string, std::string> gh_within(const EngineConfig& config, const std::vector<std::string>& arguments,
                                                 std::chrono::nanoseconds limit) {
  util::Command command(config.resolved_gh().string());
  command.args(arguments);
  // With nothing on standard input gh cannot wait for an answer. The other two streams are kept
  // apart because one is the result and the other the source of the failure message.
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  command.process_group(0);
  // gh keeps its own token variables; only ours are withheld.
  child_env::scrub(command, child_env::ScrubLevel::CorvandelSecrets);
  auto child = util::spawn(command);
  if (!child) return Failed("gh could not start: " + child.error().full_message());
  auto collected = process_group::bounded::collect(std::move(*child), limit, kStreamCap);
  if (!collected) return Failed("gh failed: " + collected.error().full_message());
  // Tested before the exit status, so a run stopped by the limit is reported as timed out and its
  // partial output is dropped.
  if (collected->end == process_group::bounded::End::TimedOut) return Failed("gh timed out");
  if (util::exit_code(collected->status) == 0) return std::move(collected->out);
  return Failed(failure_message(collected->err));
}

}  // namespace detail

tl::expected<std::string, std::string> gh(const EngineConfig& config, const std::vector<std::string>& arguments) {
  return detail::gh_within(config, arguments, kGhLimit);
}

tl::expected<std::uint64_t, std::string> create_issue(const EngineConfig& config, const std::string& repository,
                                                      const std::string& label, const std::string& body) {
  auto out = gh(config, {"issue", "create", "--repo", repository, "--title", title_of(body), "--body", body,
                         "--label", label});
  if (!out) return Failed(std::move(out).error());
  auto number = issue_number_in(*out);
  // gh has already exited with 0 here, so the issue may well exist although its number is unknown;
  // repeating the call could open a second one.
  if (!number) return Failed("gh issue create did not print the issue URL");
  return *number;
}

tl::expected<Issue, std::string> issue(const EngineConfig& config, const std::string& repository,
                                       std::uint64_t number) {
  auto view = gh_json(config, {"issue", "view", std::to_string(number), "--repo", repository, "--json", "state,labels"});
  if (!view) return Failed(std::move(view).error());
  Issue read;
  const std::optional<std::string> state = util::text_member(*view, "state");
  // A missing or non-text state reads as not open. Case is ignored, so "OPEN" and "open" are the
  // same.
  read.open = state && util::ascii_lower(*state) == "open";
  const json* labels = util::member(*view, "labels");
  if (labels && labels->is_array()) {
    for (const json& label : *labels) {
      if (auto name = util::text_member(label, "name")) read.labels.push_back(std::move(*name));
    }
  }
  return read;
}

tl::expected<json, std::string> open_prs(const EngineConfig& config, const std::string& repository) {
  // The hundred bounds all open pull requests gh lists; the branch filter below runs on that list
  // afterwards.
  auto listed = gh_json(config, {"pr", "list", "--repo", repository, "--state", "open", "--limit", "100", "--json",
                                 "number,title,url,headRefName,isDraft"});
  if (!listed) return Failed(std::move(listed).error());
  json prs = json::array();
  if (!listed->is_array()) return prs;
  for (const json& pr : *listed) {
    if (ours(pr)) prs.push_back(pr_object(repository, pr));
  }
  return prs;
}

control::protocol::CallResult list_prs(const ToolContext& context, const nlohmann::json& arguments) {
  const std::filesystem::path home = context.config.resolved_home();
  std::vector<std::string> repositories;
  // The presence of the key decides, not its value: a "repo" that required_text refuses ends the
  // call and does not widen it to every enrolled repository.
  if (args::has_key(arguments, "repo")) {
    auto repo = args::required_text(arguments, "repo");
    if (!repo) return tl::unexpected(std::move(repo).error());
    repositories.push_back(repository::canonical(home, *repo));
  } else {
    repositories = repository::enrolled(home);
  }
  const std::uint64_t limit = args::page_limit(arguments, "limit", 20, 100);
  // enrolled returns sorted names, so the ten kept are the first by name and the same ones on each
  // call.
  if (repositories.size() > kRepositoriesAsked) repositories.resize(kRepositoriesAsked);

  json prs = json::array();
  json errors = json::array();
  for (const std::string& name : repositories) {
    auto listed = open_prs(context.config, name);
    if (!listed) {
      errors.push_back({{"repository", name}, {"error", std::move(listed).error()}});
      continue;
    }
    for (json& pr : *listed) prs.push_back(std::move(pr));
  }
  // Cut after gathering, so earlier repositories fill the page first: with a limit of 20, lists of
  // 15 and 12 leave all 15 and the first 5 of the second.
  if (prs.size() > limit) prs.erase(prs.begin() + static_cast<std::ptrdiff_t>(limit), prs.end());
  return json{{"prs", std::move(prs)}, {"errors", std::move(errors)}};
}

}  // namespace corvandel::mcp_server::maint_tools::github
