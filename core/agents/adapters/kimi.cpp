/*
 * Lists a workspace's sessions from the store under a root folder and rebuilds a session's
 * conversation from its log. Listing first loads the index and the workspace's group folders, then
 * walks every group: a session in one of those groups belongs by its location, one elsewhere must
 * name the workspace in its metadata, its index entry or its log. Extraction goes by the log's
 * file name: "wire.jsonl" is replayed as events through Turns, any other name is read as one
 * message per line. The functions that take a whole text share these line handlers.
 */
#include "core/agents/adapters/kimi.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include "core/base/util/crypto_library.h"

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::kimi {

namespace {

namespace fs = std::filesystem;
using model::HandoffMessage;
using model::Role;
using model::SessionRef;
using nlohmann::json;
using records::member;
using records::string_member;
using TimePoint = std::chrono::system_clock::time_point;

// Bounds what listing reads of a log when no other source names the session's folder.
constexpr size_t kWorkFolderScan = 256 * 1024;
// Applies to each message by itself, and again whenever assistant parts are merged into one.
constexpr size_t kMessageCap = 6000;
// The index grows by a line per session; kimi.json by an entry per work
// folder; a session's metadata is one small record.
constexpr size_t kIndexLimit = util::kStoreFileLimit;
constexpr size_t kWorkFoldersLimit = util::kStoreFileLimit;
constexpr size_t kMetadataLimit = util::kSmallFileLimit;

// Asks only whether the path exists; whether it can be opened shows when it is read. Links are
// followed, so a dangling link counts as absent.
bool readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Follows links too, but a folder that bears a log's name does not pass.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

Error fs_error(const std::error_code& ec, const fs::path& path) {
  return Error::os(ec.value()).context("reading " + util::path_text(path));
}

// The whole file, which must be a regular file of at most `limit` bytes
// and valid UTF-8.
Result<std::string> read_text(const fs::path& path, size_t limit) {
  util::FileBytes read = TRY(util::read_existing(path, limit));
  if (!util::is_valid_utf8(read.bytes)) {
    return fail("reading " + util::path_text(path) + ": stream did not contain valid UTF-8");
  }
  return std::move(read.bytes);
}

// A path as its components, so that "a//b/" and "a/b" are one key.
fs::path component_key(const fs::path& path) {
  fs::path key;
  bool first = true;
  for (const fs::path& part : path) {
    // An empty component comes from a trailing slash. "/a/./b/" becomes "/a/b", but a leading "."
    // stays and ".." is not resolved, so this is a matter of spelling and touches no file.
    if (part.empty() || (!first && part == ".")) continue;
    key /= part;
    first = false;
  }
  return key;
}

// Lowercase hex, two digits a byte, high half first: 0xAF gives "af". The result is compared with
// folder names as they stand on disk, so the case matters.
std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const util::CryptoFunctions& crypto = util::required_crypto_library();
  crypto.digest(text.data(), text.size(), digest, &size, crypto.evp_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// A file whose time cannot be read counts as modified at the epoch, so that a later time stated in
// the metadata wins over it.
TimePoint mtime_or_epoch(const fs::path& path) { return util::file_mtime(path).value_or(TimePoint()); }

// What the index says of one session folder; the folder itself, as component_key spells it, is the
// map's key.
struct IndexEntry {
  std::string session_id;
  std::string work_dir;
};

// A missing index is an empty map, and a line that does not parse or lacks one of the three
// strings is skipped. An index that exists but cannot be read as text fails the whole listing.
Result<std::map<fs::path, IndexEntry>> read_index(const fs::path& root, const fs::path& sessions) {
  std::map<fs::path, IndexEntry> index;
  fs::path file = root / "session_index.jsonl";
  if (!readable(file)) return index;
  std::string text = TRY(read_text(file, kIndexLimit));
  for_each_text_line(text, [&](std::string_view line) {
    auto record = records::parse_line(line);
    if (!record) return;
    const std::string* id = string_member(*record, "sessionId");
    const std::string* dir = string_member(*record, "sessionDir");
    const std::string* work_dir = string_member(*record, "workDir");
    if (id == nullptr || dir == nullptr || work_dir == nullptr) return;
    fs::path session_dir(*dir);
    // An entry is of use only for a folder the walk can reach below "sessions", and a relative
    // text has no known base to start from.
    if (!session_dir.is_absolute() || !util::is_path_inside(session_dir, sessions)) return;
    // The lookup in list_session_folder must build its key the same way. When a folder occurs
    // twice, the later line replaces the earlier.
    index[component_key(session_dir)] = IndexEntry{*id, *work_dir};
  });
  return index;
}

// The group folders of the workspace's entries in kimi.json.
Result<std::set<fs::path>> workspace_groups(const fs::path& root, const fs::path& sessions, const fs::path& workspace) {
  std::set<fs::path> groups;
  fs::path file = root / "kimi.json";
  if (!readable(file)) return groups;
  std::string text = TRY(read_text(file, kWorkFoldersLimit));
  // This file is one document, so unlike a bad index line a syntax error here cannot be skipped
  // and fails the listing.
  json parsed = TRY_CONTEXT(util::parse_strict(text), "parsing " + util::path_text(file));
  const json* work_dirs = member(parsed, "work_dirs");
  if (work_dirs == nullptr || !work_dirs->is_array()) return groups;
  for (const json& entry : *work_dirs) {
    const std::string* path = string_member(entry, "path");
    if (path == nullptr) continue;
    const std::string* kaos = string_member(entry, "kaos");
    // An entry without "kaos" counts as local.
    if (kaos != nullptr && *kaos != "local") continue;
    // The hash is taken over the path text as recorded, not over the workspace's own spelling.
    // "/w/p" and "/w/p/" hash differently, so each recorded spelling of the workspace adds a group
    // of its own.
    if (util::same_path(fs::path(*path), workspace)) groups.insert(sessions / md5_hex(*path));
  }
  return groups;
}

// The first file that can be read and parsed is used alone; the files are not merged. One that is
// missing, over the limit or malformed gives way to the next, and when all three fail the result
// is a JSON null, not an error.
json read_metadata(const fs::path& folder) {
  for (const char* name : {"state.json", "session-meta/state.json", "metadata.json"}) {
    auto text = read_text(folder / name, kMetadataLimit);
    if (!text) continue;
    auto parsed = util::parse_strict(*text);
    if (parsed) return std::move(*parsed);
  }
  return nullptr;
}

const json* custom_member(const json& metadata, const char* key) {
  const json* custom = member(metadata, "custom");
  return custom != nullptr ? member(*custom, key) : nullptr;
}

// The first "config.update" record with a "cwd" wins, even if a later one names another folder. A
// record cut off by the scan limit does not parse and is skipped.
std::optional<std::string> work_folder_in_log(const fs::path& native) {
  auto prefix = util::read_prefix(native, kWorkFolderScan);
  if (!prefix) return std::nullopt;
  std::optional<std::string> found;
  for_each_text_line(*prefix, [&](std::string_view line) {
    if (found) return;
    auto record = records::parse_line(line);
    if (!record) return;
    const std::string* type = string_member(*record, "type");
    const std::string* cwd = string_member(*record, "cwd");
    if (type != nullptr && *type == "config.update" && cwd != nullptr) found = *cwd;
  });
  return found;
}

// The sources in order of precedence; the log comes last because it costs another file read. The
// first text present ends the search whatever it says: an index entry for another folder keeps the
// log from being asked.
std::optional<std::string> work_folder(const json& metadata, const IndexEntry* indexed, const fs::path& native) {
  if (const std::string* cwd = string_member(metadata, "cwd")) return *cwd;
  if (const std::string* dir = string_member(metadata, "workDir")) return *dir;
  const json* custom_cwd = custom_member(metadata, "cwd");
  if (custom_cwd != nullptr && custom_cwd->is_string()) return custom_cwd->get<std::string>();
  if (indexed != nullptr) return indexed->work_dir;
  return work_folder_in_log(native);
}

std::optional<std::string> session_title(const json& metadata) {
  // A "custom_title" settles the title even when it is empty: with "" here and "Fix build" in
  // "title", the session has no title.
  if (const std::string* custom = string_member(metadata, "custom_title")) {
    if (custom->empty()) return std::nullopt;
    return *custom;
  }
  const std::string* title = string_member(metadata, "title");
  if (title != nullptr && !title->empty()) return *title;
  return std::nullopt;
}

// Borrows the locals of inventory(), so it must not outlive that call. Both listing functions
// append to the same `out`.
struct Listing {
  const fs::path& workspace;
  const std::map<fs::path, IndexEntry>& index;
  inventory::SessionInventory& out;
};

void list_session_folder(const fs::path& folder, bool workspace_group, Listing& listing) {
  fs::path wire = folder / "agents/main/wire.jsonl";
  fs::path context = folder / "context.jsonl";
  // Recorded before any of the returns below, so that the logs of child sessions and of other
  // workspaces are seen too. The "wire.jsonl" directly in the folder is only recorded; it is never
  // chosen as the session's log.
  for (const fs::path& log : {wire, context, folder / "wire.jsonl"}) {
    if (readable(log)) listing.out.seen_paths.insert(log);
  }
  fs::path native;
  // With both logs present the event log is taken. The choice also fixes how extract_session will
  // read the session, since that goes by the file name.
  if (regular_file(wire)) {
    native = wire;
  } else if (regular_file(context)) {
    native = context;
  } else {
    return;
  }
  json metadata = read_metadata(folder);
  const json* kind = custom_member(metadata, "child_session_kind");
  // A child session is not listed, though its logs stay among the seen paths.
  if (kind != nullptr && kind->is_string() && kind->get<std::string>() == "child") return;

  auto indexed_it = listing.index.find(component_key(folder));
  const IndexEntry* indexed = indexed_it != listing.index.end() ? &indexed_it->second : nullptr;
  // In one of the workspace's groups the location is proof enough, which saves the folder lookup
  // and a possible scan of the log. Elsewhere a session with no known folder is left out.
  if (!workspace_group) {
    auto folder_text = work_folder(metadata, indexed, native);
    if (!folder_text || !util::same_path(fs::path(*folder_text), listing.workspace)) return;
  }
  std::string id = util::lossy_utf8(folder.filename().string());
  // The folder's name is the session id. An index entry that gives this folder another id
  // contradicts it, and the session is left out.
  if (indexed != nullptr && indexed->session_id != id) return;

  TimePoint modified = mtime_or_epoch(native);
  const json* updated = member(metadata, "updatedAt");
  std::optional<TimePoint> stated = updated != nullptr ? shared::json_time(*updated) : std::nullopt;
  // The later of the two times counts: stated 10:00 and log written 10:05 gives 10:05. Without a
  // usable "updatedAt" the log's time stands alone.
  SessionRef session = shared::session(id, listing.workspace, std::max(stated.value_or(modified), modified), native);
  session.title = session_title(metadata);
  listing.out.sessions.push_back(std::move(session));
}

// Walks one group folder. An entry that cannot be examined fails the listing instead of leaving a
// silent gap.
Result<void> list_group(const fs::path& group, bool workspace_group, Listing& listing) {
  std::error_code ec;
  fs::directory_iterator it(group, ec);
  if (ec) return fail(fs_error(ec, group));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The status of the entry itself, so a link is neither a regular file nor a folder here and is
    // passed over.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(fs_error(ec, it->path()));
    const fs::path& path = it->path();
    if (fs::is_regular_file(status) && path.extension() == ".jsonl") {
      listing.out.seen_paths.insert(path);
      // A single file has no metadata to ask, so only its group ties it to the workspace; in any
      // other group it is merely seen.
      if (workspace_group) {
        listing.out.sessions.push_back(
            shared::session(inventory::file_stem_id(path), listing.workspace, mtime_or_epoch(path), path));
      }
    } else if (fs::is_directory(status)) {
      list_session_folder(path, workspace_group, listing);
    }
  }
  // A failed increment leaves the end iterator, which ends the loop just as a complete walk does;
  // only `ec` tells the two apart.
  if (ec) return fail(fs_error(ec, group));
  return {};
}

std::optional<HandoffMessage> user_text(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return HandoffMessage{Role::User, util::truncate(trimmed, kMessageCap)};
}

// Whether a user message of the event log opens a turn, by its origin.
enum class Origin { Counts, Ignored, EmptyTurn };

// A message without an origin, or of a kind not named here, counts as the user's own. A
// "plugin_command" with trigger "user-slash" counts as well, while one with another trigger is
// ignored.
Origin origin_of(const json& message) {
  const json* origin = member(message, "origin");
  const std::string* kind = origin != nullptr ? string_member(*origin, "kind") : nullptr;
  if (kind == nullptr) return Origin::Counts;
  if (*kind == "retry" || *kind == "injection" || *kind == "compaction_summary") return Origin::Ignored;
  if (*kind == "plugin_command" || *kind == "skill_activation") {
    const std::string* trigger = string_member(*origin, "trigger");
    return trigger != nullptr && *trigger == "user-slash" ? Origin::Counts : Origin::Ignored;
  }
  if (*kind == "system_trigger") {
    const std::string* name = string_member(*origin, "name");
    bool opens = name != nullptr && (*name == "subagent" || *name == "goal_continuation");
    return opens ? Origin::EmptyTurn : Origin::Ignored;
  }
  return Origin::Counts;
}

// The event log's turns as they are built, undone and extended.
class Turns {
 public:
  void user(const json& message) {
    switch (origin_of(message)) {
      case Origin::Ignored: return;
      case Origin::EmptyTurn:
        // The turn holds no user text, but the assistant text that follows gathers in it, and an
        // undo counts it like any other turn.
        turns_.emplace_back();
        step_.reset();
        return;
      case Origin::Counts: break;
    }
    const json* content = member(message, "content");
    // Opened even when the text turns out blank: undo counts turns, not messages, so a missing
    // turn would make it remove too much.
    turns_.emplace_back();
    if (auto text = user_text(content_text(content != nullptr ? *content : json()))) turns_.back().push_back(*text);
    step_.reset();
  }

  void step_begin() { step_.reset(); }

  void assistant_part(std::string_view text, std::optional<std::string> step) {
    // Assistant text may come before any user message, or after an undo has removed every turn.
    if (turns_.empty()) turns_.emplace_back();
    std::vector<HandoffMessage>& turn = turns_.back();
    // Parts "a" and "b" of one step become "a\nb". A "step.begin" between them clears step_ and
    // keeps them two messages, and a part without a step id is never merged.
    bool merge = !turn.empty() && turn.back().role == Role::Assistant && step_ && step && *step_ == *step;
    if (merge) {
      // Cut again after joining, since two parts within the cap can exceed it together.
      turn.back().text = util::truncate(turn.back().text + "\n" + std::string(text), kMessageCap);
    } else {
      turn.push_back({Role::Assistant, util::truncate(text, kMessageCap)});
    }
    step_ = std::move(step);
  }

  void undo(std::uint64_t count) {
    // Compared in 64 bits before narrowing, and limited to the turns there are: an undo of 5 with
    // 3 turns leaves none.
    size_t removed = static_cast<size_t>(std::min<std::uint64_t>(count, turns_.size()));
    turns_.resize(turns_.size() - removed);
    // The turn now last may end in assistant text, and a later part must not be merged into it.
    step_.reset();
  }

  // Moves the texts out, so it can be called only on a Turns that is given up. Turns without
  // messages leave no trace in the result.
  std::vector<HandoffMessage> messages() && {
    std::vector<HandoffMessage> all;
    for (auto& turn : turns_) std::move(turn.begin(), turn.end(), std::back_inserter(all));
    return all;
  }

 private:
  std::vector<std::vector<HandoffMessage>> turns_;
  std::optional<std::string> step_;
};

void loop_event(const json& record, Turns& turns) {
  const json* event = member(record, "event");
  const std::string* type = event != nullptr ? string_member(*event, "type") : nullptr;
  if (type == nullptr) return;
  if (*type == "step.begin") {
    turns.step_begin();
    return;
  }
  if (*type != "content.part") return;
  const json* part = member(*event, "part");
  const std::string* part_type = part != nullptr ? string_member(*part, "type") : nullptr;
  const std::string* text = part != nullptr ? string_member(*part, "text") : nullptr;
  if (part_type == nullptr || *part_type != "text" || text == nullptr) return;
  std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return;
  // Without a step id the part is still kept, as a message of its own.
  const std::string* step = string_member(*event, "stepUuid");
  turns.assistant_part(trimmed, step != nullptr ? std::optional<std::string>(*step) : std::nullopt);
}

// A message log line's message: a user or assistant line with text.
std::optional<HandoffMessage> legacy_message(std::string_view line) {
  auto record = records::parse_line(line);
  if (!record) return std::nullopt;
  const std::string* role = string_member(*record, "role");
  if (role == nullptr || (*role != "user" && *role != "assistant")) return std::nullopt;
  const json* content = member(*record, "content");
  std::string joined = content_text(content != nullptr ? *content : json());
  std::string_view trimmed = util::trim_unicode(joined);
  // Content without any "text" element joins to an empty string, so such a line ends here as well.
  if (trimmed.empty()) return std::nullopt;
  return HandoffMessage{*role == "user" ? Role::User : Role::Assistant, util::truncate(trimmed, kMessageCap)};
}

// What one event log line does to the turns.
void event_line(std::string_view line, Turns& turns) {
  auto record = records::parse_line(line);
  if (!record) return;
  const std::string* type = string_member(*record, "type");
  if (type == nullptr) return;
  if (*type == "context.append_message") {
    const json* message = member(*record, "message");
    const std::string* role = message != nullptr ? string_member(*message, "role") : nullptr;
    // Other roles are passed over; the assistant's text is taken from the loop events instead.
    if (role != nullptr && *role == "user") turns.user(*message);
  } else if (*type == "context.append_loop_event") {
    loop_event(*record, turns);
  } else if (*type == "context.undo") {
    const json* count = member(*record, "count");
    // A missing, negative or fractional count undoes nothing.
    if (count != nullptr && count->is_number_unsigned()) turns.undo(count->get<std::uint64_t>());
  }
}

// The log read line by line: a message log keeps its last messages only;
// an event log its turns, since an undo may reach back to any of them.
Result<model::HandoffDoc> extract_session(const SessionRef& session) {
  const std::string context = "could not read Kimi session " + util::path_text(session.native_path);
  auto fd = TRY_CONTEXT(util::open_regular(session.native_path), context);
  shared::RecentMessages messages;
  if (session.native_path.filename() == "wire.jsonl") {
    Turns turns;
    TRY_CONTEXT(for_each_strict_line(fd.get(), [&](std::string_view line) { event_line(line, turns); }), context);
    // Pushed only after the whole log is replayed, so that undone turns take no place among the
    // recent messages.
    for (HandoffMessage& message : std::move(turns).messages()) messages.push(std::move(message));
  } else {
    auto read = for_each_strict_line(fd.get(), [&](std::string_view line) {
      if (auto message = legacy_message(line)) messages.push(std::move(*message));
    });
    TRY_CONTEXT(std::move(read), context);
  }
  // A log that was read but held no message still gives a document, marked as metadata only.
  auto fidelity = messages.seen() == 0 ? model::Fidelity::MetadataOnly : model::Fidelity::Full;
  return shared::recent_handoff(model::AgentName::Kimi, session, fidelity, std::move(messages).take());
}

}  // namespace

std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const json& element : content) {
    const std::string* type = string_member(element, "type");
    const std::string* text = string_member(element, "text");
    if (type != nullptr && *type == "text" && text != nullptr) out += *text;
  }
  return out;
}

