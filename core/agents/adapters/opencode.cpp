/*
 * Lists sessions from an SQLite store and recovers a session's conversation, for OpenCode and for
 * agents with the same shape of store. Listing reads the session tables in a fixed order and keeps
 * the rows whose directory matches the workspace. Extraction tries the agent's export command,
 * then the session_message rows, then the message and part tables, going on to the next source
 * only when the one before gave no messages. The export and the session_message rows pass through
 * the same exported_message(), so a change there affects both. The source that answered decides
 * the fidelity and the limitation note.
 */
#include "core/agents/adapters/opencode.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/agents/discovery/discovery.h"
#include "core/base/util/json_output.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::opencode {

namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using records::member;
using records::string_member;

constexpr std::chrono::seconds kExportLimit{90};
constexpr size_t kMessageCap = 2000;
// The order matters: inventory() keeps the first row it meets for an id, so swapping these would
// change which table's title and time are listed.
constexpr const char* kTables[] = {"session_v2", "session"};
// Oldest first, because the messages are pushed in row order and the recent list keeps the last
// ones. The callbacks read the columns by position, type as 0 and data as 1.
constexpr const char* kMessageQuery =
    "SELECT type, data FROM session_message WHERE session_id = ?1 AND type IN ('user', 'assistant') ORDER BY seq ASC";
// Gives one row for each part, with its message's JSON repeated beside it: a message with three
// parts comes back as three rows.
constexpr const char* kPartQuery =
    "SELECT m.data, p.data FROM message m JOIN part p ON p.message_id = m.id WHERE m.session_id = ? ORDER BY "
    "m.time_created ASC";

// stat follows symbolic links, so a link to a database counts as present and a dangling one does
// not.
bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<Role> role_of(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  if (*text == "user") return Role::User;
  if (*text == "assistant") return Role::Assistant;
  return std::nullopt;
}

// The major version: the digits before the first dot of the first run of
// digits and dots.
std::optional<std::uint64_t> leading_major(std::string_view version) {
  // For "v2.10.3" start is 1 and end is 2, so the digits are "2" and the major is 2. For "2" alone
  // no end is found and the rest of the text is taken. Text without a digit, or a number too large
  // for 64 bits, gives none.
  size_t start = version.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = version.find_first_not_of("0123456789", start);
  std::string_view digits = version.substr(start, end == std::string_view::npos ? end : end - start);
  std::uint64_t major = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return major;
}

// For OpenCode 2.1.0 this gives path, "session", "export", id; for 1.9.0, or a version without a
// readable number, path, "export", id. Other agents get the short form whatever their version.
std::vector<std::string> export_argv(AgentName agent, const model::AgentInstall& install, const std::string& id) {
  std::vector<std::string> argv{util::path_text(install.path)};
  auto major = leading_major(install.version);
  // OpenCode 2 moved "export" under "session".
  if (agent == AgentName::OpenCode && major && *major >= 2) argv.emplace_back("session");
  argv.emplace_back("export");
  argv.push_back(id);
  return argv;
}

// The messages of the agent's own export; none when it cannot run, fails
// or prints no "messages" array.
std::vector<HandoffMessage> official_export(AgentName agent, const model::AgentInstall& install,
                                            const model::SessionRef& session) {
  // Each failure from here on becomes an empty list, which extract_opencode_like() takes as the
  // sign to turn to the database. An export that ran but held no usable message has the same
  // effect.
  auto run = util::run_in_inner(export_argv(agent, install, session.id), std::nullopt, kExportLimit, std::nullopt);
  if (!run || run->code != 0) return {};
  auto output = util::parse_json_output(run->out);
  if (!output) return {};
  const json* messages = member(*output, "messages");
  if (messages == nullptr || !messages->is_array()) return {};
  return exported_messages(*messages);
}

std::string reconstruction_note(AgentName agent) {
  return model::to_string(agent) +
         "'s official export was unavailable; text was reconstructed from its read-only SQLite store, so tool and "
         "non-text parts may be missing.";
}

std::string failure_note(AgentName agent) {
  return model::to_string(agent) +
         " conversation text could not be extracted from either the official export or its read-only SQLite store.";
}

// The item texts of "content" (or "parts") whose type is "text".
std::string item_texts(const json& element) {
  const json* items = member(element, "content");
  // "parts" is looked at only when there is no "content" member; the two are not merged.
  if (items == nullptr) items = member(element, "parts");
  if (items == nullptr || !items->is_array()) return "";
  std::string text;
  // A flag rather than a test for empty text, so that an empty first piece still gets its
  // separator: the pieces "" and "a" give a line feed and then "a".
  bool first = true;
  for (const json& item : *items) {
    const std::string* type = string_member(item, "type");
    const std::string* piece = string_member(item, "text");
    if (type == nullptr || *type != "text" || piece == nullptr) continue;
    if (!first) text += '\n';
    text += *piece;
    first = false;
  }
  return text;
}

