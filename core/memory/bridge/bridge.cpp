#include "core/memory/bridge/bridge.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/base/util/text.h"
#include "core/connections/codec/codec.h"
#include "core/setup/config/parse.h"

namespace corvandel::memory::bridge {

namespace {

using connections::codec::ConfigFormat;
using nlohmann::json;

constexpr std::string_view kTable = "memory";
constexpr std::string_view kNativeMode = "native";

// Whether the document holds a `memory` table of its own (not an inline
// table, not an array of tables, not a value); false when it has none.
Result<bool> has_memory_table(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return fail(Error::msg(std::string(error.description())).context(std::string(kNotToml)));
  }
  const toml::node* memory = document.get(kTable);
  if (!memory) return false;
  const toml::table* table = memory->as_table();
  if (!table || table->is_inline()) return fail(std::string(kNotATable));
  return true;
}

// The text with an empty `[memory]` table after everything else.
std::string with_memory_table(std::string_view text) {
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  if (!out.empty()) out += '\n';
  return out + "[" + std::string(kTable) + "]\n";
}

}  // namespace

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
    if (captures && std::find(capturing.begin(), capturing.end(), row.cli) == capturing.end()) {
      capturing.push_back(row.cli);
    }
  }
  for (const std::string& cli : capturing) out.native_capture += (out.native_capture.empty() ? "" : ",") + cli;
  out.backend = tool.kind == registry::ToolKind::Rules ? "files" : tool.id;
  if (note_model) out.note_model = std::string(util::trim_unicode(*note_model));
  out.bridge_active = true;
  return out;
}

nlohmann::ordered_json to_json(const BridgeAssignment& assignment) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["backend"] = assignment.backend;
  out["nativeCapture"] = assignment.native_capture;
  if (assignment.note_model) out["noteModel"] = *assignment.note_model;
  out["nativeSetup"] = assignment.native_setup;
  out["bridgeActive"] = assignment.bridge_active;
  return out;
}

Result<std::string> merge_config(std::string_view text, const BridgeAssignment& settings) {
  std::string current(util::trim_unicode(text).empty() ? std::string_view() : text);
  if (!TRY(has_memory_table(current))) current = with_memory_table(current);
  json before = TRY(connections::codec::parse(ConfigFormat::Toml, current));
  json after = before;
  json& memory = after[std::string(kTable)];
  memory["backend"] = settings.backend;
  memory["native_capture"] = settings.native_capture;
  if (settings.note_model) memory["note_model"] = *settings.note_model;
  return connections::codec::edit(ConfigFormat::Toml, current, before, after);
}

Result<std::string> validated_config(const std::filesystem::path& path, std::string_view text,
                                     const BridgeAssignment& settings) {
  std::string merged = TRY(merge_config(text, settings));
  auto parsed = config::parse::parse_file(path, merged, false);
  if (!parsed) {
    std::string message;
    for (const auto& issue : parsed.error()) message += (message.empty() ? "" : "; ") + issue.text();
    return fail(std::move(message));
  }
  return merged;
}

}  // namespace corvandel::memory::bridge
