// The statements this program runs on the conversation tables. Each runs on
// its own; the guards inside them make a turn's ownership exclusive.
#include <sys/stat.h>

#include <utility>

#include "core/base/util/paths.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::conversations {
namespace {

namespace fs = std::filesystem;

// SQLite's own words are not there for a query without a row: these are the
// database layer's.
constexpr const char* kNoRows = "Query returned no rows";

// Binds the given text to ?1, so the SQL passed in must keep that parameter for its main key, and
// callers number their own binds from 2. The key need not be a conversation id:
// pending_conversations passes the owner.
Result<util::Statement> prepared(workflows::WorkflowStore& store, std::string_view sql, std::string_view id) {
  util::Statement stmt = TRY(store.connection().prepare(sql));
  TRY(stmt.bind_text(1, id));
  return stmt;
}

// The record and the summary must be neighbouring parameters in the SQL: an index of 5 fills ?5
// and ?6.
Result<void> bind_encoded(util::Statement& stmt, int record_index, const Encoded& encoded) {
  TRY(stmt.bind_text(record_index, encoded.record));
  return stmt.bind_text(record_index + 1, encoded.summary);
}

// Refuses a link in place of the folder; an I/O error as it is.
Result<void> not_a_link(const fs::path& path) {
  struct stat st;
  // lstat looks at the link itself. stat would follow it and report the target, and the check
  // below could not see a link.
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail("Conversation worktree was replaced by a symbolic link");
  return {};
}

}  // namespace

Result<Encoded> encoded(const Conversation& conversation) {
  Encoded out;
  out.record = write_conversation(conversation);
  // The limit applies to the finished JSON in bytes, so escaping and key names count as well as
  // the text.
  if (out.record.size() > kRecordLimit) {
    return fail("Conversation reached its 2 MiB history limit; start a new conversation");
  }
  // The summary is a full conversation with its bulky parts emptied, not left out, so it has the
  // same keys and read_conversation accepts it too.
  Conversation summary = conversation;
  summary.items.clear();
  summary.pending.clear();
  summary.changes.clear();
  out.summary = write_conversation(summary);
  return out;
}

Result<Conversation> worker_conversation(workflows::WorkflowStore& store, std::string_view id) {
  auto stmt = TRY(prepared(store, "SELECT record FROM conversations WHERE id=?1", id));
  // A missing row is an error here, not an empty result.
  if (TRY(stmt.step()) != util::StepResult::Row) return fail(kNoRows);
  return read_conversation(stmt.column_text(0));
}

Result<void> record_conversation(workflows::WorkflowStore& store, Conversation& conversation) {
  // Set before encoding so that the JSON and the updated_at column carry the same time. The
  // caller's object keeps the new time even if the write fails.
  conversation.updated_at = util::now_unix_ms();
  const Encoded encoded_record = TRY(encoded(conversation));
  auto stmt = TRY(prepared(
      store, "UPDATE conversations SET status=?3,updated_at=?4,record=?5,summary=?6 WHERE id=?1 AND turn=?2",
      conversation.id));
  TRY(stmt.bind_int64(2, conversation.turn));
  TRY(stmt.bind_text(3, conversation.status));
  TRY(stmt.bind_int64(4, conversation.updated_at));
  TRY(bind_encoded(stmt, 5, encoded_record));
  TRY(stmt.run());
  // The WHERE clause matches on the turn as well as the id. A worker still on turn 3 after the row
  // moved to turn 4 changes no row, and so fails here without overwriting the newer turn.
  if (store.connection().changes() != 1) return fail("Conversation turn changed while running");
  return {};
}

// Check and change happen in one UPDATE, so of two callers claiming the same turn the first moves
// it out of 'queued' and the second matches nothing. The status column is set by the SQL but the
// JSON comes from the argument, so the caller must pass a conversation whose status is already
// "starting".
Result<bool> claim_conversation(workflows::WorkflowStore& store, const Conversation& starting) {
  const Encoded encoded_record = TRY(encoded(starting));
  auto stmt = TRY(prepared(store,
                           "UPDATE conversations SET status='starting',record=?3,summary=?4 WHERE id=?1 AND turn=?2 "
                           "AND status='queued' AND cancelled=0",
                           starting.id));
  TRY(stmt.bind_int64(2, starting.turn));
  TRY(bind_encoded(stmt, 3, encoded_record));
  TRY(stmt.run());
  // False means that the turn was taken, cancelled or replaced; database errors come back as
  // failures.
  return store.connection().changes() == 1;
}

