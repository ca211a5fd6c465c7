/*
 * Turns a proposed automation into a description a person can read and a short token that ties
 * their confirmation to it. read_save_request parses the page's proposal, the section functions
 * write the parts that description joins, and definition_token or run_token hashes the data to be
 * confirmed. Tokens are not stored here: when one comes back, the expected token is computed again
 * from the call's own arguments and same_token compares the two. That works because the hash key,
 * the one piece of shared state, stays the same for the life of the process.
 */
#include "src/automations/review.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agents/runner/provider_capability.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"

namespace corvandel::desktop_automations {

namespace {

using automations::AutomationConfig;
using automations::fork_policy::ForkPolicy;

constexpr std::string_view kDot = " \u00b7 ";

using Key = std::array<unsigned char, 32>;

// Drawn on first use and kept for the life of the process.
const Key& reviews_key() {
  // A static local is initialised once even when several threads make the first call together; the
  // others wait for it. All tokens of the process therefore share one key.
  static const Key key = [] {
    Key drawn{};
    // The callers have no error path for a missing key, so a failed draw ends the process instead
    // of letting tokens be made from bytes that were not drawn at random.
    if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) std::abort();
    return drawn;
  }();
  return key;
}

// Each input is framed by its length, and the count of inputs leads, so
// that no two different input lists feed the same bytes.
void frame(std::string& bytes, std::string_view input) {
  // Widened to 64 bits so that the shift by 56 is defined even where size_t has 32 bits. The
  // length goes out as eight bytes, highest first: 300 is 0x012c, so six zero bytes, then 0x01 and
  // 0x2c.
  std::uint64_t size = input.size();
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((size >> shift) & 0xff));
  bytes.append(input);
}

// HMAC-SHA256 over the framed inputs, cut to its first 8 bytes. The inputs "ab" and "c" become the
// frames "2", "ab" and "c", which is 9 + 10 + 9 = 28 bytes. "a" and "bc" hold the same letters,
// but their length bytes differ, so the hash sees other data.
std::string keyed_hash(const std::vector<std::string_view>& inputs) {
  std::string bytes;
  frame(bytes, std::to_string(inputs.size()));
  for (std::string_view input : inputs) frame(bytes, input);
  const Key& key = reviews_key();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Eight of the 32 digest bytes give the 16 digits. The high half of a byte comes first, so 0x3f
  // is written as "3f".
  for (std::size_t i = 0; i < 8; ++i) {
    token.push_back(kHex[digest[i] >> 4]);
    token.push_back(kHex[digest[i] & 0x0f]);
  }
  return token;
}

// The separator goes in once there is text before it: "a" and "b" give "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Begins with a space and in mid-sentence because trigger_section puts it straight after the
// number, as in "Check every 15 minutes while".
constexpr std::string_view kGithubNotice =
    " minutes while the background scheduler is running, using your GitHub CLI account. Closing Corvandel leaves "
    "the scheduler running. Polling reads GitHub; it does not post comments or change repository settings. Newly "
    "observed matching items each create one run, with a bounded body excerpt as untrusted task data. Updates "
    "between polls can be coalesced. Runs use local committed HEAD, not an automatic checkout of a pull-request "
    "branch.\n"
    "Pausing suspends checks and pending event dispatch; resuming catches up from the saved cursor. Changes to the "
    "watch filters or first-time setting reset its cursor and discard undispatched events from the old watch. Other "
    "edits apply to future event runs; already queued/running jobs retain their definitions. Run now starts a manual "
    "run without a GitHub event.";

constexpr std::string_view kWorktreeRuns =
    "Each run starts in a fresh Git worktree from committed HEAD. Uncommitted files and dependencies are not copied. "
    "Worktrees separate file changes; they are not security sandboxes. Provider runs may incur normal model charges. "
    "Output and changes are retained locally.";

constexpr std::string_view kInPlaceRuns =
    "Each run works in the project folder itself, with its uncommitted files; no worktree or branch is made. Its "
    "changes land beside your own edits and are not separated from them. Provider runs may incur normal model "
    "charges. Output and changes are retained locally.";

