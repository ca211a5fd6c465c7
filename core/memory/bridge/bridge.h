// The memory bridge's settings: the `[memory]` table of the home
// config.toml (backend, native_capture, note_model). The settings a
// connected memory tool calls for, and the new text of config.toml with
// them written in, and the file saved with them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory::bridge {


struct BridgeAssignment {
  std::string backend;
  std::string native_capture;
  // None: the note model is left as it is.
  std::optional<std::string> note_model;
  // Whether any connected CLI is wired through the tool's own installer.
  bool native_setup = false;
  bool bridge_active = true;

  bool operator==(const BridgeAssignment&) const = default;
};

// {"backend", "nativeCapture", "noteModel" (left out when none),
// "nativeSetup", "bridgeActive"} in this order.
nlohmann::ordered_json to_json(const BridgeAssignment& assignment);

// One connected CLI of a connection: its id and mode ("native" when the
// tool's own installer wires it).
struct ConnectedCli {
  std::string cli;
  std::string mode;

  bool operator==(const ConnectedCli&) const = default;
};

// The settings for a connected tool: backend "files" for the instruction
// files' record, else the tool's id; native capture for the CLIs connected
// natively whose native setup captures; the note model trimmed.
BridgeAssignment assign(const registry::ToolRecord& tool, const std::vector<ConnectedCli>& rows,
                        const std::optional<std::string>& note_model);

// The text of config.toml (empty when there is none) with `backend`,
// `native_capture` and, when given, `note_model` set in its `[memory]`
// table; every other byte of the file stays as it was.
[[nodiscard]] Result<std::string> merge_config(std::string_view text, const BridgeAssignment& settings);

// merge_config, then the whole merged file checked as the user's
// configuration; its issues ("path:line:column: message") joined with "; ".
[[nodiscard]] Result<std::string> validated_config(const std::filesystem::path& path, std::string_view text,
                                                   const BridgeAssignment& settings);

// The validated change written to the user's config.toml at `path`, one
// change of the file at a time; a refused change writes nothing.
[[nodiscard]] Result<void> save_config(const std::filesystem::path& path, const BridgeAssignment& settings);

}  // namespace corvandel::memory::bridge
