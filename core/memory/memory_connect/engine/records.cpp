/*
 * Converts receipts and manifests to JSON text and back, and makes the ids, paths and writes for
 * the folders they lie in. Writing goes from the struct through an ordered_json tree to text;
 * reading goes through parse_strict and an ObjectReader that fills the struct key by key. The two
 * directions are separate code tied together only by the key names, so a field that is to be
 * stored needs a line in both. Reading stops at the first failure and returns no half-filled
 * record. The path functions use an id as given; validate_id is the separate step that checks one.
 */
#include "core/memory/memory_connect/engine/records.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/private_write.h"
#include "core/base/util/uuid.h"

namespace corvandel::memory_connect::engine {

namespace {

using nlohmann::ordered_json;
using util::ObjectReader;

// ---- writing ----

ordered_json or_null(const std::optional<std::string>& text) {
  // Absent text becomes an explicit null, so its key is still written.
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// A state is either the bare string "Missing" or an object with one key, as in {"Sha256":
// "<digest>"}; read_state accepts both forms.
ordered_json state_json(const FileState& state) {
  if (!state.sha256) return "Missing";
  return ordered_json{{"Sha256", *state.sha256}};
}

ordered_json entry_json(const BackupEntry& entry) {
  // A null post_install means that no state was recorded, which differs from "Missing", the record
  // of an absent file. at_backup has no key here, so an entry that holds one no longer compares
  // equal after being written and read back.
  return ordered_json{{"path", entry.path},
                      {"existed", entry.existed},
                      {"backup", or_null(entry.backup)},
                      {"post_install", entry.post_install ? state_json(*entry.post_install) : ordered_json(nullptr)}};
}

ordered_json manifest_json(const Manifest& manifest) {
  ordered_json files = ordered_json::array();
  for (const auto& entry : manifest.files) files.push_back(entry_json(entry));
  return ordered_json{{"id", manifest.id}, {"files", std::move(files)}};
}

template <class Row, class Convert>
ordered_json array_json(const std::vector<Row>& rows, Convert convert) {
  // A default-made value would be null; starting from array() is what writes an empty list as [].
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(convert(row));
  return out;
}

ordered_json receipt_json(const Receipt& receipt) {
  auto skip = [](const Skip& s) { return ordered_json{{"cli", s.cli}, {"reason", s.reason}}; };
  auto health = [](const HealthItem& h) { return ordered_json{{"label", h.label}, {"ok", h.ok}}; };
  auto client = [](const ClientRow& c) { return ordered_json{{"cli", c.cli}, {"badge", c.badge}, {"mode", c.mode}}; };
  // Strings and lists of strings convert to JSON by themselves, so they pass through array_json
  // without a row function of their own.
  auto same = [](const auto& value) { return ordered_json(value); };
  // ordered_json keeps keys in the order they are given, so this list must follow the declaration
  // order of Receipt.
  return ordered_json{{"id", receipt.id},
                      {"tool", receipt.tool},
                      {"ok", receipt.ok},
                      {"error", or_null(receipt.error)},
                      {"backup", receipt.backup},
                      {"commands", array_json(receipt.commands, same)},
                      {"files", array_json(receipt.files, same)},
                      {"skipped", array_json(receipt.skipped, skip)},
                      {"notes", array_json(receipt.notes, same)},
                      {"health", array_json(receipt.health, health)},
                      {"uninstall", array_json(receipt.uninstall, same)},
                      {"clients", array_json(receipt.clients, client)}};
}

std::string indented(const ordered_json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

// ---- reading ----

constexpr std::array<std::string_view, 2> kStateNames = {"Missing", "Sha256"};

Result<FileState> read_state(const nlohmann::json& value) {
  if (value.is_string()) {
    // The index is the position in kStateNames, 0 for Missing and 1 for Sha256, so reordering that
    // array would swap the meanings. Sha256 as a bare string carries no digest and is refused.
    if (TRY(util::read_variant_index(value, kStateNames)) == 1) {
      return fail("invalid type: unit variant, expected newtype variant");
    }
    return FileState::missing();
  }
  if (!value.is_object()) return fail(util::json_invalid_type(value, "enum FileState"));
  // The single key names the variant, so {} and an object holding both names are refused.
  if (value.size() != 1) return fail(util::json_invalid_value(value, "map with a single key"));
  const auto member = value.begin();
  if (TRY(util::read_variant_index(nlohmann::json(member.key()), kStateNames)) == 0) {
    // {"Missing": null} is read as well, although state_json writes the bare string. Any other
    // value under Missing is an error.
    if (!member.value().is_null()) return fail(util::json_invalid_type(member.value(), "unit variant"));
    return FileState::missing();
  }
  // Only Sha256 is left. Its value must be a string, but length and digits are not checked.
  return FileState{TRY(util::read_json_value<std::string>(member.value()))};
}

// at_backup stays empty, as it has no key. existed and backup are read independently; whether they
// fit together is not checked.
Result<BackupEntry> read_entry(const nlohmann::json& value) {
  auto r = TRY(ObjectReader::open(value, "struct BackupEntry"));
  BackupEntry entry;
  entry.path = TRY(r.required<std::string>("path"));
  entry.existed = TRY(r.required<bool>("existed"));
  entry.backup = TRY(r.optional<std::string>("backup"));
  entry.post_install = TRY(r.optional("post_install", read_state));
  return entry;
}

Result<Skip> read_skip(const nlohmann::json& value) {
  auto r = TRY(ObjectReader::open(value, "struct Skip"));
  Skip skip;
  skip.cli = TRY(r.required<std::string>("cli"));
  skip.reason = TRY(r.required<std::string>("reason"));
  return skip;
}

Result<ClientRow> read_client(const nlohmann::json& value) {
  auto r = TRY(ObjectReader::open(value, "struct ClientRow"));
  ClientRow row;
  row.cli = TRY(r.required<std::string>("cli"));
  row.badge = TRY(r.required<std::string>("badge"));
  row.mode = TRY(r.required<std::string>("mode"));
  return row;
}

Result<HealthItem> read_health(const nlohmann::json& value) {
  auto r = TRY(ObjectReader::open(value, "struct HealthItem"));
  HealthItem item;
  item.label = TRY(r.required<std::string>("label"));
  item.ok = TRY(r.required<bool>("ok"));
  return item;
}

using Vectors = std::vector<std::vector<std::string>>;
using Texts = std::vector<std::string>;

Result<Receipt> read_receipt_value(const nlohmann::json& value) {
  auto r = TRY(ObjectReader::open(value, "struct Receipt"));
  Receipt receipt;
  // Keys are read in this order, so with several bad ones the first in this order is the one
  // reported.
  receipt.id = TRY(r.required<std::string>("id"));
  receipt.tool = TRY(r.required<std::string>("tool"));
  receipt.ok = TRY(r.required<bool>("ok"));
  receipt.error = TRY(r.optional<std::string>("error"));
  receipt.backup = TRY(r.required<std::string>("backup"));
  receipt.commands = TRY(r.required<Vectors>("commands"));
  receipt.files = TRY(r.required<Texts>("files"));
  receipt.skipped = TRY(r.required("skipped", util::array_of(read_skip)));
  receipt.notes = TRY(r.required<Texts>("notes"));
  receipt.health = TRY(r.required("health", util::array_of(read_health)));
  receipt.uninstall = TRY(r.required<Vectors>("uninstall"));
  receipt.clients = TRY(r.required("clients", util::array_of(read_client)));
  return receipt;
}

Result<Manifest> read_manifest_value(const nlohmann::json& value) {
  auto r = TRY(ObjectReader::open(value, "struct Manifest"));
  Manifest manifest;
  manifest.id = TRY(r.required<std::string>("id"));
  manifest.files = TRY(r.required("files", util::array_of(read_entry)));
  return manifest;
}

}  // namespace

// The bytes are hashed as given, with no change of line endings. An empty file has a digest too
// and so differs from Missing.
FileState FileState::of_content(std::string_view bytes) { return FileState{util::sha256_hex(bytes)}; }

std::string pretty(const Receipt& receipt) { return indented(receipt_json(receipt)); }

std::string pretty(const Manifest& manifest) { return indented(manifest_json(manifest)); }

// Built from the same tree as the pretty form, so the two cannot drift apart in keys or order.
std::string compact(const Receipt& receipt) { return util::to_compact(receipt_json(receipt)); }

nlohmann::json to_tree(const std::vector<Skip>& skipped) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : skipped) out.push_back({{"cli", s.cli}, {"reason", s.reason}});
  return out;
}

nlohmann::json to_tree(const std::vector<ClientRow>& clients) {
  nlohmann::json out = nlohmann::json::array();
  // nlohmann::json sorts object keys, unlike ordered_json, so the order written here has no
  // effect: the keys come out as badge, cli, mode.
  for (const auto& c : clients) out.push_back({{"cli", c.cli}, {"badge", c.badge}, {"mode", c.mode}});
  return out;
}

Result<Receipt> read_receipt(std::string_view text) {
  return read_receipt_value(TRY(util::parse_strict(text)));
}

Result<Manifest> read_manifest(std::string_view text) {
  return read_manifest_value(TRY(util::parse_strict(text)));
}

std::string backup_name(std::size_t n) { return "files/" + std::to_string(n); }

std::string new_connection_id() { return util::new_uuid_v4(); }

Result<void> validate_id(std::string_view id) {
  auto parsed = util::Uuid::parse(id);
  // parsed is tested first because the rest dereferences it. The version is the high half of byte
  // 6 and the variant the top two bits of byte 8: 0x4f >> 4 is 4, and 0xab & 0xC0 is 0x80, while
  // 0xcb gives 0xC0 and fails. Comparing with to_string() then refuses any other spelling that
  // parse may accept.
  const bool canonical = parsed && (parsed->bytes[6] >> 4) == 4 && (parsed->bytes[8] & 0xC0) == 0x80 &&
                         parsed->to_string() == id;
  if (!canonical) return fail(std::string(kInvalidId));
  return {};
}

std::filesystem::path receipt_path(const std::filesystem::path& corvandel_home, std::string_view id) {
  return corvandel_home / "memory-receipts" / (std::string(id) + ".json");
}

std::filesystem::path backup_folder(const std::filesystem::path& corvandel_home, std::string_view id) {
  return corvandel_home / "memory-backups" / std::string(id);
}

void sort_paths(std::vector<std::filesystem::path>& paths) {
  // path's own ordering compares element by element, each by its bytes.
  std::sort(paths.begin(), paths.end());
  // unique drops only neighbouring repeats, so it depends on the sort before it. Paths are
  // compared as written: /a/b and /a/./b both stay.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

Result<void> write_text(const std::filesystem::path& path, std::string_view text) {
  // Checked before any writing, so a link at the path ends the call with an error and stays as it
  // is.
  TRY(util::refuse_symlink(path));
  return util::write_nofollow_atomic(path, text);
}

Result<void> save_manifest(const std::filesystem::path& corvandel_home, const Manifest& manifest) {
  // The manifest's own id picks the folder. The file is replaced whole, so saving again after
  // entries gain their post_install state is fine.
  return write_text(backup_folder(corvandel_home, manifest.id) / "manifest.json", pretty(manifest));
}

Result<void> save_receipt(const std::filesystem::path& corvandel_home, const Receipt& receipt) {
  // A receipt with the same id replaces the earlier one.
  return write_text(receipt_path(corvandel_home, receipt.id), pretty(receipt));
}

}  // namespace corvandel::memory_connect::engine