// Keeps every message of the text, whereas extract_session passes the same lines through
// RecentMessages.
std::vector<HandoffMessage> legacy_messages(std::string_view text) {
  std::vector<HandoffMessage> messages;
  for_each_text_line(text, [&](std::string_view line) {
    if (auto message = legacy_message(line)) messages.push_back(std::move(*message));
  });
  return messages;
}

std::vector<HandoffMessage> modern_messages(std::string_view text) {
  Turns turns;
  for_each_text_line(text, [&](std::string_view line) { event_line(line, turns); });
  return std::move(turns).messages();
}

Result<inventory::SessionInventory> inventory(const fs::path& root, const fs::path& workspace) {
  inventory::SessionInventory out;
  fs::path sessions = root / "sessions";
  // Returns before the index and kimi.json are read, so without a "sessions" folder their state
  // does not matter.
  if (!readable(sessions)) return out;
  std::map<fs::path, IndexEntry> index = TRY(read_index(root, sessions));
  std::set<fs::path> groups = TRY(workspace_groups(root, sessions, workspace));
  Listing listing{workspace, index, out};

  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) return fail(fs_error(ec, sessions));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(fs_error(ec, it->path()));
    if (!fs::is_directory(status)) continue;
    // The iterator's paths are `sessions` joined with the entry's name, the same form
    // workspace_groups builds, so the set finds them by plain comparison.
    TRY(list_group(it->path(), groups.contains(it->path()), listing));
  }
  if (ec) return fail(fs_error(ec, sessions));
  shared::order_sessions(out.sessions);
  return out;
}

Result<model::HandoffDoc> extract(const model::AgentInstall&, const SessionRef& session) {
  return extract_session(session);
}

SessionReader reader() {
  SessionReader row;
  row.list = [](const model::AgentInstall& install, const fs::path& workspace) {
    return kimi::inventory(install.config_dir, workspace);
  };
  // inventory() has already put the sessions in order itself.
  row.shared_order = false;
  row.extract = extract;
  return row;
}

}  // namespace corvandel::adapters::kimi
