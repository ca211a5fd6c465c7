/*
 * Decides whether a configured server may be started and builds the command for it.
 * list_stdio_tools checks the configured name, resolves it on PATH, refuses a program inside the
 * project, checks the resolved file's own name and first bytes, and only then hands the command to
 * the exchange. A refusal at any of these steps gives the same kLeftAlone sentence.
 * capabilities_from_names works separately, on names already listed.
 */
#include "core/memory/tools_list/tools_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "core/base/util/env.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/memory/tools_list/exchange.h"

namespace corvandel::memory::tools_list {
namespace {

namespace fs = std::filesystem;

// Programs that run other programs or scripts: starting one would run
// whatever its arguments name.
constexpr std::string_view kLaunchers[] = {
    "sh",     "uv",    "go",     "zsh",    "ash",    "ksh",    "csh",     "cmd",       "env",       "bun",
    "npm",    "npx",   "uvx",    "pip",    "php",    "lua",    "bash",    "fish",      "dash",      "tcsh",
    "pwsh",   "node",  "deno",   "pnpm",   "pnpx",   "yarn",   "bunx",    "pip3",      "pipx",      "pypy",
    "ruby",   "perl",  "java",   "sudo",   "pypy3",  "cargo",  "rubyw",   "xargs",     "nohup",     "nodejs",
    "luajit", "dotnet", "busybox", "timeout", "osascript", "powershell"};

// Written as plain ranges, so the answer does not depend on the locale and bytes above 127 are
// refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool contains_any(std::string_view name, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return name.find(word) != name.npos; });
}

tl::unexpected<std::string> left_alone() { return tl::unexpected(std::string(kLeftAlone)); }

// The first PATH folder (absolute ones only) whose entry for `program`
// resolves to a file.
std::optional<fs::path> find_on_path(const std::string& program, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    // Resolving follows links, so the caller gets the real file and can judge its own name and
    // place.
    auto resolved = util::canonical(folder / program);
    std::error_code error;
    if (resolved && fs::is_regular_file(*resolved, error)) return *resolved;
  }
  return std::nullopt;
}

// Windows, ELF, Mach-O and universal binaries; never a script.
bool native_executable(const fs::path& file) {
  auto fd = util::open_fd(file.c_str(), O_RDONLY);
  if (!fd) return false;
  auto head = util::read_up_to(fd->get(), 4);
  // Fewer than four bytes is refused, even if they begin with a two-byte mark.
  if (!head || head->size() < 4) return false;
  const auto bytes = std::string_view(*head);
  // The lengths are given explicitly, since the marks are bytes and not text. "\x7f" stands apart
  // from "ELF" because E is a hex digit and would be drawn into the escape.
  constexpr std::string_view kMagic[] = {
      {"MZ", 2},
      {"\x7f" "ELF", 4},
      {"\xfe\xed\xfa\xce", 4}, {"\xfe\xed\xfa\xcf", 4}, {"\xce\xfa\xed\xfe", 4}, {"\xcf\xfa\xed\xfe", 4},
      {"\xca\xfe\xba\xbe", 4}, {"\xca\xfe\xba\xbf", 4}, {"\xbe\xba\xfe\xca", 4}, {"\xbf\xba\xfe\xca", 4}};
  return std::any_of(std::begin(kMagic), std::end(kMagic),
                     [&](std::string_view magic) { return bytes.starts_with(magic); });
}

// The environment is cleared: only PATH and HOME of this process, then the
// entry's own variables in name order.
util::Command probe_command(const fs::path& program, const discover::SpawnSpec& spawn, const fs::path& home) {
  // The program is given as its resolved path, so a PATH among the entry's own variables does not
  // change which file is started.
  util::Command command(program.native());
  command.args(spawn.args);
  command.current_dir(home);
  command.env_clear();
  for (const char* name : {"PATH", "HOME"}) {
    if (auto value = util::env_var(name)) command.env(name, std::move(*value));
  }
  for (const auto& [name, value] : spawn.env) command.env(name, value);
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null);
  // Group 0 makes the child the leader of a new group whose id is its own process id; ending the
  // server by group relies on that.
  command.process_group(0);
  return command;
}

}  // namespace

// A slash is not among the accepted characters, so the name cannot be a path. The launcher check
// uses the lower-cased part before the first dot: "Node.exe" becomes "node" and is refused. Names
// starting with "python" are refused by prefix, so "python3.11", cut to "python3", needs no entry
// in the table.
bool plain_binary_name(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name.front())) return false;
  const bool plain_characters = std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
  if (!plain_characters) return false;
  const std::string stem = util::ascii_lower(name.substr(0, name.find('.')));
  if (std::find(std::begin(kLaunchers), std::end(kLaunchers), stem) != std::end(kLaunchers)) return false;
  return !(stem.size() >= 6 && stem.starts_with("python"));
}

// Looks for the words anywhere in the lower-cased name, so "get_thread" counts as recall through
// "read". A flag stays set once a name has set it: "create_entities" and "open_nodes" together
// give (true, true), and an empty list gives (false, false).
std::pair<bool, bool> capabilities_from_names(const std::vector<std::string>& names) {
  bool capture = false;
  bool recall = false;
  for (const auto& name : names) {
    const std::string lower = util::ascii_lower(name);
    capture = capture || contains_any(lower, {"add", "create", "store", "save", "remember", "write"});
    recall = recall || contains_any(lower, {"search", "recall", "find", "read", "list", "open"});
  }
  return {capture, recall};
}

Listed list_stdio_tools(const discover::SpawnSpec& spawn, const discover::ScanInput& input) {
  if (!plain_binary_name(spawn.program)) return left_alone();
  // The project is resolved too, because the program's path is already resolved and the two could
  // not be compared otherwise.
  auto project = util::canonical(input.project);
  if (!project) return left_alone();
  auto program = find_on_path(spawn.program, input.path_dirs);
  if (!program || util::starts_with_components(*program, *project)) return left_alone();
  // A link named like a tool may lead to an interpreter.
  const std::string own_name = program->filename().native();
  if (!util::is_valid_utf8(own_name) || !plain_binary_name(own_name)) return left_alone();
  if (!native_executable(*program)) return left_alone();
  // The clock starts after the checks, so slow disk lookups do not use up the server's time.
  const auto deadline = detail::Clock::now() + detail::kProbeTime;
  return detail::list_tools_from_command(probe_command(*program, spawn, input.home), deadline);
}

}  // namespace corvandel::memory::tools_list
