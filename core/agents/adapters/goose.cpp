/*
 * Runs the Goose executable to list and export sessions, and parses the JSON it prints. The full
 * inventory and the newest-session search share run_list, items_of and session_of_item, but differ
 * in strictness: the inventory reports an unusable listing as an error, while the search gives up
 * on it and falls back to the session files under the configuration folder. Extraction does not
 * fail either; without exported messages it gives a metadata-only document with a limitation.
 */
#include "core/agents/adapters/goose.h"

#include <nlohmann/json.hpp>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/agents/discovery/discovery.h"
#include "core/base/util/json_output.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::goose {

namespace {

namespace fs = std::filesystem;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using records::member;
using records::string_member;

constexpr std::chrono::seconds kListLimit{15};
constexpr std::chrono::seconds kExportLimit{90};
// Must stay equal to the "100000" that inventory() passes as --limit, because reaching this count
// is taken as a sign of truncation.
constexpr size_t kInventoryLimit = 100000;
// Text rather than a number, because it goes straight into the argument vector.
constexpr const char* kNewestCount = "20";
constexpr size_t kFirstLineLimit = 1024 * 1024;
constexpr size_t kMessageCap = 2000;
constexpr const char* kExportFailed = "goose session export failed; no conversation text could be extracted.";

// One place to look for a session's folder: a key of the item itself, or of its metadata object.
struct FolderKey {
  bool in_metadata;
  const char* name;
};
// The listing reads each key beside its metadata twin; the newest-session
// search reads the item's own keys before any under metadata.
constexpr FolderKey kListingFolders[] = {{false, "working_dir"}, {true, "working_dir"},
                                         {false, "working_directory"}, {true, "working_directory"},
                                         {false, "cwd"}, {true, "cwd"}};
// The order decides when an item names two folders. With metadata.working_dir "/a" and its own cwd
// "/b", the listing takes /a and the newest-session search takes /b.
constexpr FolderKey kNewestFolders[] = {{false, "working_dir"}, {false, "working_directory"}, {false, "cwd"},
                                        {true, "working_dir"}, {true, "working_directory"}, {true, "cwd"}};

template <size_t N>
const std::string* folder_of(const json& item, const FolderKey (&keys)[N]) {
  const json* metadata = member(item, "metadata");
  for (const FolderKey& key : keys) {
    const json* holder = key.in_metadata ? metadata : &item;
    // An item without metadata skips those keys and still has its own ones tried. The pointer
    // returned points into the item and lives no longer than it does.
    if (holder == nullptr) continue;
    if (const std::string* folder = string_member(*holder, key.name)) return folder;
  }
  return nullptr;
}

const std::string* id_of(const json& item) {
  // The first of these that holds a string is the id, so "name" serves as one just when the other
  // two are missing.
  for (const char* key : {"id", "session_id", "name"}) {
    if (const std::string* id = string_member(item, key)) return id;
  }
  return nullptr;
}

model::SessionRef session_of_item(const json& item, const std::string& id, const model::AgentInstall& install,
                                  const fs::path& workspace) {
  const std::string* path = string_member(item, "path");
  // An item without a path is placed in the sessions database, so several sessions may share one
  // native path.
  fs::path native = path != nullptr ? fs::path(*path) : install.config_dir / "sessions.db";
  std::optional<shared::TimePoint> updated;
  for (const char* key : {"modified", "updated_at", "modified_at", "created_at"}) {
    const json* value = member(item, key);
    // A value that json_time cannot read does not end the search; the next key is tried.
    if (value != nullptr && (updated = shared::json_time(*value))) break;
  }
  // For an item placed in sessions.db this is the time of the whole database, not of the one
  // session. If that fails too, the session is dated at the epoch.
  if (!updated) updated = util::file_mtime(native);
  return shared::session(id, workspace, updated.value_or(shared::TimePoint()), std::move(native));
}


Result<util::CommandOutput> run_list(const model::AgentInstall& install, const fs::path& workspace,
                                     const char* limit) {
  return util::run_in_inner({util::path_text(install.path), "session", "list", "--format", "json", "--working_dir",
                             util::path_text(workspace), "--limit", limit},
                            std::nullopt, kListLimit, std::nullopt);
}

// The listed items: the value itself when it is an array, else its
// "sessions" array.
const json* items_of(const json& listing) {
  // The result points into the listing, which must outlive it. An empty array is still returned as
  // an array; null means that the output has neither shape.
  if (listing.is_array()) return &listing;
  const json* sessions = member(listing, "sessions");
  return sessions != nullptr && sessions->is_array() ? sessions : nullptr;
}

// The first listed session of the workspace; items naming no folder count.
std::optional<model::SessionRef> newest_listed(const model::AgentInstall& install, const fs::path& workspace) {
  auto run = run_list(install, workspace, kNewestCount);
  // Any failure gives none, which sends latest_goose on to the session files.
  if (!run || run->code != 0) return std::nullopt;
  auto listing = util::parse_json_output(run->out);
  const json* items = listing ? items_of(*listing) : nullptr;
  if (items == nullptr) return std::nullopt;
  adapters::inventory::WorkspaceMatcher matcher(workspace);
  for (const json& item : *items) {
    const std::string* id = id_of(item);
    if (id == nullptr) continue;
    const std::string* folder = folder_of(item, kNewestFolders);
    // The listing was already asked for this workspace, so an item that names no folder is
    // accepted here. inventory() skips such items instead.
    if (folder != nullptr && !matcher.matches(*folder)) continue;
    // The first match ends the search without comparing times, so the result depends on the order
    // in which Goose lists its sessions.
    return session_of_item(item, *id, install, workspace);
  }
  return std::nullopt;
}

// The newest session file whose first line names the workspace.
std::optional<model::SessionRef> newest_file(const model::AgentInstall& install, const fs::path& workspace) {
  adapters::inventory::WorkspaceMatcher matcher(workspace);
  util::NewestFiles files;
  files.add(install.config_dir / "sessions", ".jsonl", 1);
  while (auto file = files.next()) {
    auto line = util::read_first_line(file->path, kFirstLineLimit);
    if (!line) continue;
    auto header = records::parse_line(*line);
    const std::string* folder = header ? folder_of(*header, kNewestFolders) : nullptr;
    // Stricter than the listing search: nothing has filtered these files by workspace, so a file
    // that names no folder is passed over.
    if (folder == nullptr || !matcher.matches(*folder)) continue;
    // The id comes from the file's name; the header is used just for the folder.
    return shared::session(adapters::inventory::file_stem_id(file->path), workspace, file->mtime, file->path);
  }
  return std::nullopt;
}

std::vector<HandoffMessage> exported(const model::AgentInstall& install, const model::SessionRef& session) {
  auto run = util::run_in_inner(
      {util::path_text(install.path), "session", "export", "--session-id", session.id, "--format", "json"},
      std::nullopt, kExportLimit, std::nullopt);
  // An empty result covers a failed run, unusable output and a conversation without user or
  // assistant text alike; extract_goose treats them the same.
  if (!run || run->code != 0) return {};
  auto output = util::parse_json_output(run->out);
  const json* elements = output ? member(*output, "messages") : nullptr;
  if (elements == nullptr || !elements->is_array()) return {};
  std::vector<HandoffMessage> messages;
  for (const json& element : *elements) {
    const std::string* role = string_member(element, "role");
    if (role == nullptr || (*role != "user" && *role != "assistant")) continue;
    const json* content = member(element, "content");
    // Copied into a string within this statement, because the trimmed view refers to a temporary
    // that is gone at its end.
    std::string text(util::trim_unicode(content != nullptr ? shared::content_text(*content) : std::string()));
    if (text.empty()) continue;
    messages.push_back({*role == "user" ? Role::User : Role::Assistant, util::truncate(text, kMessageCap)});
  }
  return messages;
}

}  // namespace

