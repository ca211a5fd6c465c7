/*
 * Keeps chat messages in a SQLite table. open makes sure the table exists before it hands out a
 * ChatLog, so record and recent can rely on it. record writes one row and then backs the database
 * up; recent reads the newest rows and turns them into reading order.
 */
#include "core/dot/chat_log/chat_log.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/base/util/paths.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/base/util/words.h"

namespace corvandel::dot::chat_log {
namespace {

// This runs at each open, so both statements must do nothing when the table and index are there.
// The index serves the ordering by ts in kRecent.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS dot_chat (id TEXT PRIMARY KEY, ts INTEGER NOT NULL, role TEXT NOT NULL, "
    "project TEXT NOT NULL DEFAULT '', text TEXT NOT NULL, task_id TEXT);"
    "CREATE INDEX IF NOT EXISTS dot_chat_ts ON dot_chat(ts);";
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO dot_chat(id,ts,role,project,text,task_id) VALUES(?1,?2,?3,?4,?5,?6)";
// Newest first, so that LIMIT keeps the latest rows. Several messages can share one second; rowid
// then puts the later insert first.
constexpr std::string_view kRecent =
    "SELECT id, ts, role, project, text, task_id FROM dot_chat ORDER BY ts DESC, rowid DESC LIMIT ?1";

// The column numbers follow the SELECT list of kRecent, so change both together. A NULL task_id
// stays none and does not become an empty string.
ChatTurn read_turn(const util::Statement& row) {
  ChatTurn turn;
  turn.id = row.column_text(0);
  turn.ts = row.column_int64(1);
  turn.role = row.column_text(2);
  turn.project = row.column_text(3);
  turn.text = row.column_text(4);
  if (!row.column_is_null(5)) turn.task_id = row.column_text(5);
  return turn;
}

}  // namespace

std::string cut_text(std::string_view text) {
  return std::string(util::take_chars(util::lossy_utf8(text), kMaxTextChars));
}

ChatTurn ChatTurn::make(std::string_view role, std::string_view project, std::string_view text) {
  return ChatTurn{.id = util::new_uuid_v4(),
                  .ts = util::now_unix_secs(),
                  .role = std::string(role),
                  .project = std::string(project),
                  .text = cut_text(text),
                  .task_id = std::nullopt};
}

Result<ChatLog> ChatLog::open_default() {
  return open(TRY_CONTEXT(storage::default_database(), "could not make the dot home " + util::path_text(home())));
}

Result<ChatLog> ChatLog::open(const std::filesystem::path& path) {
  storage::OpenDatabase database =
      TRY_CONTEXT(storage::open_database(path), "could not open the chat log " + util::path_text(path));
  TRY(database.db.exec(kCreateTable));
  return ChatLog(path, std::move(database));
}

Result<void> ChatLog::record(const ChatTurn& turn) {
  auto insert = TRY(database_.db.prepare(kInsert));
  TRY(insert.bind_text(1, turn.id));
  TRY(insert.bind_int64(2, turn.ts));
  TRY(insert.bind_text(3, turn.role));
  TRY(insert.bind_text(4, turn.project));
  // Cut here as well, because a ChatTurn can be filled in without make.
  TRY(insert.bind_text(5, cut_text(turn.text)));
  if (turn.task_id) {
    TRY(insert.bind_text(6, *turn.task_id));
  } else {
    TRY(insert.bind_null(6));
  }
  TRY(insert.run());
  // A failed backup is returned as an error although the insert has already run; recording the
  // same turn again replaces its row by id.
  return storage::backup_database(path_, database_.db);
}

Result<std::vector<ChatTurn>> ChatLog::recent(std::int64_t limit) {
  auto select = TRY(database_.db.prepare(kRecent));
  TRY(select.bind_int64(1, limit));
  std::vector<ChatTurn> turns;
  while (TRY(select.step()) == util::StepResult::Row) turns.push_back(read_turn(select));
  // The query gives newest first, callers get oldest first.
  std::reverse(turns.begin(), turns.end());
  return turns;
}

}  // namespace corvandel::dot::chat_log
