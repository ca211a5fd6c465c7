/*
 * Works out how a memory tool serves the connected CLIs and puts the result into the [memory]
 * table of a config. assign derives the settings from the tool record and the connection rows;
 * to_json reports them, and the three config functions turn them into the same table change. Only
 * the backend, the capture list and the note model reach the config; the two flags appear in the
 * JSON alone.
 */
#include "core/memory/bridge/bridge.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"
#include "core/connections/config_edit/config_edit.h"

namespace corvandel::memory::bridge {

namespace {

using nlohmann::json;

constexpr std::string_view kTable = "memory";
constexpr std::string_view kNativeMode = "native";

// The [memory] members the settings set.
json memory_changes(const BridgeAssignment& settings) {
  json changes{{"backend", settings.backend}, {"native_capture", settings.native_capture}};
  // Without a note model the key is left out of the change altogether, not set to null.
  if (settings.note_model) changes["note_model"] = *settings.note_model;
  return changes;
}

connections::config_edit::TableChange memory_change(const json& changes) {
  return {.table = kTable, .changes = changes, .document = "memory bridge config"};
}

}  // namespace

// Rows in another mode are ignored. A native row sets native_setup even if its CLI cannot capture;
// the capture list also needs a setup of the tool for that CLI with the capture capability.
BridgeAssignment assign(const registry::ToolRecord& tool, const std::vector<ConnectedCli>& rows,
                        const std::optional<std::string>& note_model) {
  BridgeAssignment out;
  std::vector<std::string> capturing;
  for (const ConnectedCli& row : rows) {
    if (row.mode != kNativeMode) continue;
    out.native_setup = true;
    bool captures = std::any_of(tool.native.begin(), tool.native.end(), [&](const registry::NativeSetup& setup) {
      return registry::cli_text(setup.cli) == row.cli && setup.capabilities.capture;
    });
    // Several rows may name the same CLI; it is listed once, at its first place. Capturing rows a,
    // b, a give "a,b".
    if (captures && std::find(capturing.begin(), capturing.end(), row.cli) == capturing.end()) {
      capturing.push_back(row.cli);
    }
  }
  for (const std::string& cli : capturing) out.native_capture += (out.native_capture.empty() ? "" : ",") + cli;
  out.backend = tool.kind == registry::ToolKind::Rules ? "files" : tool.id;
  // A model of only whitespace stays set, as an empty text.
  if (note_model) out.note_model = std::string(util::trim_unicode(*note_model));
  out.bridge_active = true;
  return out;
}

// The ordered JSON type keeps the keys in the order they are added here.
nlohmann::ordered_json to_json(const BridgeAssignment& assignment) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["backend"] = assignment.backend;
  out["nativeCapture"] = assignment.native_capture;
  if (assignment.note_model) out["noteModel"] = *assignment.note_model;
  out["nativeSetup"] = assignment.native_setup;
  out["bridgeActive"] = assignment.bridge_active;
  return out;
}

// Works on text alone and takes no path, unlike the two functions below, which pass the path on to
// the config editor.
Result<std::string> merge_config(std::string_view text, const BridgeAssignment& settings) {
  const json changes = memory_changes(settings);
  return connections::config_edit::changed_text(text, memory_change(changes));
}

Result<std::string> validated_config(const std::filesystem::path& path, std::string_view text,
                                     const BridgeAssignment& settings) {
  const json changes = memory_changes(settings);
  return connections::config_edit::checked_text(path, text, memory_change(changes));
}

Result<void> save_config(const std::filesystem::path& path, const BridgeAssignment& settings) {
  const json changes = memory_changes(settings);
  return connections::config_edit::save(path, memory_change(changes));
}

}  // namespace corvandel::memory::bridge
