/*
 * Turns one configured server entry into a command ready to spawn, plus the details for review and
 * the strings to redact. `launch` runs the helpers in a fixed order and the first failure ends it
 * with its message; no process starts here. Commands, arguments, variable values and directories
 * that hold an interpolation marker are refused, not expanded, so the command carries the text as
 * the entry has it. The limits on arguments and variables are checked before the command is built.
 */
#include <algorithm>
#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/base/child_env/child_env.h"
#include "core/base/util/env.h"
#include "core/base/util/text.h"
#include "core/base/workspace_process/workspace_process.h"
#include "core/connections/check/check.h"

namespace corvandel::connections::check {

namespace {

constexpr size_t kMaxArguments = 256;
constexpr size_t kMaxVariables = 128;
constexpr size_t kRedactedArgumentBytes = 4;

using Json = nlohmann::json;

// A NUL would end the C string handed to the system early, and the text past it would be lost.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void append_strings(const Json& list, std::vector<std::string>& out, size_t from = 0) {
  for (size_t i = from; i < list.size(); ++i) {
    if (list[i].is_string()) out.push_back(list[i].get<std::string>());
  }
}

// Null when the key is absent or `value` is no object. The pointer leads into `value`, so it holds
// only while that stays alive and unmodified.
const Json* member(const Json& value, const char* key) {
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The program and the arguments the command itself names.
Result<std::vector<std::string>> command_line(std::string_view provider, const Json& value) {
  std::vector<std::string> argv;
  if (provider == "opencode") {
    const Json* command = member(value, "command");
    if (command == nullptr || !command->is_array()) return fail("Unsupported command format");
    if (command->empty() || !(*command)[0].is_string()) return fail("Missing server command");
    append_strings(*command, argv);
  } else {
    const Json* command = member(value, provider == "goose" ? "cmd" : "command");
    if (command == nullptr || !command->is_string()) return fail("Unsupported command format");
    argv.push_back(command->get<std::string>());
  }
  if (const Json* args = member(value, "args"); args != nullptr && args->is_array()) {
    // The array form already holds the arguments, so a separate list is refused, even an empty
    // one.
    if (provider == "opencode") return fail("OpenCode command plus args is not supported by this check");
    append_strings(*args, argv);
  }
  // argv holds the program by now, so the subtraction cannot wrap. The program with 256 arguments
  // passes; one more fails.
  if (argv.size() - 1 > kMaxArguments) return fail("Server command has too many arguments");
  if (has_nul(argv[0]) || interpolation(argv[0])) {
    return fail("Native command interpolation is not supported by this check");
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    if (has_nul(argv[i]) || interpolation(argv[i])) {
      return fail("Native argument interpolation is not supported by this check");
    }
  }
  return argv;
}

// Merges the three possible maps into one. A name found in two of them is refused even when both
// values agree, so no order of precedence has to be chosen.
Result<std::map<std::string, std::string>> environment(const Json& value) {
  std::map<std::string, std::string> merged;
  for (const char* key : {"env", "envs", "environment"}) {
    const Json* map = member(value, key);
    if (map == nullptr || !map->is_object()) continue;
    for (const auto& [name, setting] : map->items()) {
      if (!setting.is_string()) return fail("Unsupported environment value");
      const auto& text = setting.get_ref<const std::string&>();
      // An equals sign in a name would shift the split of NAME=value: the name "A=B" with the
      // value "c" would read as A set to "B=c".
      if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || has_nul(text) ||
          interpolation(text)) {
        return fail("Native environment interpolation is not supported by this check");
      }
      if (!merged.emplace(name, text).second) {
        return fail("Overlapping environment maps are not supported by this check");
      }
    }
  }
  if (merged.size() > kMaxVariables) return fail("Server has too many environment settings");
  return merged;
}

// Each listed key needs a value in the entry's own variables or in this program's environment.
// This only tests for presence; it adds nothing to the command.
Result<void> require_env_keys(const Json& value, const std::map<std::string, std::string>& env) {
  const Json* keys = member(value, "env_keys");
  if (keys == nullptr || !keys->is_array()) return {};
  for (const Json& key : *keys) {
    const bool known = key.is_string() && (env.contains(key.get<std::string>()) ||
                                           util::env_var(key.get<std::string>()).has_value());
    if (!known) return fail("This server needs provider-managed environment values; check it in its provider");
  }
  return {};
}

Result<std::filesystem::path> working_dir(const std::filesystem::path& project, const Json& value) {
  std::filesystem::path dir = project;
  if (const Json* cwd = member(value, "cwd")) {
    if (!cwd->is_string() || has_nul(cwd->get_ref<const std::string&>()) ||
        interpolation(cwd->get_ref<const std::string&>())) {
      return fail("Native working-directory interpolation is not supported by this check");
    }
    dir = project / cwd->get<std::string>();  // an absolute path replaces the project
  }
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) return fail("The server working directory is unavailable");
  return dir;
}