// Like the other notices, this is shown to the user but is not part of what the tokens hash, so
// rewording it changes no token.
constexpr std::string_view kSchedulerNotice =
    "The shared background scheduler continues after closing Corvandel. Stop it explicitly to cancel active workers "
    "and suspend scheduling. After sleep or a stopped scheduler, missed intervals coalesce into one run. A scheduler "
    "crash marks unfinished runs interrupted and pauses their schedules for review. The scheduler starts when "
    "Corvandel opens or with `corvandel automation scheduler start`; it does not start automatically at system "
    "login.";

// Names the array position in a failure, so that a bad version in the array form is reported under
// "element 1". A successful read passes through unchanged.
template <class T>
Result<T> element(Result<T> read, std::size_t index) {
  if (!read) return fail(std::move(read).error().context("element " + std::to_string(index)));
  return read;
}

}  // namespace

// Both forms end in the same struct, and both must carry a config. As an array, [null, null,
// {...}] proposes a new definition, and ["a1", 3, {...}] an edit of version 3 of "a1".
Result<SaveRequest> read_save_request(const nlohmann::json& value) {
  SaveRequest request;
  if (value.is_array()) {
    // Checked before any indexing, because reading past the end of a const JSON array is undefined
    // behaviour.
    if (value.size() != 3) {
      return fail(util::json_invalid_value(value, "struct SaveRequest with 3 elements"));
    }
    // A null leaves the optional empty, which is how the array form says that there is no id; the
    // version below works the same way.
    if (!value[0].is_null()) request.id = TRY(element(util::read_json_value<std::string>(value[0]), 0));
    if (!value[1].is_null()) request.expected_version = TRY(element(util::read_json_value<std::int64_t>(value[1]), 1));
    request.config = TRY(element(automations::read_automation_config(value[2]), 2));
    return request;
  }
  auto reader = TRY(util::ObjectReader::open(value, "struct SaveRequest"));
  request.id = TRY(reader.optional<std::string>("id"));
  request.expected_version = TRY(reader.optional<std::int64_t>("expectedVersion"));
  request.config = TRY(reader.required("config", automations::read_automation_config));
  // Comes after the three known keys have been read. A misspelt "expectedVersion" is thus refused
  // instead of passing for a version that was left out.
  TRY(reader.finish_deny_unknown());
  return request;
}

void to_json(nlohmann::ordered_json& out, const Review& review) {
  out = nlohmann::ordered_json{{"token", review.token}, {"description", review.description}};
}

// Hashes the project path and the JSON text of the whole request, so an edit to the id, the
// expected version or a written config field gives another token. The text must come out identical
// at review and at save: ordered_json keeps the keys in the order they are set here, and a missing
// id or version is written as null.
std::string definition_token(const std::filesystem::path& project, const SaveRequest& request) {
  nlohmann::ordered_json proposed;
  proposed["id"] = request.id ? nlohmann::ordered_json(*request.id) : nlohmann::ordered_json(nullptr);
  proposed["expectedVersion"] =
      request.expected_version ? nlohmann::ordered_json(*request.expected_version) : nlohmann::ordered_json(nullptr);
  proposed["config"] = request.config;
  const std::string project_text = util::path_text(project);
  const std::string proposed_text = proposed.dump();
  return keyed_hash({project_text, proposed_text});
}

// The same automation id in another project, or at another version, gives another token. Four
// inputs led by "run", against the two of definition_token, keep the hashed bytes of the two kinds
// apart, so the review of a definition cannot confirm a run.
std::string run_token(const std::filesystem::path& project, std::string_view automation_id, std::int64_t version) {
  const std::string project_text = util::path_text(project);
  const std::string version_text = std::to_string(version);
  return keyed_hash({"run", project_text, automation_id, version_text});
}

bool same_token(std::string_view expected, std::string_view presented) {
  // Leaving early here tells nothing about the digits, since the length of a token is fixed and
  // publicly known.
  if (expected.size() != presented.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The differences are gathered with OR, so a later matching character cannot clear an earlier
    // mismatch. For "3f" against "3e" the last step adds 0x66 ^ 0x65 = 3, and the result is false.
    difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
  }
  return difference == 0;
}

