/*
 * Prepares child processes in a project folder, runs them and judges their result. command() sets
 * the folder, streams and environment; run() starts the child and collects its output; checked()
 * turns a non-zero exit code into an error. run() hands back a non-zero exit as an ordinary
 * ProcessOutput, so a caller that wants it treated as a failure has to go through checked().
 */
#include "core/base/workspace_process/workspace_process.h"

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/base/process_group/process_group.h"
#include "core/base/redact/redact.h"
#include "core/base/util/text.h"

namespace corvandel::workspace_process {

namespace {

constexpr std::array<std::string_view, 4> kRemovedNames = {"GH_FORCE_TTY", "GH_BROWSER", "GH_REPO",
                                                           "GH_HOST"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFixedEnv = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GCM_INTERACTIVE", "Never"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_PAGER", "cat"},
    {"GH_PAGER", "cat"},
    {"GH_PROMPT_DISABLED", "1"},
    {"NO_COLOR", "1"},
    {"LC_ALL", "C"},
}};

// Variables that would make git or gh prompt, trace, or act on another
// repository or host than the one asked for.
bool removed_from_workspace(std::string_view name) {
  // The prefix also matches inherited values of the GIT_ names in kFixedEnv; command() sets those
  // afterwards.
  if (name.starts_with("GIT_") || name.starts_with("GH_DEBUG")) return true;
  for (std::string_view removed : kRemovedNames) {
    if (name == removed) return true;
  }
  return false;
}

// Trailing Unicode white space removed; leading white space kept.
std::string_view trim_unicode_end(std::string_view text) {
  std::string_view core = util::trim_unicode(text);
  if (core.empty()) return {};
  // `core` is a view into `text`, so the pointer difference is the length of the leading white
  // space: for "  ab " it is 2, plus 2 for "ab", which keeps "  ab".
  return text.substr(0, static_cast<size_t>(core.data() - text.data()) + core.size());
}

// Fractions are cut off: 1500 ms reads as "1".
std::string whole_seconds(std::chrono::nanoseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::string ProcessOutput::text() const { return std::string(trim_unicode_end(util::lossy_utf8(out))); }

// Callable on an rvalue only, because success moves the captured output into the result.
Result<ProcessOutput> ProcessOutput::checked() && {
  // Only a failure shows the diagnostic: a success never pays for its redaction.
  if (code == 0) return std::move(*this);
  const std::string diagnostic = redact::redact(util::lossy_utf8(err));
  std::string_view trimmed = util::trim_unicode(diagnostic);
  return fail("Command failed (exit " + std::to_string(code) + "): " +
              (trimmed.empty() ? std::string("no diagnostic output") : std::string(trimmed)));
}

util::Command command(const std::string& program, const std::filesystem::path& folder) {
  util::Command cmd(program);
  cmd.current_dir(folder);
  cmd.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  for (const auto& [name, value] : util::environment_vars()) {
    // The lossy text serves the comparison only; removal uses the name as the environment gave it.
    if (removed_from_workspace(util::lossy_utf8(name))) cmd.env_remove(name);
  }
  // Must follow the removals, which would otherwise drop the GIT_ names set here.
  for (const auto& [name, value] : kFixedEnv) cmd.env(std::string(name), std::string(value));
  pin_pwd(cmd, folder);
  return cmd;
}

// Without this the child could inherit a PWD that names the caller's folder instead of its own.
// The joined path is not normalized: "../b" under "/a" becomes "/a/../b". If the current folder
// cannot be read, the relative path is used as given.
util::Command& pin_pwd(util::Command& command, const std::filesystem::path& folder) {
  if (folder.is_absolute()) return command.env("PWD", folder.string());
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return command.env("PWD", folder.string());
  return command.env("PWD", (cwd / folder).string());
}

Result<ProcessOutput> run(util::Command command, std::chrono::nanoseconds limit, size_t byte_limit) {
  command.process_group(0);
  // Listed, so that quitting stops it.
  process_group::ListedChild started =
      TRY_CONTEXT(process_group::spawn_listed(command), "Could not start workspace command");
  auto collected = TRY(process_group::bounded::collect(std::move(started.child), limit, byte_limit));
  switch (collected.end) {
    case process_group::bounded::End::TimedOut:
      return fail("Workspace command timed out after " + whole_seconds(limit) +
                  " seconds. Refresh to inspect its resulting state");
    case process_group::bounded::End::OutputKeptOpen:
      return fail("Command exited but a child process kept its output open; refresh before retrying");
    case process_group::bounded::End::Completed:
      // Completed says nothing about success; the exit code travels on in the result.
      break;
  }
  return ProcessOutput{std::move(collected.out), std::move(collected.err),
                       util::exit_code(collected.status)};
}

}  // namespace corvandel::workspace_process
