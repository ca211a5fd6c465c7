// The child-process helpers of automation runs: environment, output
// scrubbing, bounded git calls and the records' clock.
#include <array>
#include <string_view>

#include "core/agents/discovery/discovery.h"
#include "core/agents/runner/runner.h"
#include "core/agents/runner/runner_internal.h"
#include "core/base/redact/redact.h"
#include "core/base/source_control/read_only.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/workspace_process/workspace_process.h"

namespace corvandel::automations::runner {

namespace {

using namespace std::chrono_literals;

// Set inside an agent's own session; a child that inherited them would
// believe it runs inside that session.
constexpr std::array<std::string_view, 13> kSessionVariables = {
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_BRIDGE_SESSION_ID",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_PID",
    "CODEX_THREAD_ID",
    "COPILOT_ALLOW_ALL",
    "CORVANDEL_RESUME",
    "CORVANDEL_SESSION_ID",
};

// Matched anywhere in the upper-cased name, so `my_api_key_2` counts as secret.
constexpr std::array<std::string_view, 5> kSecretMarkers = {"TOKEN", "SECRET", "PASSWORD", "API_KEY",
                                                            "CREDENTIAL"};
// Masking very short values would also blank out ordinary text that happens to contain them. A
// five-byte value is left alone, a six-byte one is masked.
constexpr size_t kShortestMaskedValue = 6;
constexpr std::string_view kPlaceholder = "[REDACTED]";

constexpr auto kGitLimit = 60s;

bool secret_name(std::string_view name) {
  const std::string upper = util::ascii_upper(name);
  for (std::string_view marker : kSecretMarkers) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The value must not be empty, or the search would match without advancing; `scrub` ensures this
// through its minimum length. Searching resumes after each match in the original text, so inserted
// placeholders are not scanned again.
void replace_every(std::string& text, std::string_view value) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
    out.append(text, from, at - from);
    out += kPlaceholder;
    from = at + value.size();
  }
  // With a non-empty value, `from` is still 0 only if nothing matched, and the text is then left
  // as it was.
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

// The session variables are removed from this child's environment only; the current process keeps
// its own. The two markers are then set for the child.
util::Command child_command(const std::string& program, const std::filesystem::path& folder) {
  util::Command command = workspace_process::command(program, folder);
  for (std::string_view name : kSessionVariables) command.env_remove(std::string(name));
  command.env("CORVANDEL_ACTIVE", "1");
  command.env("CORVANDEL_AUTOMATION", "1");
  return command;
}

// The bytes are made valid UTF-8 first, so that later steps work on text. Known secret values from
// the environment are masked next, and the general redaction runs last over what remains.
std::string scrub(std::string_view bytes) {
  std::string text = util::lossy_utf8(bytes);
  for (const auto& [name, value] : util::environment_vars()) {
    // Variables that are not text cannot be matched as text: skipped.
    if (!util::is_valid_utf8(name) || !util::is_valid_utf8(value)) continue;
    if (value.size() < kShortestMaskedValue || !secret_name(name)) continue;
    replace_every(text, value);
  }
  return redact::redact(text);
}

namespace {

Result<std::filesystem::path> git_program() {
  auto found = util::discover_binary("git", {});
  if (!found) return fail("Git is not installed");
  return std::move(found->path);
}

// The stop reason is tested before the exit code, so a cancelled or timed-out command is reported
// as such whatever code it left. Git's error output is scrubbed because it becomes part of a
// message.
Result<Captured> run_git_command(util::Command command, const std::atomic<bool>& cancel) {
  Captured captured = TRY(run_process(std::move(command), kGitLimit, cancel, no_progress()));
  if (captured.stop_reason) return fail("Worktree preparation was cancelled or exceeded its time limit");
  if (captured.exit_code == 0) return captured;
  return fail("Git could not prepare this run: " + scrub(captured.err));
}

}  // namespace

Result<Captured> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                     const std::atomic<bool>& cancel) {
  const std::filesystem::path program = TRY(git_program());
  // Lets `read_git_command` run git commands of its own while it prepares the real one. They share
  // the cancel flag, but each gets its own 60 s limit, so the whole call may last longer than one
  // limit.
  const source_control::GitRunner run = [&](util::Command listing) -> Result<std::string> {
    return TRY(run_git_command(std::move(listing), cancel)).out;
  };
  util::Command command = TRY(source_control::read_git_command(program, folder, args, {}, run));
  return run_git_command(std::move(command), cancel);
}

// Builds the command directly with `child_command` instead of going through `read_git_command`, so
// the arguments are passed on as given. Use `git` for calls that only read.
Result<Captured> git_change(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const std::atomic<bool>& cancel) {
  const std::filesystem::path program = TRY(git_program());
  util::Command command = child_command(program.string(), folder);
  command.args(args);
  return run_git_command(std::move(command), cancel);
}

std::int64_t now() { return util::now_unix_ms(); }

}  // namespace corvandel::automations::runner
