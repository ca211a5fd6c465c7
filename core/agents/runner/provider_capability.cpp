/*
 * Decides whether an agent can run unattended by running its program for version and help text and
 * comparing the declared options with those the launch will use. A check goes from finding the
 * program through inspect and verify to verify_help, which starts each command through capture
 * under one shared deadline. Errors travel up as results until inspect turns them into an
 * unsupported capability with a sentence for the user. Hermes branches off early: its lane file is
 * validated and an ssh client looked up, and nothing is run. The folder returned by that branch is
 * what the launch later uses to load the lane again.
 */
#include "core/agents/runner/provider_capability.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/agents/discovery/discovery.h"
#include "core/agents/runner/runner.h"
#include "core/agents/runner/runner_internal.h"
#include "core/base/child_env/child_env.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/regex.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/workspace_process/workspace_process.h"

namespace corvandel::automations::provider_capability {

namespace {

using model::AgentName;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes of both streams together, 256 * 1024.
constexpr size_t kCapturedTextCap = 262144;
// The subcommand must be named near the top of the help; a mention further down, in a description
// for instance, does not count.
constexpr size_t kSubcommandLines = 8;

constexpr std::string_view kSupportedTail =
    ": installed help confirms the unattended launch format and requested flags. Checked before "
    "activation and again before each provider run. Authentication and native integrations can still "
    "block execution; this check does not assess task completion.";
constexpr std::string_view kRefusedTail =
    ". Update or repair the provider CLI, then review again. No model prompt was submitted.";
constexpr std::string_view kHermesRefused = "hermes cannot run this automation: ";
constexpr std::string_view kNoPromptSubmitted = ". No model prompt was submitted.";

// Without a value the option only has to be declared. With one, the value must also occur as a
// whole word in the lines that describe the option.
struct RequiredOption {
  std::string_view option;
  std::optional<std::string_view> value;
};

// What one agent's help must show for its unattended command line.
struct AgentProbe {
  std::vector<std::string> help_args;
  std::vector<RequiredOption> required;
  std::optional<std::string_view> subcommand;
};

// Mirrors the flags of provider_args. Hermes gets an empty probe because installed and inspect
// send it to hermes_checked before any help is read.
AgentProbe probe_of(AgentName agent) {
  switch (agent) {
    case AgentName::Claude:
      return {{"--help"}, {{"-p", {}}, {"--output-format", "json"}, {"--permission-mode", "acceptEdits"}}, {}};
    case AgentName::Codex:
      // --ask-for-approval is not listed because these options are looked up in the help of exec;
      // check_codex_approval handles it separately.
      return {{"exec", "--help"}, {{"--json", {}}, {"--sandbox", "workspace-write"}}, "exec"};
    case AgentName::OpenCode: return {{"run", "--help"}, {{"--format", "json"}}, "run"};
    case AgentName::Agy:
      return {{"--help"},
              {{"--sandbox", {}}, {"--mode", "accept-edits"}, {"--output-format", "json"}, {"--print", {}}},
              {}};
    case AgentName::Pi: return {{"--help"}, {{"--mode", "json"}, {"--print", {}}}, {}};
    case AgentName::Goose: return {{"run", "--help"}, {{"--no-session", {}}, {"-q", {}}, {"-t", {}}}, "run"};
    case AgentName::Copilot: return {{"--help"}, {{"--output-format", "json"}, {"-p", {}}}, {}};
    case AgentName::Muse: return {{"exec", "--help"}, {{"--json", {}}}, "exec"};
    case AgentName::Kilo: return {{"run", "--help"}, {{"--format", "json"}}, "run"};
    case AgentName::Kimi: return {{"--help"}, {{"--prompt", {}}, {"--output-format", "stream-json"}}, {}};
    case AgentName::Grok: return {{"--help"}, {{"--output-format", "json"}, {"-p", {}}}, {}};
    case AgentName::Hermes: break;
  }
  return {};
}

// Only the presence of the variable counts, so CI=false also selects the longer budgets.
bool under_ci() { return util::env_var("CI").has_value(); }

// Shared by all commands of one check. Codex needs three, so outside CI two that take 4 s each
// leave the third 4 s rather than its full 5 s.
std::chrono::seconds whole_check_budget() { return under_ci() ? 36s : 12s; }
std::chrono::seconds command_budget() { return under_ci() ? 15s : 5s; }

std::string checked_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return util::format_rfc3339(now, util::FractionDigits::Millis);
}

// Where installers put each tool, looked at after PATH.
std::vector<std::filesystem::path> candidate_paths(AgentName agent) {
  // The order matters where a tool is installed twice, and the tool's own folder comes after the
  // shared ones.
  const std::filesystem::path home = util::home_dir();
  const std::string name(model::id(agent));
  std::vector<std::filesystem::path> candidates;
  if (agent == AgentName::Codex) candidates.emplace_back("/Applications/Codex.app/Contents/Resources/codex");
  candidates.push_back(home / ".local/bin" / name);
  candidates.push_back(home / ".bun/bin" / name);
  switch (agent) {
    case AgentName::Claude: candidates.push_back(home / ".claude/local/claude"); break;
    case AgentName::OpenCode: candidates.push_back(home / ".opencode/bin/opencode"); break;
    case AgentName::Goose: candidates.emplace_back("/Applications/Goose.app/Contents/MacOS/goose"); break;
    case AgentName::Muse:
      candidates.emplace_back("/opt/homebrew/bin/muse");
      candidates.emplace_back("/usr/local/bin/muse");
      break;
    case AgentName::Kilo: candidates.push_back(home / ".kilo/bin/kilo"); break;
    case AgentName::Grok:
      // GROK_HOME takes the place of the whole .grok folder, so bin/grok is appended to either
      // one.
      candidates.push_back(util::env_path("GROK_HOME", home / ".grok") / "bin/grok");
      break;
    default: break;
  }
  return candidates;
}

// Two or three numeric parts with an optional suffix, such as 1.4 or 2.1.0-beta.1. Compiled once,
// on first use; the result is dereferenced unchecked because the pattern is a constant.
const util::Regex& version_pattern() {
  static const util::Regex pattern =
      *util::Regex::compile(R"(\b[0-9]{1,5}\.[0-9]{1,5}(?:\.[0-9]{1,5})?(?:-[A-Za-z0-9.-]{1,40})?)");
  return pattern;
}

// The first match wins: "tool 2.1.0 (node 20.5.1)" gives 2.1.0. Text without a match is no error,
// only an unknown version.
std::optional<std::string> version_in(std::string_view text) {
  if (auto match = version_pattern().find(text)) return std::string(match->str());
  return std::nullopt;
}

// Size and modification time, to notice a program replaced mid-check.
struct FileStamp {
  off_t size = 0;
  timespec mtime{};