Result<std::optional<Answer>> conversation_answer(workflows::WorkflowStore& store, std::string_view id,
                                                  std::int64_t turn, std::string_view request_id) {
  auto stmt = TRY(prepared(
      store, "SELECT answer FROM conversation_answers WHERE conversation_id=?1 AND turn=?2 AND request_id=?3", id));
  TRY(stmt.bind_int64(2, turn));
  TRY(stmt.bind_text(3, request_id));
  // No row means no answer has been stored, which a caller can tell from a stored answer that
  // fails to parse.
  if (TRY(stmt.step()) != util::StepResult::Row) return std::optional<Answer>();
  return std::optional<Answer>(TRY(read_answer(stmt.column_text(0))));
}

Result<bool> conversation_cancelled(workflows::WorkflowStore& store, std::string_view id, std::int64_t turn) {
  // A row that has moved to another turn counts as cancelled too: asked about turn 2 while the row
  // holds turn 3, this gives true and the old worker stops.
  auto stmt = TRY(prepared(store, "SELECT cancelled<>0 OR turn<>?2 FROM conversations WHERE id=?1", id));
  TRY(stmt.bind_int64(2, turn));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail(kNoRows);
  return stmt.column_int64(0) != 0;
}

Result<std::vector<QueuedTurn>> pending_conversations(workflows::WorkflowStore& store, std::string_view owner) {
  // The turn that has waited longest since its last update comes first, and rowid settles equal
  // times.
  auto stmt = TRY(prepared(
      store, "SELECT id,turn FROM conversations WHERE owner=?1 AND status='queued' ORDER BY updated_at,rowid", owner));
  std::vector<QueuedTurn> turns;
  while (TRY(stmt.step()) == util::StepResult::Row) turns.push_back({stmt.column_text(0), stmt.column_int64(1)});
  return turns;
}

Result<void> recover_conversations(workflows::WorkflowStore& store) {
  auto stmt = TRY(store.connection().prepare(
      "SELECT id,turn FROM conversations WHERE status IN ('queued','starting','running','waiting')"));
  // The rows are collected before any is changed, because interrupt_conversation updates the
  // status that this query filters on, and changing rows under an open SELECT can affect what it
  // still returns.
  std::vector<QueuedTurn> unfinished;
  while (TRY(stmt.step()) == util::StepResult::Row) {
    unfinished.push_back({stmt.column_text(0), stmt.column_int64(1)});
  }
  for (const QueuedTurn& row : unfinished) {
    TRY(interrupt_conversation(store, row.id, row.turn, kRestartedMessage));
  }
  return {};
}

Result<void> interrupt_conversation(workflows::WorkflowStore& store, std::string_view id, std::int64_t turn,
                                    std::string_view message) {
  Conversation conversation = TRY(worker_conversation(store, id));
  // A turn that has moved on or already ended is left alone and reported as success, so a repeated
  // call does nothing.
  if (conversation.turn != turn || !Conversation::active(conversation.status)) return {};
  const bool cancelled = TRY(conversation_cancelled(store, id, turn));
  // A cancellation already flagged on the row wins over the interruption as the final status.
  conversation.status = cancelled ? "cancelled" : "interrupted";
  conversation.pending.clear();
  conversation.error = std::string(message);
  // The turn check in record_conversation covers a turn that changes between the read above and
  // this write.
  return record_conversation(store, conversation);
}

Result<fs::path> worktree_path(const fs::path& store_directory, std::string_view id) {
  // The id becomes a folder name, so it must be a UUID; text such as "../x" would lead out of the
  // worktrees folder.
  if (!util::Uuid::parse(id)) return fail("Invalid conversation ID");
  const fs::path root = TRY(util::canonical(store_directory));
  return root / kWorktreesFolder / std::string(id);
}

Result<fs::path> retained_worktree(const fs::path& store_directory, const Conversation& conversation) {
  const fs::path root = TRY(workflow_storage::artifact_root(store_directory, "conversation", conversation.id));
  const fs::path expected = TRY(worktree_path(root, conversation.id));
  if (!expected.has_parent_path()) return fail("Missing worktree parent");
  // The parent is checked as well, since lstat on the last part follows links in the parts before
  // it.
  TRY(not_a_link(expected.parent_path()));
  TRY(not_a_link(expected));
  // The root inside the expected path is already canonical, so a difference means that something
  // below it resolves elsewhere.
  if (TRY(util::canonical(expected)) != expected) return fail("Conversation worktree location changed");
  // An empty optional compares unequal to any string, so a conversation without a recorded
  // worktree fails here too.
  if (conversation.worktree != expected.string()) return fail("Conversation worktree location changed");
  std::error_code ec;
  // With the error code overload a failed lookup gives false and does not throw.
  if (!fs::is_directory(expected, ec)) return fail("Conversation worktree is unavailable");
  return expected;
}

}  // namespace corvandel::conversations