std::optional<HandoffMessage> exported_message(const json& element) {
  const json* info = member(element, "info");
  // The role may sit in a nested "info" object or on the element itself, but the text is read from
  // the element in both cases.
  const json& source = info != nullptr ? *info : element;
  const std::string* role_text = string_member(source, "role");
  // "type" stands in for a missing "role". stored_messages() depends on this, as it puts the row's
  // type there; a "role" inside the stored data still wins.
  if (role_text == nullptr) role_text = string_member(source, "type");
  auto role = role_of(role_text);
  if (!role) return std::nullopt;
  const std::string* own_text = string_member(element, "text");
  std::string text = own_text != nullptr ? *own_text : item_texts(element);
  if (text.empty()) return std::nullopt;
  return HandoffMessage{*role, util::truncate(text, kMessageCap)};
}

// The last messages of the session's rows of `query` (two columns, never
// NULL), each read by `message_of`; none when the query cannot run.
template <class MessageOf>
std::optional<std::vector<HandoffMessage>> stored_rows(const fs::path& database, const std::string& id,
                                                       const char* query, MessageOf&& message_of) {
  auto db = shared::readonly_db(database);
  // None means the query could not be run, an empty vector that it ran without usable rows.
  // extract_opencode_like() treats the two differently for the parts query, so keep them apart.
  if (!db) return std::nullopt;
  auto statement = db->prepare(query);
  if (!statement || !statement->bind_text(1, id)) return std::nullopt;
  shared::RecentMessages messages;
  while (true) {
    auto step = statement->step();
    // A step error ends the loop as the end of the rows does, and the messages gathered so far are
    // kept.
    if (!step || *step == util::StepResult::Done) break;
    if (statement->column_is_null(0) || statement->column_is_null(1)) continue;
    if (auto message = message_of(*statement)) messages.push(std::move(*message));
  }
  return std::move(messages).take();
}

// Stored message rows, each object tagged with its row's type.
std::optional<std::vector<HandoffMessage>> stored_messages(const fs::path& database, const std::string& id) {
  return stored_rows(database, id, kMessageQuery, [](const util::Statement& row) -> std::optional<HandoffMessage> {
    auto data = records::parse_line(row.column_text(1));
    // The test must come before the assignment below: operator[] with a key throws on a JSON
    // array, string or number.
    if (!data || !data->is_object()) return std::nullopt;
    (*data)["type"] = row.column_text(0);
    return exported_message(*data);
  });
}

// The text parts joined to their messages.
std::optional<std::vector<HandoffMessage>> stored_parts(const fs::path& database, const std::string& id) {
  return stored_rows(database, id, kPartQuery, [](const util::Statement& row) -> std::optional<HandoffMessage> {
    auto message = records::parse_line(row.column_text(0));
    auto part = records::parse_line(row.column_text(1));
    if (!message || !part) return std::nullopt;
    auto role = role_of(string_member(*message, "role"));
    const std::string* type = string_member(*part, "type");
    const std::string* text = string_member(*part, "text");
    // Parts of other types are dropped here, so each remaining text part becomes a handoff message
    // of its own, even when several belong to one message.
    if (!role || type == nullptr || *type != "text" || text == nullptr) return std::nullopt;
    return HandoffMessage{*role, util::truncate(*text, kMessageCap)};
  });
}

// A column holding an INTEGER value.
Result<std::int64_t> integer_value(const util::Statement& row, int column) {
  // SQLite columns can hold values of any type whatever their declaration, and its integer reading
  // converts text silently ("12abc" reads as 12). Testing the stored type first turns such a
  // value, or a NULL, into an error.
  if (row.column_type(column) == util::ColumnType::Integer) return row.column_int64(column);
  return fail(Error::with_cause(util::SqliteError{SQLITE_MISMATCH}, "invalid column type at index " + std::to_string(column)));
}

}  // namespace

std::vector<HandoffMessage> exported_messages(const json& messages) {
  std::vector<HandoffMessage> out;
  if (!messages.is_array()) return out;
  for (const json& element : messages) {
    if (auto message = exported_message(element)) out.push_back(std::move(*message));
  }
  return out;
}

