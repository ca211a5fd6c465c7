/*
 * Locates an agent's program and runs commands with captured output. discover_binary tries PATH,
 * then the given folders, then the user's shell, and records which of them succeeded;
 * install_summary words its text by that record. The shell is asked through run_in_inner, which
 * starts a command without input, waits up to a limit and returns both outputs with the exit code.
 * An alias in the shell's answer goes back through which.
 */
#include "core/agents/discovery/discovery.h"

#include <cstdlib>
#include <system_error>

#include "core/base/child_env/child_env.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"
#include "core/base/workspace_process/workspace_process.h"

namespace corvandel::util {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kShellLookupLimit = 5s;

// The last component of the shell's path, when it is one we know how to
// ask: "bash" or "zsh".
bool is_asked_shell(const std::string& shell) {
  // Trailing slashes go first, because filename() of "/bin/zsh/" is empty.
  std::string_view trimmed = shell;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string name = fs::path(trimmed).filename().string();
  return is_valid_utf8(name) && (name == "bash" || name == "zsh");
}

// The path in the shell's `command -v` answer: a path, or an alias to a
// single program name or path.
std::optional<fs::path> path_from_shell_answer(const std::string& name, std::string_view line) {
  // Returned without a look at the file; discover_binary tests afterwards that it can be executed.
  if (line.starts_with('/')) return fs::path(std::string(line));
  std::string_view rest = line;
  const std::string alias_prefix = "alias " + name + "=";
  const std::string plain_prefix = name + "=";
  if (rest.starts_with(alias_prefix)) {
    rest.remove_prefix(alias_prefix.size());
  } else if (rest.starts_with(plain_prefix)) {
    rest.remove_prefix(plain_prefix.size());
  } else {
    // A function or builtin is answered with its bare name and ends here, since it has no file to
    // run.
    return std::nullopt;
  }
  size_t first = rest.find_first_not_of("'\"");
  if (first == std::string_view::npos) return std::nullopt;
  // For alias x='/opt/x/run' the prefix is gone by now and the quotes fall away here, which leaves
  // /opt/x/run for which.
  rest = rest.substr(first, rest.find_last_not_of("'\"") + 1 - first);
  auto words = split_whitespace(rest);
  // An alias with arguments, such as 'x --fast', is refused: a path alone could not carry them.
  if (words.size() != 1) return std::nullopt;
  return which(std::string(words.front()));
}

std::optional<fs::path> ask_login_shell(const std::string& name) {
  auto shell = util::env_var("SHELL");
  if (!shell || !is_asked_shell(*shell)) return std::nullopt;
  // "-i" makes the shell read its interactive startup files, where users commonly extend PATH and
  // define aliases. Such files can be slow or wait, hence the time limit on the call.
  std::vector<std::string> argv = {*shell, "-ic",
                                   "command -v " + util::shell_quote(name)};
  auto output = run_in_inner(argv, std::nullopt, kShellLookupLimit, std::nullopt);
  // A non-zero code is how "command -v" reports an unknown name.
  if (!output || output->code != 0) return std::nullopt;
  std::string_view first_line = output->out;
  first_line = first_line.substr(0, first_line.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  return path_from_shell_answer(name, trim_unicode(first_line));
}

std::string source_of_candidate(const fs::path& path) {
  return path_text(path).find(".app/Contents/") != std::string::npos ? "app-bundle" : "fallback-dir";
}

// The cast cuts off fractions: 1500 milliseconds read as "1".
std::string whole_seconds(std::chrono::nanoseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

void pin_pwd_to_folder_or_current(Command& command, const std::optional<fs::path>& folder) {
  if (folder) {
    workspace_process::pin_pwd(command, *folder);
    return;
  }
  // Without a folder the child stays in this process's current one. If that cannot be read,
  // nothing is pinned and the command still runs.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) workspace_process::pin_pwd(command, cwd);
}

}  // namespace

std::optional<fs::path> which(const std::string& name) {
  // As in a shell, a name with a slash is not searched for in PATH; a relative one is taken from
  // the current folder.
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return fs::path(name);
    return std::nullopt;
  }
  auto path = util::env_var("PATH");
  if (!path) return std::nullopt;
  return search_path_list(name, *path);
}

std::optional<Discovered> discover_binary(const std::string& name,
                                          const std::vector<fs::path>& candidates) {
  // The cheap lookups come first; starting a shell is the last resort. The order also decides
  // which copy wins when several are installed.
  if (auto found = which(name)) return Discovered{*found, "path"};
  for (const auto& candidate : candidates) {
    fs::path expanded = expand_home(candidate);
    if (executable(expanded)) return Discovered{expanded, source_of_candidate(expanded)};
  }
  auto from_shell = ask_login_shell(name);
  if (from_shell && executable(*from_shell)) return Discovered{*from_shell, "shell-path"};
  return std::nullopt;
}

// Fails for an empty command, a failed launch or a timeout. A command that ran and exited with a
// non-zero code is a success here, so callers must look at the code themselves, as ask_login_shell
// does.
Result<CommandOutput> run_in_inner(const std::vector<std::string>& argv,
                                   const std::optional<fs::path>& folder,
                                   std::chrono::nanoseconds limit,
                                   const std::optional<std::vector<std::string>>& allow_list) {
  if (argv.empty()) return fail("cannot run an empty command");
  Command command(argv.front());
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (folder) command.current_dir(*folder);
  if (allow_list) child_env::restrict(command, *allow_list);
  pin_pwd_to_folder_or_current(command, folder);
  // With null input a program that reads sees the end at once instead of waiting for a terminal.
  command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped);
  process_group::bounded::detach_session(command);

  Child child = TRY_CONTEXT(spawn(command), "could not launch " + argv.front());
  auto collected = TRY(process_group::bounded::collect(std::move(child), limit,
                                                       process_group::bounded::kNoLimit));
  // On a timeout the output collected so far is dropped.
  if (collected.end == process_group::bounded::End::TimedOut) {
    return fail(argv.front() + " timed out after " + whole_seconds(limit) + "s");
  }
  // A leader whose descendants kept the pipes open has still finished.
  return CommandOutput{lossy_utf8(collected.out), lossy_utf8(collected.err),
                       exit_code(collected.status)};
}

std::string install_summary(const model::AgentInstall& install) {
  const std::string& version = install.version;
  // A leading digit earns a "v": "1.2.3" becomes "v1.2.3", while "v2" or a word stays as it is.
  std::string version_part =
      !version.empty() && version.front() >= '0' && version.front() <= '9' ? "v" + version : version;
  std::string located = path_text(install.path) + " (" + install.source + ") " + version_part;
  // These words must match the ones discover_binary and source_of_candidate hand out. Any other
  // source, such as "path", gets the plain form.
  if (install.source == "app-bundle" || install.source == "shell-path" ||
      install.source == "fallback-dir") {
    return "found outside PATH at " + located;
  }
  return located;
}

}  // namespace corvandel::util
