// The two files a memory connection leaves under the Corvandel home: the
// receipt (what was planned, done and found) and the backup manifest (every
// file the connection may touch, where its earlier content lies and its
// state right after). Undoing a connection works from these alone, so
// their forms are exact and their readers strict.
//
//   memory-receipts/<id>.json           one Receipt, pretty form
//   memory-backups/<id>/manifest.json   one Manifest, pretty form
//   memory-backups/<id>/files/<n>       earlier content of entry n
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::memory_connect::engine {

// The state of one file: Missing, or the SHA-256 of its exact content.
struct FileState {
  std::optional<std::string> sha256;  // 64 lower-case hex digits; none: Missing

  static FileState missing() { return {}; }
  static FileState of_content(std::string_view bytes);
  bool operator==(const FileState&) const = default;
};

struct BackupEntry {
  std::string path;  // absolute, display form
  bool existed = false;
  std::optional<std::string> backup;  // "files/<n>" when existed
  std::optional<FileState> post_install;
  // The state when the copy was taken; kept in memory, never written.
  std::optional<FileState> at_backup;

  bool operator==(const BackupEntry&) const = default;
};

struct Manifest {
  std::string id;
  std::vector<BackupEntry> files;  // in path order (sort_paths), each once

  bool operator==(const Manifest&) const = default;
};

struct Skip {
  std::string cli;
  std::string reason;
  bool operator==(const Skip&) const = default;
};

struct ClientRow {
  std::string cli;
  std::string badge;  // "capture+recall", "capture", "recall" or "none"
  std::string mode;   // "native" or "translate"
  bool operator==(const ClientRow&) const = default;
};

struct HealthItem {
  std::string label;
  bool ok = false;
  bool operator==(const HealthItem&) const = default;
};

struct Receipt {
  std::string id;
  std::string tool;
  bool ok = false;
  std::optional<std::string> error;
  std::string backup;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> files;
  std::vector<Skip> skipped;
  std::vector<std::string> notes;
  std::vector<HealthItem> health;
  std::vector<std::vector<std::string>> uninstall;
  std::vector<ClientRow> clients;

  bool operator==(const Receipt&) const = default;
};

// The files' form: two spaces per level, keys in declaration order, every
// key written (absent as null, empty lists as []), no final line break.
std::string pretty(const Receipt& receipt);
std::string pretty(const Manifest& manifest);
// The window's form: the same with no whitespace between tokens.
std::string compact(const Receipt& receipt);
// The preview's document trees: arrays of objects, keys in ascending order.
nlohmann::json to_tree(const std::vector<Skip>& skipped);
nlohmann::json to_tree(const std::vector<ClientRow>& clients);

// Exactly one JSON value; duplicate keys, missing required keys and wrong
// types refused, unknown keys skipped. No meaning is checked here.
[[nodiscard]] Result<Receipt> read_receipt(std::string_view text);
[[nodiscard]] Result<Manifest> read_manifest(std::string_view text);

// "files/<n>": the copy of entry n relative to its backup folder.
std::string backup_name(std::size_t n);

// A fresh connection id: a random version-4 UUID, lower-case, hyphenated.
std::string new_connection_id();
inline constexpr std::string_view kInvalidId = "invalid memory receipt or backup ID";
// Only the canonical form of a version-4 UUID of the standard variant
// names a receipt or backup set: upper case, braces, a URN prefix, no
// hyphens and other versions fail with kInvalidId.
[[nodiscard]] Result<void> validate_id(std::string_view id);

std::filesystem::path receipt_path(const std::filesystem::path& corvandel_home, std::string_view id);
std::filesystem::path backup_folder(const std::filesystem::path& corvandel_home, std::string_view id);

// Sorts component by component, each component by its bytes (so /a/b
// comes before /a-b), and drops repeats.
void sort_paths(std::vector<std::filesystem::path>& paths);

// Every file of a connection is written this way: never through a link at
// the path ("refusing to write through symlink {}"), missing folders
// created, atomic replacement, mode 0600.
[[nodiscard]] Result<void> write_text(const std::filesystem::path& path, std::string_view text);
// The pretty manifest as manifest.json in its backup folder.
[[nodiscard]] Result<void> save_manifest(const std::filesystem::path& corvandel_home, const Manifest& manifest);
// The pretty receipt as its file in memory-receipts.
[[nodiscard]] Result<void> save_receipt(const std::filesystem::path& corvandel_home, const Receipt& receipt);

}  // namespace corvandel::memory_connect::engine
