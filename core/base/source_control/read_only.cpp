/*
 * Builds the git commands that read a repository and can run them. `read_git_command` joins
 * options, subcommand and arguments through `guarded_read`; when the subcommand may read working
 * files, it first lists the configuration through the caller's runner, collects the filter names
 * and blanks those filters in the environment of the final command. A listing that fails ends the
 * build, so no such command is returned with its filters still on. `read_git` does the same in one
 * call and runs the result.
 */
#include "core/base/source_control/read_only.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/base/source_control/source_control.h"

namespace corvandel::source_control {

namespace fs = std::filesystem;

namespace {

// Subcommands that never read a working file, so no filter can run.
constexpr std::array<std::string_view, 10> kReadsNoWorkingFile = {
    "check-ignore", "check-ref-format", "config", "for-each-ref", "log",
    "ls-remote",    "remote",           "rev-parse", "show",       "symbolic-ref"};
// Subcommands that can hand a diff to a program: an external diff or a
// text conversion.
constexpr std::array<std::string_view, 3> kHandsDiffsToPrograms = {"diff", "log", "show"};
constexpr std::string_view kFilterSection = "filter.";
// Each filter's programs emptied, and a filter emptied must not fail the read.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFilterSettingsOff = {
    {{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}}};

bool among(std::string_view word, auto& list) { return std::find(list.begin(), list.end(), word) != list.end(); }

util::Command guarded_read(const fs::path& git, const fs::path& folder, const std::vector<std::string>& args,
                           const std::vector<std::string>& options) {
  util::Command command = workspace_process::command(git.string(), folder);
  // The read options follow the caller's, because git takes the last `-c` given for a key: a
  // caller cannot switch fsmonitor back on.
  command.args(options).args(read_options());
  if (args.empty()) return command;
  command.arg(args.front());
  // Placed before the caller's arguments, since behind a `--` among them git would take these
  // flags for paths.
  if (among(args.front(), kHandsDiffsToPrograms)) command.args({"--no-ext-diff", "--no-textconv"});
  return command.args(std::vector<std::string>(args.begin() + 1, args.end()));
}

// The names of the filters the configuration defines, each once: a key is
// "filter.<name>.<setting>", where the name may hold dots. Every key is
// listed, so that a configuration without filters is no failure.
Result<std::vector<std::string>> filter_names(const fs::path& git, const fs::path& folder, const GitRunner& run) {
  // Goes through `guarded_read` directly: `read_git_command` would call back here.
  const std::string keys = TRY(run(guarded_read(git, folder, {"config", "--list", "--name-only", "--null"}, {})));
  std::vector<std::string> names;
  std::string_view rest = keys;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view key = rest.substr(0, end);
    // A last key without its NUL consumes the rest; `npos + 1` would wrap to 0 and the loop would
    // not end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t last = key.rfind('.');
    // "filter.lfs.clean" has its last dot at 10, so the name is the 3 bytes from 7, "lfs";
    // "filter.a.b.clean" gives "a.b". A key such as "filter.x", whose last dot is the section's
    // own, has no name and is skipped.
    if (!key.starts_with(kFilterSection) || last == std::string_view::npos || last < kFilterSection.size()) continue;
    std::string name(key.substr(kFilterSection.size(), last - kFilterSection.size()));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// Set through the environment: a name may hold "=", which "-c" cannot carry.
void turn_filters_off(util::Command& command, const std::vector<std::string>& names) {
  // One number runs through all filters, as git reads the pairs from 0 up to the count: two
  // filters fill 0 to 7 and the count is 8.
  std::size_t index = 0;
  for (const std::string& name : names) {
    for (const auto& [setting, value] : kFilterSettingsOff) {
      const std::string number = std::to_string(index++);
      command.env("GIT_CONFIG_KEY_" + number, "filter." + name + "." + std::string(setting));
      command.env("GIT_CONFIG_VALUE_" + number, std::string(value));
    }
  }
  if (index > 0) command.env("GIT_CONFIG_COUNT", std::to_string(index));
}

}  // namespace

const std::vector<std::string>& read_options() {
  static const std::vector<std::string> options = {
      "--no-optional-locks",
      "-c", "core.fsmonitor=false",
      "-c", "core.hooksPath=/dev/null",
      "-c", "diff.autoRefreshIndex=false",
      "-c", "log.showSignature=false",
      "-c", "gpg.program=",
      "-c", "gpg.openpgp.program=",
      "-c", "gpg.x509.program=",
      "-c", "gpg.ssh.program=",
  };
  return options;
}

GitRunner bounded_runner(std::chrono::nanoseconds limit, std::size_t byte_limit) {
  return [limit, byte_limit](util::Command command) -> Result<std::string> {
    // The inner TRY passes on a run that failed to finish, the outer one a bad exit status.
    return TRY(TRY(workspace_process::run(std::move(command), limit, byte_limit)).checked()).out;
  };
}

Result<util::Command> read_git_command(const fs::path& git, const fs::path& folder,
                                       const std::vector<std::string>& args, const std::vector<std::string>& options,
                                       const GitRunner& run) {
  util::Command command = guarded_read(git, folder, args, options);
  // `log` and `show` stop here with their diff flags set; `diff` and `status` go on to the filter
  // listing.
  if (!args.empty() && among(args.front(), kReadsNoWorkingFile)) return command;
  turn_filters_off(command, TRY(filter_names(git, folder, run)));
  return command;
}

Result<workspace_process::ProcessOutput> read_git(const fs::path& git, const fs::path& folder,
                                                  const std::vector<std::string>& args, std::chrono::nanoseconds limit,
                                                  std::size_t byte_limit) {
  util::Command command = TRY(read_git_command(git, folder, args, {}, bounded_runner(limit, byte_limit)));
  return workspace_process::run(std::move(command), limit, byte_limit);
}

}  // namespace corvandel::source_control
