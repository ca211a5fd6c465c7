/*
 * Turns a stored Claude profile into a command that can be launched, or into one sentence telling
 * the user what to correct. The executable, the config folder and the arguments are checked by
 * separate functions that keep no state between calls. The sign-in test runs those checks in that
 * order, builds the command from their results, runs it under a time limit and judges the captured
 * output. The same checks reach the chat run through the seams, together with the broker
 * configuration and the denial of approvals a finished run left waiting.
 */
#include "src/chat/claude_profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/install.h"
#include "core/agents/runner/runner.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/control/approvals/approvals.h"
#include "core/control/control/control.h"
#include "src/control/control.h"

namespace corvandel::chat {

namespace {

namespace approvals = control::approvals;
namespace fs = std::filesystem;
using Failure = tl::unexpected<std::string>;

// Searched for in an argument that was lowered and had each '-' turned into '_', so entries must
// be lower case and use underscores: api_key also catches "--API-Key".
constexpr std::string_view kCredentialWords[] = {"api_key", "token", "password", "secret", "credential"};
// Compared as whole option names after lowering, so entries are lower case and each accepted
// spelling needs its own entry.
constexpr std::string_view kChatOwnedOptions[] = {"--settings",      "--mcp-config",      "--plugin-dir",
                                                  "--allowedtools",  "--allowed-tools",   "--permission-mode",
                                                  "--dangerously-skip-permissions"};
// Trailing digits and dots are cut from the file name before the lookup, so an entry ending in a
// digit would not match.
constexpr std::string_view kShellsAndInterpreters[] = {
    "sh",   "nu",   "zsh",  "ksh",  "csh",  "env",  "bun",  "php",   "lua",   "bash",   "fish",
    "dash", "tcsh", "pwsh", "node", "deno", "perl", "ruby", "xargs", "tclsh", "python", "osascript"};
// Must be tested before kSignedInWords: "not logged in" contains "logged in", and
// "unauthenticated" contains "authenticated".
constexpr std::string_view kSignedOutWords[] = {"not logged in", "not authenticated", "unauthenticated",
                                                "login required", "\"loggedin\":false"};
// The quoted JSON entries have no space after the colon because they are meant for the copy of the
// output with its whitespace removed.
constexpr std::string_view kSignedInWords[] = {"logged in", "authenticated", "\"loggedin\":true",
                                               "\"authenticated\":true"};

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// Substring search: a word counts wherever it stands in the text, also inside a longer word.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return text.find(word) != text.npos; });
}

// Whole-text comparison, unlike contains_any, so "bashful" does not match "bash".
bool is_one_of(std::string_view text, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// NUL and the other C0 controls, DEL, and the C1 controls (U+0080 to
// U+009F, written C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The words match anywhere in the argument, so "--max-tokens" is refused because it contains
// "token". The "--auth" prefix is tested on the unfolded copy, since folding has turned its
// hyphens into underscores.
bool looks_like_credential(std::string_view argument) {
  const std::string lower = util::ascii_lower(argument);
  std::string folded = lower;
  std::replace(folded.begin(), folded.end(), '-', '_');
  return contains_any(folded, kCredentialWords) || lower.starts_with("--auth");
}

bool is_chat_owned_option(std::string_view argument) {
  // Only the part before '=' is compared: "--allowedTools=Bash" becomes "--allowedtools" and
  // matches. Without '=', find gives npos and substr keeps the whole argument.
  return is_one_of(util::ascii_lower(argument.substr(0, argument.find('='))), kChatOwnedOptions);
}

// "python3.12" and "python" name the same interpreter.
bool names_shell_or_interpreter(const fs::path& resolved) {
  std::string name = resolved.filename().string();
  // "tclsh8.6" loses "6", "." and "8" and is looked up as "tclsh". A name made only of digits and
  // dots ends up empty and matches nothing.
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) {
    name.pop_back();
  }
  return is_one_of(name, kShellsAndInterpreters);
}

// PATH wins over install detection, so the user's own shell setup decides when both would find a
// copy.
Outcome<fs::path> located_claude() {
  if (auto found = on_path("claude")) return *found;
  if (auto found = binary_for("claude")) return *found;
  return Failure(
      "Claude executable “claude” was not found on PATH. Install Claude Code or set its executable path in "
      "Settings → General.");
}

Outcome<void> check_executable_file(const fs::path& path) {
  const std::string shown = util::path_text(path);
  if (!path.is_absolute()) {
    return Failure("Claude executable " + shown +
                   " must be an absolute path (or just `claude`). Correct it in Settings → General.");
  }
  // The name is checked on the path as written, the shell check below on its resolved target. A
  // link named `claude` that points to bash passes here and is refused there.
  if (path.filename() != "claude") {
    return Failure(shown +
                   " is not a Claude Code executable; its file name must be `claude`. Correct it in Settings → "
                   "General.");
  }
  // Resolving fails for a path that does not exist, so a missing file is reported here, before the
  // file type and mode are looked at.
  auto resolved = util::canonical(path);
  if (!resolved) return Failure("Claude executable " + shown + " is missing. Correct its path in Settings → General.");
  if (names_shell_or_interpreter(*resolved)) {
    return Failure(shown + " points to " + util::path_text(*resolved) +
                   ", a shell or interpreter rather than Claude Code.");
  }
  struct stat info {};
  // stat follows links, so a link to a regular file is accepted and a directory named `claude` is
  // not.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Failure("Claude executable " + shown + " is missing or is not a file. Correct its path in Settings → General.");
  }
  // One execute bit, of owner, group or others, is enough; 0644 has none and is refused.
  if ((info.st_mode & 0111) == 0) {
    return Failure("Claude executable " + shown +
                   " is not executable. Choose an executable Claude Code binary in Settings → General.");
  }
  return {};
}

