// Provider drivers: how one agent tool runs a headless engine turn. A driver
// builds the argument list and standard input of a turn, finds the extra
// arguments the user's own tool configuration makes necessary, reads the
// tool's final output into a few signals, and names the options the
// installed tool's help must declare for all of this to work.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::provider_driver {

struct DriverRequest {
  std::filesystem::path working_folder;
  std::string prompt;  // sent on standard input, never as an argument
  // Shell commands the turn may run without asking (Claude only).
  std::vector<std::vector<std::string>> allowed_commands;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> model;
};

struct Invocation {
  std::vector<std::string> argv;  // the arguments after the program path
  std::string stdin;              // written to the tool's standard input
  // The native session id of the turn when it is known before the run.
  std::optional<std::string> session_id;
};

// One option a help text must declare; with a value, the option's declaring
// lines must name it as a whole word.
struct HelpFlag {
  std::string option;
  std::optional<std::string> value;
  bool operator==(const HelpFlag&) const = default;
};

// One help text (the arguments that print it) and the options it must
// declare.
struct HelpRequirement {
  std::vector<std::string> args;
  std::vector<HelpFlag> flags;
  bool operator==(const HelpRequirement&) const = default;
};

// What a turn's output says. Texts are trimmed and kept only when not
// empty, except where a parser says otherwise.
struct StructuredSignals {
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> final_text;
  std::optional<std::uint16_t> api_error_status;
  std::optional<bool> succeeded;
  bool operator==(const StructuredSignals&) const = default;
};

// Drivers are stateless and may be shared between threads.
class ProviderDriver {
 public:
  virtual ~ProviderDriver() = default;

  virtual model::AgentName agent() const = 0;
  // Fails with "invalid provider session id" or "invalid model name";
  // nothing else of the request is checked.
  [[nodiscard]] virtual Result<Invocation> invocation(const DriverRequest& request) const = 0;
  // Extra arguments the turn needs; the turn must not start without them.
  [[nodiscard]] virtual Result<std::vector<std::string>> configured_args(
      const std::filesystem::path& executable, const std::filesystem::path& working_folder,
      const std::atomic<bool>& cancel) const = 0;
  // Never fails: unreadable output gives absent fields.
  virtual StructuredSignals parse(std::string_view output) const = 0;
  virtual std::vector<HelpRequirement> required_help() const = 0;
};

}  // namespace corvandel::provider_driver
