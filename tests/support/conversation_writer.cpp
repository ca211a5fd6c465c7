/*
 * Writes and reads conversation rows with its own SQL on the workflow store's connection. A record
 * is stored as full JSON and again as a lighter summary, while its turn, status and update time
 * also have columns, so the writing methods must keep these copies in step. queue() inserts a row,
 * queue_follow_up() and overwrite() replace its record, and wait_for() reads the record again and
 * again until a condition holds. Failed database results become exceptions through check().
 */
#include "tests/support/conversation_writer.h"

#include <chrono>
#include <stdexcept>

#include "core/base/util/sqlite.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Unwraps a result or throws its full message, so a failed prepare, bind or step ends the calling
// method at once. The overload below does the same for results without a value.
template <class T>
T check(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
  return std::move(*result);
}

void check(Result<void> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Task and revision get new ids on each call, so two queued conversations do not share a task even
// when built from the same values. The skills pass through text because they arrive as the
// key-sorting json type and the record uses the ordered one.
ojson revision_of(const QueuedConversation& c) {
  ojson config = {{"name", c.task_name},    {"agent", c.agent},
                  {"instructions", c.instructions}, {"files", ojson::array()},
                  {"skills", ojson::parse(c.skills.dump())}};
  return {{"taskId", util::new_uuid_v4()},
          {"revisionId", util::new_uuid_v4()},
          {"version", 1},
          {"createdAt", now_ms()},
          {"config", config}};
}

// The record in its written order; the summary without items, pending
// requests and change text.
ojson ordered_record(const nlohmann::json& record) {
  // nlohmann::json sorts keys by name, so a record that was parsed and changed needs this list to
  // get its written order back. It also fixes the set of keys: one that is not listed is dropped,
  // and a listed one the record lacks is written as null. A new record field therefore has to be
  // added here as well as in queue().
  static const char* kOrder[] = {"id",        "workspace", "revision", "request",  "turn",   "threadId",
                                 "providerTurnId", "status", "createdAt", "updatedAt", "worktree", "branch",
                                 "baseHead",  "items",     "pending",  "error",    "changes"};
  ojson out = ojson::object();
  for (const char* key : kOrder) {
    out[key] = record.contains(key) ? ojson::parse(record[key].dump()) : ojson(nullptr);
  }
  return out;
}

// The heavy fields are emptied, not removed, so a summary has the same keys in the same order as
// its record.
std::string summary_text(const nlohmann::json& record) {
  ojson summary = ordered_record(record);
  summary["items"] = ojson::array();
  summary["pending"] = ojson::array();
  summary["changes"] = "";
  return summary.dump();
}

}  // namespace

// Defined here so that the header can do with a forward declaration and tests that include it need
// not pull in the workflow store.
struct ConversationWriter::Store {
  workflows::WorkflowStore store;
  util::Database& db() { return store.connection(); }
};

// The store is opened from the member, not the parameter, which has been moved from by then. This
// relies on store_directory_ being declared before store_ in the class.
ConversationWriter::ConversationWriter(fs::path store_directory)
    : store_directory_(std::move(store_directory)),
      store_(std::make_unique<Store>(Store{check(workflows::WorkflowStore::open(store_directory_))})) {}

// Defaulted here rather than in the header because the unique_ptr can delete a Store only where
// the type is complete.
ConversationWriter::~ConversationWriter() = default;

std::string ConversationWriter::queue(const QueuedConversation& c) {
  const std::string id = util::new_uuid_v4();
  // One clock reading serves createdAt, updatedAt and the updated_at column, so the three agree
  // exactly.
  const std::int64_t now = now_ms();
  ojson record = {{"id", id},
                  {"workspace", c.workspace},
                  {"revision", revision_of(c)},
                  {"request", c.request},
                  {"turn", 1},
                  {"threadId", nullptr},
                  {"providerTurnId", nullptr},
                  {"status", "queued"},
                  {"createdAt", now},
                  {"updatedAt", now},
                  {"worktree", nullptr},
                  {"branch", nullptr},
                  {"baseHead", nullptr},
                  {"items", ojson::array()},
                  {"pending", ojson::array()},
                  {"error", nullptr},
                  {"changes", ""}};
  // The turn 1 and the status 'queued' are literals in the SQL and repeat the record's values
  // above; change them together.
  auto stmt = check(store_->db().prepare(
      "INSERT INTO conversations (id,workspace,turn,owner,status,cancelled,updated_at,record,summary) "
      "VALUES (?1,?2,1,?3,'queued',?4,?5,?6,?7)"));
  check(stmt.bind_text(1, id));
  check(stmt.bind_text(2, c.workspace));
  check(stmt.bind_text(3, c.owner));
  check(stmt.bind_int64(4, c.cancelled ? 1 : 0));
  check(stmt.bind_int64(5, now));
  check(stmt.bind_text(6, record.dump()));
  check(stmt.bind_text(7, summary_text(nlohmann::json::parse(record.dump()))));
  check(stmt.run());
  return id;
}