// `auth status` answered: the words of its output decide, the exit status
// first.
Outcome<std::string> judge_sign_in(const ClaudeProfile& profile, const automations::runner::Captured& ran) {
  const std::string not_confirmed =
      "Claude did not confirm sign-in for the " + profile.name +
      " profile. Complete Claude Code sign-in for this profile's config directory, then test again. Corvandel "
      "never stores provider credentials.";
  // Stopped at the time or output limit: nothing it said can be trusted.
  if (ran.stop_reason) return Failure(not_confirmed);
  // Both streams count, since the answer may come on either. The newline keeps the last word of
  // one from joining the first word of the other.
  const std::string text =
      util::ascii_lower(util::lossy_utf8(ran.out)) + "\n" + util::ascii_lower(util::lossy_utf8(ran.err));
  // A copy without whitespace lets the JSON entries match however the output is spaced:
  // "loggedIn": true, already lowered, becomes "loggedin":true. Phrases with spaces, such as "not
  // logged in", can match only in the text itself.
  std::string compact;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!util::is_unicode_whitespace(util::next_code_point(text, i))) compact.append(text, start, i - start);
  }
  // A non-zero exit outranks whatever the output says, and signed-out words outrank signed-in
  // ones.
  if (ran.exit_code != 0 || contains_any(text, kSignedOutWords) || contains_any(compact, kSignedOutWords)) {
    return Failure("The " + profile.name +
                   " Claude profile is not authenticated. Sign in with Claude Code using this profile's config "
                   "directory, then test again. No credentials are stored by Corvandel.");
  }
  // Exit status 0 alone is not enough: output with none of the known words falls through to the
  // sentence that sign-in was not confirmed.
  if (contains_any(text, kSignedInWords) || contains_any(compact, kSignedInWords)) {
    return "The " + profile.name +
           " Claude executable and config are available, and Claude reports an authenticated account.";
  }
  return Failure(not_confirmed);
}

}  // namespace

