/*
 * Carries a terminal launch across a JSON boundary and rebuilds it on the far side only once it
 * fits the session it is meant for. One side goes from_launch, then prepared_launch_json; the
 * other goes read_prepared_launch, which checks keys and types, then into_launch, which checks
 * meaning. into_launch works in a fixed order: sizes, command shape, provider binding,
 * environment, and the first failure ends it. The size check measures the output of
 * prepared_launch_json itself, so the limit applies to the same text that travels.
 */
#include "core/terminal/daemon/prepared_launch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::daemon {

using nlohmann::json;
using nlohmann::ordered_json;
using terminal::PtyCommand;
using terminal::TerminalLaunch;

namespace {

constexpr std::size_t kMaxArguments = 4096;
constexpr std::size_t kMaxEnvironmentEntries = 256;
// The count limits may be reached but this one may not: 4096 arguments pass, while a compact text
// of exactly 524288 bytes is refused and 524287 is the largest accepted.
constexpr std::size_t kMaxCompactBytes = 524288;

constexpr const char* kSizeLimit = "Prepared launch exceeds its size limit";
constexpr const char* kMissingIdentity = "Prepared launch is missing its provider identity";
constexpr const char* kForeignProvider = "Prepared provider belongs to a different agent or project";

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The counts come first, so a launch with too many entries is refused before it is written out as
// JSON. A provider that cannot be written fails with its own error, not the size message.
Result<void> check_sizes(const PreparedSessionLaunch& prepared) {
  if (prepared.argv.size() > kMaxArguments || prepared.env.size() > kMaxEnvironmentEntries) return fail(kSizeLimit);
  auto written = TRY(prepared_launch_json(prepared));
  if (util::to_compact(written).size() >= kMaxCompactBytes) return fail(kSizeLimit);
  return {};
}

// Only two shapes pass: default_prog with an empty argv, or no default_prog with a program that is
// not empty. So true with ["ls"] fails, and so does false with [""]. A NUL is refused because a C
// string would end there and cut the argument short.
Result<void> check_command(const PreparedSessionLaunch& prepared) {
  if (std::any_of(prepared.argv.begin(), prepared.argv.end(), has_nul)) return fail("Invalid launch argument");
  const bool default_shape = prepared.default_prog && prepared.argv.empty();
  const bool program_shape = !prepared.default_prog && !prepared.argv.empty() && !prepared.argv.front().empty();
  if (!default_shape && !program_shape) return fail("Invalid prepared command");
  return {};
}

PtyCommand command_of(const std::vector<std::string>& argv) {
  if (argv.empty()) return PtyCommand::default_program();
  return PtyCommand::program(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// The command the target may run with the binding it brought.
Result<PtyCommand> command_for_target(const PreparedSessionLaunch& prepared, const SessionSpec& session_spec,
                                      const std::optional<desktop_handoff::ProviderSessionBinding>& binding) {
  if (session_spec.target.is_shell()) {
    if (binding) return fail(kMissingIdentity);
    return command_of(prepared.argv);
  }
  if (!binding) return fail(kMissingIdentity);
  // The binding has to name the session's own agent and folder, or a conversation from one project
  // could be opened in another.
  if (binding->agent != *session_spec.target.agent_name() || !util::same_path(binding->cwd, session_spec.cwd)) {
    return fail(kForeignProvider);
  }
  // After check_command an empty argv can only mean the default program, which is a shell and not
  // the agent that was asked for.
  if (prepared.argv.empty()) return fail("An agent cannot launch the default shell");
  return command_of(prepared.argv);
}

// An environment entry is stored as NAME=value, so a name "A=B" with value "c" would read back as
// A holding "B=c". The value itself may contain "=".
bool valid_env_entry(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos && !has_nul(name) && !has_nul(value);
}

Result<std::pair<std::string, std::string>> read_env_entry(const json& value) {
  if (!value.is_array()) return fail(util::json_invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2) return fail("invalid length " + std::to_string(value.size()) + ", expected a tuple of size 2");
  std::string name = TRY(util::read_json_value<std::string>(value[0]));
  std::string text = TRY(util::read_json_value<std::string>(value[1]));
  return std::pair{std::move(name), std::move(text)};
}

}  // namespace

Result<PreparedSessionLaunch> PreparedSessionLaunch::from_launch(const TerminalLaunch& launch) {
  PreparedSessionLaunch prepared;
  for (const auto& arg : launch.command.argv()) {
    if (!util::is_valid_utf8(arg)) return fail("Daemon launch arguments must be valid UTF-8");
    prepared.argv.push_back(arg);
  }
  // The daemon starts from its own environment, so only what the launch set
  // itself travels.
  for (const auto& [name, entry] : launch.command.environment()) {
    // Text that is not UTF-8 is skipped here without an error, whereas in an argument it fails the
    // whole launch.
    if (!entry.explicit_set || !util::is_valid_utf8(name) || !util::is_valid_utf8(entry.value)) continue;
    prepared.env.emplace_back(name, entry.value);
  }
  // Derived from argv, so the two fields cannot contradict each other when check_command compares
  // them.
  prepared.default_prog = prepared.argv.empty();
  prepared.resumed = launch.resumed;
  if (launch.provider) prepared.provider = launch.provider->snapshot();
  prepared.initial_prompt = launch.initial_prompt;
  return prepared;
}

// Consumes the prepared launch: provider, environment and prompt are moved out, so it must not be
// used afterwards. check_sizes has to run before that, since it writes out all of them.
Result<TerminalLaunch> PreparedSessionLaunch::into_launch(const SessionSpec& session_spec) && {
  TRY(check_sizes(*this));
  TRY(check_command(*this));
  std::optional<desktop_handoff::ProviderSessionBinding> binding;
  if (provider) binding = TRY(std::move(*provider).into_binding());

  TerminalLaunch launch;
  launch.command = TRY(command_for_target(*this, session_spec, binding));
  for (auto& [name, value] : env) {
    if (!valid_env_entry(name, value)) return fail("Invalid launch environment");
    launch.command.set_env(std::move(name), std::move(value));
  }
  if (session_spec.target.is_shell()) launch.command.remove_env("CORVANDEL_AGENT");
  // Set after the loop over the brought entries, as is the removal above, so that the daemon has
  // the last word on these names.
  launch.command.set_env("CORVANDEL_DAEMON", "1");
  launch.provider = std::move(binding);
  launch.initial_prompt = std::move(initial_prompt);
  launch.resumed = resumed;
  return launch;
}

Result<ordered_json> prepared_launch_json(const PreparedSessionLaunch& launch) {
  ordered_json out = ordered_json::object();
  out["argv"] = launch.argv;
  out["defaultProg"] = launch.default_prog;
  ordered_json env = ordered_json::array();
  // Pairs in an array, such as [["A","1"],["B","2"]], keep the order of the entries, and
  // read_env_entry expects exactly this form.
  for (const auto& [name, value] : launch.env) env.push_back(ordered_json::array({name, value}));
  out["env"] = std::move(env);
  out["resumed"] = launch.resumed;
  out["provider"] = launch.provider ? TRY(desktop_handoff::snapshot_json(*launch.provider)) : ordered_json(nullptr);
  out["initialPrompt"] = launch.initial_prompt ? ordered_json(*launch.initial_prompt) : ordered_json(nullptr);
  return out;
}

Result<PreparedSessionLaunch> read_prepared_launch(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct PreparedSessionLaunch"));
  PreparedSessionLaunch launch;
  launch.argv = TRY(reader.required<std::vector<std::string>>("argv"));
  launch.default_prog = TRY(reader.required<bool>("defaultProg"));
  launch.env = TRY(reader.required("env", util::array_of(read_env_entry)));
  launch.resumed = TRY(reader.required<bool>("resumed"));
  launch.provider = TRY(reader.optional("provider", desktop_handoff::read_binding_snapshot));
  launch.initial_prompt = TRY(reader.optional<std::string>("initialPrompt"));
  // Has to follow the reads of all known keys, since whatever has not been asked for by now counts
  // as unknown.
  TRY(reader.finish_deny_unknown());
  return launch;
}

Result<void> check_prepared_size(const PreparedSessionLaunch& launch) { return check_sizes(launch); }

}  // namespace corvandel::daemon