std::int64_t ConversationWriter::queue_follow_up(const std::string& id, const std::string& request,
                                                 bool keep_provider_turn) {
  // Starts from the stored record, so what is not set below, such as the thread id, worktree and
  // items, carries over into the new turn. An unknown id throws here, before anything is written.
  json next = record(id);
  const std::int64_t turn = next["turn"].get<std::int64_t>() + 1;
  next["turn"] = turn;
  next["request"] = request;
  next["status"] = "queued";
  next["pending"] = json::array();
  next["error"] = nullptr;
  if (!keep_provider_turn) next["providerTurnId"] = nullptr;
  next["updatedAt"] = now_ms();
  // The cancelled flag lives only in its column, so a cancelled earlier turn has to be cleared
  // here for the new one.
  auto stmt = check(store_->db().prepare(
      "UPDATE conversations SET turn=?2,status='queued',cancelled=0,updated_at=?3,record=?4,summary=?5 "
      "WHERE id=?1"));
  check(stmt.bind_text(1, id));
  check(stmt.bind_int64(2, turn));
  check(stmt.bind_int64(3, next["updatedAt"].get<std::int64_t>()));
  check(stmt.bind_text(4, ordered_record(next).dump()));
  check(stmt.bind_text(5, summary_text(next)));
  check(stmt.run());
  return turn;
}

void ConversationWriter::answer(const std::string& id, std::int64_t turn, const std::string& request_id,
                                const std::string& answer) {
  auto stmt = check(store_->db().prepare(
      "INSERT INTO conversation_answers (conversation_id,turn,request_id,answer) VALUES (?1,?2,?3,?4)"));
  check(stmt.bind_text(1, id));
  check(stmt.bind_int64(2, turn));
  check(stmt.bind_text(3, request_id));
  check(stmt.bind_text(4, answer));
  check(stmt.run());
}

void ConversationWriter::answer(const std::string& id, std::int64_t turn, const std::string& request_id,
                                const json& answer) {
  // The parameter hides the method of the same name, hence this->. The dumped string selects the
  // text overload, so a JSON string is stored with its quotes.
  this->answer(id, turn, request_id, answer.dump());
}

// Sets the column alone: the record, its status and updated_at stay as they were.
void ConversationWriter::cancel(const std::string& id) {
  auto stmt = check(store_->db().prepare("UPDATE conversations SET cancelled=1 WHERE id=?1"));
  check(stmt.bind_text(1, id));
  check(stmt.run());
}

std::string ConversationWriter::record_text(const std::string& id) {
  auto stmt = check(store_->db().prepare("SELECT record FROM conversations WHERE id=?1"));
  check(stmt.bind_text(1, id));
  if (check(stmt.step()) != util::StepResult::Row) throw std::runtime_error("no conversation " + id);
  return stmt.column_text(0);
}

ConversationWriter::json ConversationWriter::record(const std::string& id) { return json::parse(record_text(id)); }

ConversationWriter::json ConversationWriter::summary(const std::string& id) {
  auto stmt = check(store_->db().prepare("SELECT summary FROM conversations WHERE id=?1"));
  check(stmt.bind_text(1, id));
  if (check(stmt.step()) != util::StepResult::Row) throw std::runtime_error("no conversation " + id);
  return json::parse(stmt.column_text(0));
}

std::string ConversationWriter::status_column(const std::string& id) {
  auto stmt = check(store_->db().prepare("SELECT status FROM conversations WHERE id=?1"));
  check(stmt.bind_text(1, id));
  if (check(stmt.step()) != util::StepResult::Row) throw std::runtime_error("no conversation " + id);
  return stmt.column_text(0);
}

std::int64_t ConversationWriter::updated_at_column(const std::string& id) {
  auto stmt = check(store_->db().prepare("SELECT updated_at FROM conversations WHERE id=?1"));
  check(stmt.bind_text(1, id));
  if (check(stmt.step()) != util::StepResult::Row) throw std::runtime_error("no conversation " + id);
  return stmt.column_int64(0);
}

ConversationWriter::json ConversationWriter::wait_for(const std::string& id,
                                                      const std::function<bool(const json&)>& done) {
  // Holds the latest reading outside the lambda, so the caller gets the very record that satisfied
  // the condition and not a later one.
  json found;
  wait_until([&] {
    found = record(id);
    return done(found);
  });
  return found;
}

ConversationWriter::json ConversationWriter::wait_until_ended(const std::string& id) {
  return wait_for(id, [](const json& r) { return !active_status(r); });
}

// Replaces the whole record instead of merging. The given one must hold an integer "turn" and a
// text "status", since the columns are filled from them; the cancelled and updated_at columns are
// left alone.
void ConversationWriter::overwrite(const std::string& id, const json& next) {
  auto stmt = check(store_->db().prepare(
      "UPDATE conversations SET turn=?2,status=?3,record=?4,summary=?5 WHERE id=?1"));
  check(stmt.bind_text(1, id));
  check(stmt.bind_int64(2, next["turn"].get<std::int64_t>()));
  check(stmt.bind_text(3, next["status"].get<std::string>()));
  check(stmt.bind_text(4, ordered_record(next).dump()));
  check(stmt.bind_text(5, summary_text(next)));
  check(stmt.run());
}

// A record without a status counts as not active, so wait_until_ended() would return it.
bool active_status(const nlohmann::json& record) {
  const std::string status = record.value("status", "");
  return status == "queued" || status == "starting" || status == "running" || status == "waiting";
}

}  // namespace corvandel::testing