// Only the caller's own home is expanded; "~name/x" stays as it is and is therefore a relative
// path, which the callers here refuse.
Outcome<fs::path> expand_home(const std::string& text) {
  if (text != "~" && !text.starts_with("~/")) return fs::path(text);
  auto home = util::env_var("HOME");
  if (!home) return Failure("HOME is not set; use an absolute path");
  // substr(2) drops the slash along with the tilde, because joining a path that starts with '/'
  // would discard the home folder. With HOME=/home/u, "~/work" gives /home/u/work.
  return text == "~" ? fs::path(*home) : fs::path(*home) / text.substr(2);
}

// For a known agent, install detection has the last word: when it finds nothing the result is
// none, without a second look on PATH.
std::optional<fs::path> binary_for(std::string_view agent_id) {
  if (auto agent = agent_name(agent_id)) {
    auto install = adapters::install::detect(*agent);
    if (!install) return std::nullopt;
    return install->path;
  }
  return on_path(agent_id);
}

// Callers must tell three results apart: a failure, success without a folder, and success with an
// absolute path.
Outcome<std::optional<fs::path>> profile_config_dir(const ClaudeProfile& profile) {
  if (!profile.config_dir || is_blank(*profile.config_dir)) return std::optional<fs::path>();
  auto folder = expand_home(std::string(util::trim_unicode(*profile.config_dir)));
  if (!folder) return Failure(std::move(folder).error());
  if (!folder->is_absolute()) {
    return Failure("The " + profile.name + " Claude config directory must be absolute (or start with ~/).");
  }
  return std::optional<fs::path>(std::move(*folder));
}

Outcome<std::optional<fs::path>> ensure_profile_config(const ClaudeProfile& profile) {
  auto folder = profile_config_dir(profile);
  // Both a failure and "no folder set" go back unchanged; past this line the double dereference is
  // valid.
  if (!folder || !*folder) return folder;
  const fs::path& path = **folder;
  const std::string shown = util::path_text(path);
  struct stat info {};
  // Only something that exists and is not a directory is refused here. A missing path makes stat
  // fail and goes on to be created.
  if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return Failure("Claude config path " + shown + " is not a directory. Choose a directory in Settings → General.");
  }
  if (auto made = util::create_private_directories(path); !made) {
    return Failure("Could not create Claude config directory " + shown + ": " + made.error().root_message() +
                   ". Choose a writable directory in Settings → General.");
  }
  return folder;
}

Outcome<fs::path> profile_executable(const ClaudeProfile& profile) {
  const std::string text(util::trim_unicode(profile.executable_path));
  auto path = expand_home(text);
  if (!path) return path;
  // Only the bare word triggers the search. "./claude" stays relative and is refused by the check
  // below, which the located path has to pass too.
  if (text == "claude") {
    path = located_claude();
    if (!path) return path;
  }
  if (auto checked = check_executable_file(*path); !checked) return Failure(std::move(checked).error());
  return path;
}

// Only the profile's own arguments are checked. chat_args come from the caller and may hold the
// very options a profile is refused.
Outcome<std::vector<std::string>> claude_profile_args(const ClaudeProfile& profile,
                                                      std::vector<std::string> chat_args) {
  if (is_blank(profile.id) || is_blank(profile.name)) {
    return Failure("The Claude profile has no name or identity. Fix it in Settings → General.");
  }
  if (is_blank(profile.executable_path)) {
    return Failure("The " + profile.name + " Claude profile has no executable path. Set it in Settings → General.");
  }
  for (const std::string& argument : profile.args) {
    if (has_control_character(argument) || looks_like_credential(argument)) {
      return Failure(
          "Claude profile arguments contain invalid text or a credential-like value. Store no provider "
          "credentials; sign in through Claude Code.");
    }
  }
  // A separate pass after the first one, because its message quotes the argument: by now the whole
  // list is known to hold no control characters or credential words.
  for (const std::string& argument : profile.args) {
    if (is_chat_owned_option(argument)) {
      return Failure("Claude profile argument " + argument +
                     " can start other programs or bypass the chat's permission mode, so profiles cannot use it.");
    }
  }
  std::vector<std::string> args = profile.args;
  // The profile's arguments come first, so "--verbose" with the test's arguments gives "--verbose
  // auth status". The strings are moved out of chat_args, which is owned by this call.
  args.insert(args.end(), std::make_move_iterator(chat_args.begin()), std::make_move_iterator(chat_args.end()));
  return args;
}