  bool operator==(const FileStamp& other) const {
    return size == other.size && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

// stat follows symbolic links, so a link redirected to another release normally shows up as a
// different stamp. Any failure of stat, not just a missing file, gives no stamp.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_size, info.st_mtim};
}

// Values are compared as whole words, and a dash is part of a word: a description that lists only
// "stream-json" does not confirm "json".
Result<void> check_required(const std::map<std::string, std::string>& declared, const RequiredOption& required) {
  const std::string option(required.option);
  auto found = declared.find(option);
  if (found == declared.end()) return fail("Installed help does not declare required option " + option);
  if (required.value && !word(found->second, *required.value)) {
    return fail("Installed help does not confirm " + option + " supports " + std::string(*required.value));
  }
  return {};
}

// "Usage: codex exec [OPTIONS]" confirms exec, while "codex-exec" would not, being a single word.
bool confirms_subcommand(std::string_view help, std::string_view subcommand) {
  size_t start = 0;
  // start may equal the size, which gives one last empty line. After a line without a line feed it
  // is one past the size, and the loop must end there because substr would throw.
  for (size_t line = 0; line < kSubcommandLines && start <= help.size(); ++line) {
    size_t end = help.find('\n', start);
    if (end == std::string_view::npos) end = help.size();
    if (word(help.substr(start, end - start), subcommand)) return true;
    start = end + 1;
  }
  return false;
}

// Needs the top-level help, not that of exec, since the launch passes the option before the
// subcommand.
Result<void> check_codex_approval(const std::string& top_help) {
  // The captured text always holds the line feed between the two streams:
  // a help that printed nothing is blank, not empty.
  if (util::trim(top_help).empty()) return fail("Missing Codex approval-policy help");
  const auto declared = options(top_help);
  auto found = declared.find("--ask-for-approval");
  if (found == declared.end() || !word(found->second, "never")) {
    return fail("Installed Codex help does not confirm the never approval policy");
  }
  return {};
}

// The steps of a check between the two looks at the program's file. The
// version is handed out as soon as it is known so that a later refusal can
// name it.
Result<void> verify_help(AgentName agent, const std::filesystem::path& executable,
                         const std::filesystem::path& folder, const std::atomic<bool>& cancel, Deadline deadline,
                         std::optional<std::string>& version) {
  // A failing version command ends the check, but output without a recognisable number does not:
  // the version stays empty and the help is still examined.
  const std::string version_text = TRY(capture(executable, folder, {"--version"}, cancel, deadline));
  version = version_in(version_text);

  const AgentProbe probe = probe_of(agent);
  const std::string help = TRY(capture(executable, folder, probe.help_args, cancel, deadline));
  std::string top_help;
  if (agent == AgentName::Codex) top_help = TRY(capture(executable, folder, {"--help"}, cancel, deadline));

  const auto declared = options(help);
  // A declared --print marks the legacy tool. This comes before the required options so that the
  // user reads this explanation and not a complaint about a missing option.
  if (agent == AgentName::Kimi && declared.contains("--print")) {
    return fail(
        "Unattended Kimi runs require the current Kimi Code CLI; legacy kimi-cli remains available in native "
        "terminals");
  }
  // Stops at the first option that is not confirmed, so the message names one problem even when
  // there are several.
  for (const RequiredOption& required : probe.required) TRY(check_required(declared, required));
  if (probe.subcommand && !confirms_subcommand(help, *probe.subcommand)) {
    return fail("Installed help did not confirm the required unattended subcommand");
  }
  if (agent == AgentName::Codex) TRY(check_codex_approval(top_help));
  return {};
}

Result<void> verify(AgentName agent, const std::filesystem::path& executable, const std::filesystem::path& folder,
                    const std::atomic<bool>& cancel, std::optional<std::string>& version) {
  // Fixed once, before the first command, so that every capture draws on the same remaining time.
  const Deadline deadline = Clock::now() + whole_check_budget();
  // Taken before the program first runs and compared after its last run; otherwise version and
  // help could come from two different installs, for example during an automatic update.
  auto before = stamp_of(executable);
  if (!before) return fail("Provider executable is unavailable");
  // A refusal from the help returns here, so the second stamp is taken only when everything else
  // has passed.
  TRY(verify_help(agent, executable, folder, cancel, deadline, version));
  auto after = stamp_of(executable);
  if (!after) return fail("Provider executable became unavailable");
  if (!(*after == *before)) return fail("Provider executable changed during capability verification");
  return {};
}

ProviderCapability confirmed(AgentName agent, std::optional<std::string> version) {
  // Built before the version is moved into the result below. A program that printed no number is
  // still supported and is described as "(version unreported)".
  std::string summary = std::string(model::id(agent)) + " " + version.value_or("(version unreported)") +
                        std::string(kSupportedTail);
  return ProviderCapability{checked_now(), std::move(summary), std::move(version), true, agent};
}

// Leaves the executable and the Hermes folder empty, and unattended_args refuses to launch without
// that folder.
CheckedProvider hermes_refused(std::string_view message) {
  ProviderCapability capability{checked_now(),
                                std::string(kHermesRefused) + std::string(message) +
                                    std::string(kNoPromptSubmitted),
                                std::nullopt, false, AgentName::Hermes};
  return CheckedProvider{std::move(capability), std::nullopt, std::nullopt};
}

}  // namespace

// The error text is the summary itself, so a caller can show it unchanged.
Result<void> ProviderCapability::require() const {
  if (supported) return {};
  return fail(summary);
}

CheckedProvider installed(AgentName agent, const std::filesystem::path& working_folder,
                          const std::atomic<bool>& cancel) {
  // Looked at before the search, so a cancelled check touches neither the disk nor a program.
  if (cancel.load(std::memory_order_acquire)) {
    return CheckedProvider{failed(agent, std::nullopt, "Capability check was cancelled"), std::nullopt,
                           std::nullopt};
  }
  if (agent == AgentName::Hermes) return hermes_checked(util::corvandel_home());
  auto found = util::discover_binary(std::string(model::id(agent)), candidate_paths(agent));
  if (!found) {
    return CheckedProvider{
        failed(agent, std::nullopt, "Provider executable was not found. Install it or choose another saved task."),
        std::nullopt, std::nullopt};
  }
  // The path is returned even when inspect refuses the program; callers must look at supported,
  // not at whether a path is present.
  return CheckedProvider{inspect(agent, found->path, working_folder, cancel), util::path_text(found->path),
                         std::nullopt};
}

ProviderCapability inspect(AgentName agent, const std::filesystem::path& executable,
                           const std::filesystem::path& working_folder, const std::atomic<bool>& cancel) {
  if (agent == AgentName::Hermes) return hermes_checked(util::corvandel_home()).capability;
  // Filled by verify even when it fails later, which lets the refusal name the version, as in
  // "codex 0.46.0 cannot run this automation".
  std::optional<std::string> version;
  auto verified = verify(agent, executable, working_folder, cancel, version);
  if (!verified) return failed(agent, std::move(version), verified.error().message());
  return confirmed(agent, std::move(version));
}

Result<std::string> capture(const std::filesystem::path& executable, const std::filesystem::path& working_folder,
                            const std::vector<std::string>& args, const std::atomic<bool>& cancel,
                            Deadline deadline) {
  if (cancel.load(std::memory_order_acquire)) return fail("Capability check was cancelled");
  // Clamped because a deadline already passed would give a negative time.
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  if (left == Clock::duration::zero()) return fail("Capability check exceeded 12 seconds");

  // The environment is restricted first, and PWD and NO_COLOR are set on what remains. NO_COLOR
  // matters to the parser: a colour sequence in front of a dash would keep options from
  // recognising the line.
  util::Command command = runner::child_command(executable.string(), working_folder);
  child_env::restrict(command, {});
  workspace_process::pin_pwd(command, working_folder);
  command.args(args);
  command.env("NO_COLOR", "1");

  // Ends a flood of output while the command is still running. The runner calls this only at
  // intervals of 400 ms, so a quick command may finish without a single call.
  const auto too_much = [](std::string_view out, std::string_view err, pid_t) -> Result<runner::Progress> {
    if (out.size() + err.size() > kCapturedTextCap) return fail("Capability help output exceeded 256 KiB");
    return runner::Progress::Continue;
  };
  // With 3 s left of the whole check, a command gets 3 s and not 5 s.
  const auto limit = std::min<std::chrono::nanoseconds>(left, command_budget());
  runner::Captured captured =
      TRY_CONTEXT(runner::run_process_with_input(std::move(command), std::nullopt, limit, cancel, too_much),
                  "Could not read bounded provider help or version output");

  // Repeated for commands that ended before the hook was called or wrote more after its last call.
  if (captured.out.size() + captured.err.size() > kCapturedTextCap) {
    return fail("Capability help output exceeded 256 KiB");
  }
  // Must precede the exit code test: a stopped run has no exit code, and would be reported as an
  // unsuccessful exit.
  if (captured.stop_reason) {
    return fail("Provider help or version check timed out, was cancelled, or exceeded its output limit");
  }
  // A program ended by a signal has no exit code either and is refused here too.
  if (captured.exit_code != 0) return fail("Provider help or version command exited unsuccessfully");
  // Some tools print help to standard error, so both streams count. The line feed keeps the last
  // line of one from joining the first line of the other.
  std::string text = std::move(captured.out) + "\n" + captured.err;
  if (!util::is_valid_utf8(text)) return fail("Provider help is not valid UTF-8");
  return text;
}

// The version is empty when the check failed before it could be read, or when the output held no
// number.
ProviderCapability failed(AgentName agent, std::optional<std::string> version, std::string_view message) {
  std::string summary = std::string(model::id(agent)) + " " + version.value_or("(version unknown)") +
                        " cannot run this automation: " + std::string(message) + std::string(kRefusedTail);
  return ProviderCapability{checked_now(), std::move(summary), std::move(version), false, agent};
}

// Success means that the lane is valid and an ssh client exists; the host is not contacted.
CheckedProvider hermes_checked(const std::filesystem::path& folder) {
  auto lane = hermes_lane(folder);
  if (!lane) return hermes_refused(lane.error().message());
  auto ssh = util::discover_binary("ssh", {"/usr/bin/ssh"});
  if (!ssh) return hermes_refused("no ssh client found on PATH");
  // Trimmed for the sentence and the version field only; the lane itself is left as loaded.
  const std::string host(util::trim_unicode(lane->host));
  std::string summary = "hermes (ssh " + host +
                        "): the SSH lane in hermes.toml is valid. Runs execute `hermes chat -q` on " + host +
                        " over batch-mode SSH, which needs key or agent authentication and a known host key. "
                        "This check reads only the lane file; the run is the first connection. Authentication "
                        "and the remote Hermes install can still block execution; this check does not assess "
                        "task completion.";
  // There is no local version to report, so the field carries the destination, such as "ssh
  // buildhost".
  ProviderCapability capability{checked_now(), std::move(summary), "ssh " + host, true, AgentName::Hermes};
  return CheckedProvider{std::move(capability), util::path_text(ssh->path), folder};
}

// Used by the check and again by unattended_args at launch, so both apply the same validation.
Result<hermes_config::SshLane> hermes_lane(const std::filesystem::path& folder) {
  auto config = TRY(hermes_config::load_at(folder / "hermes.toml"));
  return validate_hermes_lane(config);
}

Result<hermes_config::SshLane> validate_hermes_lane(const std::optional<hermes_config::HermesConfig>& config) {
  // No configuration and a configuration without an ssh section are treated alike: no lane has
  // been set up.
  if (!config || !config->ssh) return fail(std::string(kNoHermesLane));
  auto valid = config->ssh->validate();
  if (!valid) {
    return fail("Hermes SSH lane in hermes.toml is invalid (" + valid.error().message() +
                "); fix it with `corvandel hermes ssh --host ...`");
  }
  // Returns a copy, so the lane outlives the configuration it was read from.
  return *config->ssh;
}

}  // namespace corvandel::automations::provider_capability