// The views point to string literals and stay valid for the whole process. An agent without a case
// of its own gets the general text, so a new agent with special permissions needs a case here to
// be described exactly.
std::string_view permission_note(model::AgentName agent) {
  switch (agent) {
    case model::AgentName::Claude:
      return "Claude acceptEdits mode: file edits in the run's checkout are accepted; other tools run only when "
             "pre-approved, and new approval requests are denied. Native settings, hooks and MCP still apply.";
    case model::AgentName::Codex:
      return "Codex workspace-write sandbox; approval requests are denied. Existing MCP and hooks still follow native "
             "configuration.";
    case model::AgentName::Agy:
      return "Antigravity sandbox and accept-edits mode. Other permissions and integrations follow native "
             "configuration.";
    case model::AgentName::Kimi:
      return "Kimi Code headless prompts use its native automatic permission policy: regular tools run without "
             "asking, while static deny rules still apply. Use manual Tasks for interactive approval.";
    default:
      return "Uses this provider's existing unattended permissions and integrations. Corvandel adds no blanket "
             "approval flags. A Git worktree is not a security sandbox.";
  }
}

// A null watch means an interval trigger. The same interval_minutes serves both kinds: 30 gives
// either "Check every 30 minutes while" or "Elapsed-time schedule every 30 minutes."
std::string trigger_section(const AutomationConfig& config) {
  const std::string minutes = std::to_string(config.interval_minutes);
  if (const auto* watch = config.trigger.watch()) {
    return watch->description() + "\nCheck every " + minutes + std::string(kGithubNotice);
  }
  return "Elapsed-time schedule every " + minutes + " minutes. Missed intervals coalesce into one run.";
}

// The arguments are printed as JSON so that their boundaries show: ["-m","a b"] is plainly two
// arguments, where a list joined by spaces would look like three.
std::string command_section(const automations::Execution::Command& command) {
  return "Executable: " + command.program + "\nArguments: " + nlohmann::json(command.args).dump() +
         "\nArguments are passed literally. A shell is used only if you explicitly choose one. The command uses your "
         "account's permissions and environment.";
}

// Takes its text from the given revision and names that revision's number, so the reader sees the
// full instructions that belong to it and not just the task's name. With no files or skills the
// labels stay, followed by nothing.
std::string task_section(const workflows::TaskRevision& revision,
                         const automations::provider_capability::ProviderCapability& capability) {
  const workflows::TaskConfig& task = revision.config;
  std::vector<std::string> skills;
  for (const auto& skill : task.skills) skills.push_back(skill.name);
  std::string text = "Task: " + task.name + std::string(kDot) + "revision " + std::to_string(revision.version);
  text += "\nProvider: " + std::string(model::id(task.agent));
  text += "\n" + std::string(permission_note(task.agent));
  text += "\nCapability check: " + capability.summary;
  text += "\n\nInstructions:\n" + task.instructions;
  text += "\n\nFiles: " + joined(task.files);
  text += "\nSkills: " + joined(skills);
  return text;
}

// Any policy other than InPlace is described as a worktree run, so a new policy needs its own
// branch here or users will read the wrong promise.
std::string run_notice(ForkPolicy policy) {
  const std::string_view runs = policy == ForkPolicy::InPlace ? kInPlaceRuns : kWorktreeRuns;
  return std::string(runs) + "\n\n" + std::string(kSchedulerNotice);
}

// Does no checking of its own and expects a config that has already validated. The caller supplies
// the execution section, which differs between a command and a task. An interval of 30 and a
// timeout of 10 give the line "Every 30 minutes · time limit 10 minutes".
std::string description(const std::filesystem::path& project, const AutomationConfig& config,
                        std::string_view execution_section) {
  std::string text = "Project: " + util::path_text(project);
  text += "\n\n" + std::string(execution_section);
  text += "\n\n" + trigger_section(config);
  text += "\n\nRun request: " + config.request;
  text += "\n\nEvery " + std::to_string(config.interval_minutes) + " minutes" + std::string(kDot) + "time limit " +
          std::to_string(config.timeout_minutes) + " minutes";
  // The first literal is made a std::string because two plain character pointers cannot be added.
  text += std::string("\nSchedule: ") + (config.enabled ? "enabled" : "paused");
  text += "\n" + run_notice(config.fork.policy);
  return text;
}

}  // namespace corvandel::desktop_automations