Outcome<std::string> test_claude_profile(const ClaudeProfile& profile, std::chrono::nanoseconds limit) {
  auto executable = profile_executable(profile);
  if (!executable) return Failure(std::move(executable).error());
  // Not a pure check: a configured folder that is missing gets created by the test.
  auto config = ensure_profile_config(profile);
  if (!config) return Failure(std::move(config).error());
  auto args = claude_profile_args(profile, {"auth", "status"});
  if (!args) return Failure(std::move(args).error());

  util::Command command = profile_command(*executable, *config);
  command.args(*args);
  // The runner takes a cancel flag; this one stays false, so a test cannot be cancelled by its
  // caller and relies on the limit to end.
  const std::atomic<bool> never_cancelled{false};
  auto ran = automations::runner::run_process_with_input(std::move(command), std::nullopt, limit, never_cancelled,
                                                         automations::runner::no_progress());
  // Reached when the process could not be run at all; a non-zero exit arrives as a result and is
  // judged below.
  if (!ran) {
    return Failure("Could not test the Claude executable: " + ran.error().root_message() +
                   ". Check its path and permissions in Settings → General.");
  }
  return judge_sign_in(profile, *ran);
}

std::string broker_mcp_config(const std::string& run_id, const std::optional<std::string>& chat_id) {
  // A braced list of plain strings becomes a JSON array, which push_back can then extend. An
  // absent or empty chat id leaves out both "--chat" and its value.
  nlohmann::json args = {"mcp", "--broker", run_id, "--client", "claude-code"};
  if (chat_id && !chat_id->empty()) {
    args.push_back("--chat");
    args.push_back(*chat_id);
  }
  // nlohmann::json keeps object members sorted by name.
  const nlohmann::json config = {
      {"mcpServers", {{"corvandel", {{"type", "stdio"}, {"command", control::cli_binary()}, {"args", args}}}}}};
  // Indent -1 keeps the text on one line, and invalid UTF-8 in an id or path is replaced where the
  // default handler would throw.
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Command profile_command(const fs::path& executable, const std::optional<fs::path>& config) {
  util::Command command(util::path_text(executable));
  // Without the removal, a profile that has no folder would silently use the one Corvandel itself
  // was started with.
  command.env_remove("CLAUDE_CONFIG_DIR");
  if (config) command.env("CLAUDE_CONFIG_DIR", util::path_text(*config));
  return command;
}

void deny_run_approvals(shell::App& app, const std::string& run_id) {
  auto control = app.state<control::ControlState>();
  if (!control) return;
  approvals::Queue& queue = *control->context.queue;
  for (const approvals::ApprovalRequest& request : queue.pending()) {
    // The queue is shared by all runs, so other runs' requests must stay waiting.
    if (request.run_id != run_id) continue;
    // Decided meanwhile by the user: nothing left to deny.
    (void)queue.decide(request.id, approvals::Resolution::denied("the chat turn ended before a decision"));
  }
}

void install_claude_seams(shell::App& app) {
  // Changes a copy and writes it back whole, so installers must run one after another; otherwise
  // one would overwrite the members another has just set.
  Seams installed = seams();
  installed.end_run_approvals = [&app](const std::string& run_id) { deny_run_approvals(app, run_id); };
  installed.claude_profile_args = claude_profile_args;
  installed.profile_executable = profile_executable;
  installed.ensure_profile_config = ensure_profile_config;
  installed.broker_mcp_config = broker_mcp_config;
  set_seams(std::move(installed));
}

}  // namespace corvandel::chat