Result<SessionRow> read_session_row(const util::Statement& row) {
  if (row.column_is_null(0) || row.column_is_null(3)) {
    return fail(Error::with_cause(util::SqliteError{SQLITE_MISMATCH}, "invalid column type NULL"));
  }
  SessionRow out;
  out.id = row.column_text(0);
  // A NULL title is allowed and leaves the optional unset, while a NULL id or directory has
  // already failed above.
  if (!row.column_is_null(1)) out.title = row.column_text(1);
  out.time_updated = TRY(integer_value(row, 2));
  out.directory = row.column_text(3);
  return out;
}

model::SessionRef session_of_row(SessionRow row, const fs::path& workspace, const fs::path& database) {
  // The store's integers follow the shared rule: seconds up to
  // 9,999,999,999, milliseconds above, the epoch when negative.
  auto updated = shared::json_time(json(row.time_updated)).value_or(shared::TimePoint());
  model::SessionRef session = shared::session(std::move(row.id), workspace, updated, database);
  session.title = std::move(row.title);
  return session;
}

Result<void> inventory(const model::AgentInstall& install, const fs::path& workspace,
                       std::vector<model::SessionRef>& sessions) {
  fs::path database = install.config_dir / "opencode.db";
  if (!has_metadata(database)) return {};
  auto db = shared::readonly_db(database);
  if (!db) return fail("could not read OpenCode session inventory");
  adapters::inventory::WorkspaceMatcher matcher(workspace);
  for (const char* table : kTables) {
    // A store may have either table or both; a missing one is passed over, but an error while
    // looking it up is returned.
    if (!TRY(util::table_exists(*db, table))) continue;
    // Table names cannot be bound as parameters, so the name is joined into the text. It comes
    // only from kTables.
    util::Statement rows = TRY(db->prepare(std::string("SELECT id, title, time_updated, directory FROM ") + table));
    // Rows are appended as they are read, so after an error `sessions` may already hold some of
    // them. Both callers in this file pass a fresh vector and drop it on failure.
    while (TRY(rows.step()) == util::StepResult::Row) {
      SessionRow row = TRY(read_session_row(rows));
      if (!matcher.matches(row.directory)) continue;
      // A session kept in both tables is listed once, from session_v2.
      bool listed = std::any_of(sessions.begin(), sessions.end(), [&](const model::SessionRef& known) {
        // The path is compared as well because the caller's vector may already hold sessions from
        // elsewhere, and an equal id there must not hide this row.
        return known.id == row.id && known.native_path == database;
      });
      // Has to follow the search above, which reads row.id: the move gives the row's strings away.
      if (!listed) sessions.push_back(session_of_row(std::move(row), workspace, database));
    }
  }
  return {};
}

std::optional<model::SessionRef> latest_opencode(const model::AgentInstall& install, const fs::path& workspace) {
  std::vector<model::SessionRef> sessions;
  if (!inventory(install, workspace, sessions)) return std::nullopt;
  return newest_of(sessions);
}

model::HandoffDoc extract_opencode_like(AgentName agent, const model::AgentInstall& install,
                                        const model::SessionRef& session) {
  std::vector<HandoffMessage> messages = official_export(agent, install, session);
  // Full stands only when the export gave messages; every branch below lowers it and sets a note.
  Fidelity fidelity = Fidelity::Full;
  std::optional<std::string> note;
  if (messages.empty()) {
    auto stored = stored_messages(session.native_path, session.id);
    // An empty result goes on to the part tables just as a failed query does, since a store may
    // keep its text only there.
    if (stored && !stored->empty()) {
      messages = std::move(*stored);
      fidelity = Fidelity::Partial;
      note = reconstruction_note(agent);
    } else if (auto parts = stored_parts(session.native_path, session.id)) {
      messages = std::move(*parts);
      // The query ran but may have found no text parts: that is metadata only, still with the
      // reconstruction note. The failure note is for a part query that could not run.
      fidelity = messages.empty() ? Fidelity::MetadataOnly : Fidelity::Partial;
      note = reconstruction_note(agent);
    } else {
      fidelity = Fidelity::MetadataOnly;
      note = failure_note(agent);
    }
  }
  model::HandoffDoc doc = shared::recent_handoff(agent, session, fidelity, std::move(messages));
  if (note) doc.limitations.push_back(std::move(*note));
  return doc;
}

SessionReader reader() {
  SessionReader row;
  row.list = [](const model::AgentInstall& install, const fs::path& workspace) -> Result<adapters::inventory::SessionInventory> {
    adapters::inventory::SessionInventory listed;
    TRY(inventory(install, workspace, listed.sessions));
    return listed;
  };
  row.newest = latest_opencode;
  row.extract = [](const model::AgentInstall& install, const model::SessionRef& session) -> Result<model::HandoffDoc> {
    return extract_opencode_like(AgentName::OpenCode, install, session);
  };
  return row;
}

}  // namespace corvandel::adapters::opencode
