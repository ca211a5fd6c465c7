// How one memory tool of the catalogue is connected to each requested agent
// CLI: its own installer commands, its MCP fallback entry in the CLI's
// configuration, or not at all with a reason the user sees. Reads the
// user's files only to find tools already there; writes and runs nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/guards/global_npm.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory_connect::guards {

struct Native {
  std::vector<memory::registry::Command> commands;  // only those that can run here
  std::string badge;
  bool operator==(const Native&) const = default;
};

struct Fallback {
  memory::registry::McpFallback fallback;
  std::string badge;  // always "recall"
  bool operator==(const Fallback&) const = default;
};

struct Skip {
  std::string reason;
  bool operator==(const Skip&) const = default;
};

using Choice = std::variant<Native, Fallback, Skip>;

struct Decision {
  std::string cli;  // the canonical id, or the caller's text when no CLI has it
  Choice choice;
  bool operator==(const Decision&) const = default;
};

// True when a program name is found on PATH.
using Lookup = std::function<bool(std::string_view program)>;

// One decision per requested CLI, in order (duplicates decided twice). The
// one failure: a CLI's configuration file that cannot be listed.
[[nodiscard]] Result<std::vector<Decision>> decide(const std::filesystem::path& home,
                                                   const memory::registry::ToolRecord& tool,
                                                   const std::vector<memory::registry::ToolRecord>& catalogue,
                                                   const std::vector<std::string>& clis, const Lookup& found);

Decision skip(std::string cli, std::string reason);

// The commands that may run here, in order: non-empty, no global npm
// install, program found.
std::vector<memory::registry::Command> runnable(const std::vector<memory::registry::Command>& commands,
                                                const Lookup& found);

// Whether the file reads as text holding any needle; false when unreadable.
bool file_mentions(const std::filesystem::path& path, const std::vector<std::string>& needles);

// The tool's setups for CLI `cli`: those whose role is not "alternate",
// then those whose role is, each in catalogue order.
struct NativeCandidates {
  std::vector<const memory::registry::NativeSetup*> primary;
  std::vector<const memory::registry::NativeSetup*> alternate;
};
NativeCandidates native_commands(const memory::registry::ToolRecord& tool, std::string_view cli);

}  // namespace corvandel::memory_connect::guards