Result<void> inventory(const model::AgentInstall& install, const fs::path& workspace,
                       std::vector<model::SessionRef>& sessions) {
  util::CommandOutput run = TRY(run_list(install, workspace, "100000"));
  if (run.code != 0) return fail("Goose could not list persisted sessions");
  auto listing = util::parse_json_output(run.out);
  if (!listing) return fail("invalid Goose session inventory");
  const json* items = items_of(*listing);
  if (items == nullptr) return fail("missing Goose session inventory");
  // As many items as asked for means Goose had more to give.
  if (items->size() >= kInventoryLimit) return fail("Goose session inventory was truncated");
  adapters::inventory::WorkspaceMatcher matcher(workspace);
  for (const json& item : *items) {
    const std::string* folder = folder_of(item, kListingFolders);
    // Comes before the id check, so an item of another workspace may lack an id without failing
    // the inventory.
    if (folder == nullptr || !matcher.matches(*folder)) continue;
    const std::string* id = id_of(item);
    // Sessions appended before this point stay in the caller's vector; the reader's list drops
    // them together with its local inventory.
    if (id == nullptr) return fail("Goose session has no native ID");
    sessions.push_back(session_of_item(item, *id, install, workspace));
  }
  return {};
}

std::optional<model::SessionRef> latest_goose(const model::AgentInstall& install, const fs::path& workspace) {
  if (auto listed = newest_listed(install, workspace)) return listed;
  return newest_file(install, workspace);
}

model::HandoffDoc extract_goose(const model::AgentInstall& install, const model::SessionRef& session) {
  std::vector<HandoffMessage> messages = exported(install, session);
  // Must be read before the messages are moved into the document below; it also chooses between
  // full and metadata-only fidelity.
  bool found = !messages.empty();
  model::HandoffDoc doc = shared::recent_handoff(
      model::AgentName::Goose, session, found ? model::Fidelity::Full : model::Fidelity::MetadataOnly,
      std::move(messages));
  if (!found) doc.limitations.push_back(kExportFailed);
  return doc;
}

SessionReader reader() {
  SessionReader row;
  row.list = [](const model::AgentInstall& install, const fs::path& workspace)
      -> Result<adapters::inventory::SessionInventory> {
    // The listing comes from the executable, so no seen paths are recorded and just the sessions
    // are filled in.
    adapters::inventory::SessionInventory listed;
    TRY(inventory(install, workspace, listed.sessions));
    return listed;
  };
  row.newest = latest_goose;
  row.extract = [](const model::AgentInstall& install, const model::SessionRef& session) -> Result<model::HandoffDoc> {
    return extract_goose(install, session);
  };
  return row;
}

}  // namespace corvandel::adapters::goose
