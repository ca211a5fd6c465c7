/*
 * Turns the workspace file structs into JSON objects with fixed camelCase keys, kept in the order
 * written here because ordered_json preserves insertion order. The library finds these overloads
 * by argument type, so each one sits in the namespace of the struct it converts.
 */
#include <nlohmann/json.hpp>

#include "core/workspace/workspace_files/operations.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::workspace_files {

void to_json(nlohmann::ordered_json& out, const FileDocument& document) {
  out = nlohmann::ordered_json::object();
  out["path"] = document.path;
  out["content"] = document.content;
  out["sizeBytes"] = document.size_bytes;
  // The key is present even without a reason: an unset optional becomes null, which tells the
  // reader that nothing bars saving.
  out["readOnly"] = document.read_only ? nlohmann::ordered_json(*document.read_only) : nullptr;
}

void to_json(nlohmann::ordered_json& out, const FileEntry& entry) {
  out = nlohmann::ordered_json{{"name", entry.name},
                               {"path", entry.path},
                               {"isDirectory", entry.is_directory},
                               {"isSymlink", entry.is_symlink},
                               {"accessible", entry.accessible}};
}

void to_json(nlohmann::ordered_json& out, const DirectoryListing& listing) {
  out = nlohmann::ordered_json::object();
  out["path"] = listing.path;
  out["entries"] = listing.entries;
  out["truncated"] = listing.truncated;
}

namespace operations {

void to_json(nlohmann::ordered_json& out, const EntryState& state) {
  out = nlohmann::ordered_json{{"path", state.path}, {"isDirectory", state.is_directory}, {"revision", state.revision}};
}

}  // namespace operations
}  // namespace corvandel::workspace_files