// Longest first, so that a value containing another can be replaced whole: for "abcd" and
// "abcdef", starting with the short one would leave "ef" behind. Empty values are dropped, as they
// would match everywhere, and so are arguments under four bytes, such as "-y". The program itself
// is not listed.
std::vector<std::string> redaction_list(const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (const auto& [_, setting] : env) {
    if (!setting.empty()) out.push_back(setting);
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].size() >= kRedactedArgumentBytes) out.push_back(argv[i]);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

// Looks for a marker anywhere and needs no closing brace, so "a${b" counts too.
bool interpolation(std::string_view text) {
  // "${env:" holds "${"; it is named for the readers of the rule.
  constexpr std::array<std::string_view, 4> kMarkers{"${", "{env:", "{file:", "${env:"};
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

Result<void> refuse_unseen_variables(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (changes_what_runs(name)) {
      return fail("This project server sets " + name + ", which changes what runs; check it in its provider");
    }
  }
  return {};
}

// Matches exact, case-sensitive names, or the LD_ prefix, which takes in LD_PRELOAD and
// LD_LIBRARY_PATH. Such variables steer which program is found or what code it loads.
bool changes_what_runs(std::string_view name) {
  constexpr std::array<std::string_view, 13> kNames{
      "PATH",     "NODE_OPTIONS", "NODE_PATH", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP",    "PERL5OPT",
      "PERL5LIB", "RUBYOPT",      "RUBYLIB",   "BASH_ENV",   "ENV",        "JAVA_TOOL_OPTIONS"};
  return name.starts_with("LD_") || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

Result<Launch> launch(const std::filesystem::path& project, std::string_view provider, const Json& value,
                      bool project_scope, const Validator& validate) {
  // Runs before the object test, so a validator must cope with any JSON value.
  if (validate) TRY(validate(provider, value));
  if (!value.is_object()) return fail("Unsupported command format");
  std::vector<std::string> argv = TRY(command_line(provider, value));
  std::map<std::string, std::string> env = TRY(environment(value));
  std::vector<std::string> names;
  for (const auto& [name, _] : env) names.push_back(name);
  if (project_scope) TRY(refuse_unseen_variables(names));
  TRY(require_env_keys(value, env));
  std::filesystem::path dir = TRY(working_dir(project, value));

  util::Command command = automations::runner::child_command(argv[0], dir);
  child_env::restrict(command, {});
  workspace_process::pin_pwd(command, dir);
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  Launch out;
  for (const auto& [name, setting] : env) command.env(name, setting);
  out.review.env = std::move(names);
  out.command = std::move(command);
  // Paths need not be valid UTF-8, so the review gets a converted copy while the command is built
  // from `dir` itself.
  out.review.cwd = util::lossy_utf8(dir.native());
  // Must read `argv` before the next statement moves it away.
  out.redactions = redaction_list(env, argv);
  out.review.argv = std::move(argv);
  return out;
}

}  // namespace corvandel::connections::check
