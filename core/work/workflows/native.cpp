// Native sessions of task runs: the record's rules and the operations that
// bind a run to exactly one agent session.
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "core/work/workflows/native_runs.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::workflows {
namespace {

namespace fs = std::filesystem;

// Counted in bytes by id.size(): an id of 4096 bytes passes, one of 4097 fails.
constexpr std::size_t kMaxSessionIdBytes = 4096;
constexpr std::size_t kMaxDiagnosticChars = 2048;

// Components as a path comparison sees them: repeated separators, interior
// "." and a trailing separator do not count.
std::vector<std::string_view> components(const std::string& text) {
  // The views point into text, so that string must outlive the result; same_components meets this
  // because native() returns a reference to the path's own string.
  std::vector<std::string_view> out;
  std::string_view rest(text);
  if (!rest.empty() && rest.front() == '/') out.push_back("/");
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    // Only a "." with nothing before it is kept: "a/./b/" gives a and b, while "./a" gives "." and
    // a, and so differs from "a". After a root the list is no longer empty, so "/./a" gives "/"
    // and a.
    bool leading = out.empty();
    if (!part.empty() && (part != "." || leading)) out.push_back(part);
    start = end + 1;
  }
  return out;
}

// Compares text only: ".." stays a component and links are not followed, so two spellings of one
// file can compare unequal.
bool same_components(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

// The empty check must come first, because front() on an empty string is undefined. A leading '-'
// is refused, since a command line could take such an id for an option.
bool valid_session_id(const std::string& id) {
  return !id.empty() && id.size() <= kMaxSessionIdBytes && id.front() != '-' && !util::has_control_character(id);
}

// The run a resumed run continues: its revision and confirmed session.
struct ResumeSource {
  std::string revision_id;
  std::string run_id;
  std::string native_session;
};

// The inner joins and the workspace filter give no row for an unknown run, for a run of another
// workspace and for a run without a task_native_sessions row, so all three end in the same error.
Result<ResumeSource> resumable_source(util::Database& db, const std::string& workspace, std::string_view run_id) {
  auto stmt = TRY(rows::prepare(db,
                                "SELECT run.revision_id,run.id,n.native_session FROM task_runs run "
                                "JOIN task_revisions r ON r.id=run.revision_id JOIN tasks t ON t.id=r.task_id "
                                "JOIN task_native_sessions n ON n.run_id=run.id WHERE t.workspace=?1 AND run.id=?2",
                                workspace, run_id));
  if (TRY(stmt.step()) == util::StepResult::Done) {
    return fail("Selected task has no recorded native session in this project");
  }
  ResumeSource source;
  source.revision_id = TRY(rows::text(stmt, 0));
  source.run_id = TRY(rows::text(stmt, 1));
  auto native = TRY(rows::optional_text(stmt, 2));
  // attach_native_token inserts a row before any session is known, so a row whose native_session
  // is still NULL is an ordinary state and gets an error of its own.
  if (!native) return fail("Native session identity has not been confirmed; refusing latest-session fallback");
  source.native_session = std::move(*native);
  return source;
}

}  // namespace

Result<void> NativeTaskSession::validate(const fs::path& project, model::AgentName expected_agent) const {
  if (agent != expected_agent || !util::same_path(cwd, project)) {
    return fail("Native session belongs to a different provider or project");
  }
  if (!valid_session_id(id)) return fail("Invalid native session identity");
  if (!native_path.is_absolute() || !cwd.is_absolute()) return fail("Native session paths must be absolute");
  return {};
}

bool NativeTaskSession::same_session(const NativeTaskSession& other) const {
  return agent == other.agent && id == other.id && same_components(cwd, other.cwd) &&
         same_components(native_path, other.native_path);
}

// The run is looked up first, so a failure there ends the call. An empty result then means that
// the run has no binding row, or a row whose token is NULL.
Result<std::optional<std::string>> WorkflowStore::native_token(const fs::path& project, std::string_view run_id) {
  TRY(run(project, run_id));
  auto stmt = TRY(rows::prepare(db_, "SELECT binding_token FROM task_native_sessions WHERE run_id=?1", run_id));
  if (TRY(stmt.step()) == util::StepResult::Done) return std::optional<std::string>();
  return rows::optional_text(stmt, 0);
}

Result<void> WorkflowStore::attach_native_token(const fs::path& project, std::string_view run_id,
                                                std::string_view token) {
  TRY(run(project, run_id));
  TRY_CONTEXT(util::Uuid::parse(token), "Invalid provider binding token");
  // One conditional upsert: of two launches racing for a run, only the
  // first token is stored; the read-back tells each whether it won.
  TRY(rows::execute(db_,
                    "INSERT INTO task_native_sessions(run_id,binding_token) VALUES(?1,?2) "
                    "ON CONFLICT(run_id) DO UPDATE SET binding_token=excluded.binding_token "
                    "WHERE task_native_sessions.binding_token IS NULL "
                    "OR task_native_sessions.binding_token=excluded.binding_token",
                    run_id, token));
  // With token A stored and B offered, the WHERE clause matches nothing and the statement still
  // succeeds; only reading back A shows that B lost. Offering A again succeeds, so a launch may
  // repeat the call.
  auto stored = TRY(native_token(project, run_id));
  if (!stored || *stored != token) return fail("Task run already belongs to another native binding");
  return {};
}

// The UPDATE touches only a run whose session is not confirmed yet. For a confirmed run, or one
// without a binding row, it changes nothing and still reports success.
Result<void> WorkflowStore::record_binding_error(const fs::path& project, std::string_view run_id,
                                                 std::string_view diagnostic) {
  TRY(run(project, run_id));
  return rows::execute(db_,
                       "UPDATE task_native_sessions SET diagnostic=?2 WHERE run_id=?1 AND native_session IS NULL",
                       run_id, rows::first_chars(diagnostic, kMaxDiagnosticChars));
}

Result<void> WorkflowStore::record_native_binding(const fs::path& project, std::string_view run_id,
                                                  const desktop_handoff::ProviderSessionBinding& binding) {
  // Several capture attempts may record one run at once; the check of the
  // stored identity and the write must be one step, or a second session
  // could replace a confirmed one.
  auto transaction = TRY(util::Transaction::begin(db_));
  auto found = TRY(run(project, run_id));
  auto token = TRY(native_token(project, run_id));
  // A run without a token is refused too, so attach_native_token has to succeed before a session
  // can be recorded.
  if (!token || *token != binding.token) return fail("Native binding does not own this task run");
  auto session = sessions::native_identity(binding);
  if (!session) return fail("Native binding has not been resolved unambiguously");
  TRY(session->validate(project, found.revision.config.agent));
  // The same session recorded again passes and is rewritten, so repeated captures succeed; a
  // different one is refused and the stored identity stays.
  if (found.native_session && !found.native_session->same_session(*session)) {
    return fail("Refusing to replace a task run's exact native identity");
  }
  // UPDATE is enough here: a token was found above, so the run's row exists. Setting diagnostic to
  // NULL drops the error an earlier attempt left through record_binding_error.
  TRY(rows::execute(db_, "UPDATE task_native_sessions SET native_session=?2,diagnostic=NULL WHERE run_id=?1", run_id,
                    util::to_compact(native_session_json(*session))));
  return transaction.commit();
}

// Adds a new run on the source's revision and copies the source's session text, so the new run has
// a confirmed identity from the start and record_native_binding accepts only that same session for
// it. Both inserts share one transaction; otherwise a run could remain without the session it is
// meant to continue.
Result<TaskRun> WorkflowStore::begin_resumed_run(const fs::path& project, std::string_view source_run_id,
                                                 std::string_view session_id) {
  auto transaction = TRY(util::Transaction::begin(db_));
  auto source = TRY(resumable_source(db_, rows::workspace_text(project), source_run_id));
  TRY_CONTEXT(util::Uuid::parse(session_id), "Invalid terminal session ID");

  std::string new_id = util::new_uuid_v4();
  TRY(rows::execute(db_,
                    "INSERT INTO task_runs(id,revision_id,session_id,request,status,created_at) "
                    "VALUES(?1,?2,?3,'','launching',?4)",
                    new_id, source.revision_id, session_id, util::now_unix_ms()));
  // binding_token stays NULL, which lets attach_native_token claim the new run. resume_of names
  // the direct source, not the start of a chain: if B resumes A and C resumes B, C points to B.
  TRY(rows::execute(db_, "INSERT INTO task_native_sessions(run_id,native_session,resume_of) VALUES(?1,?2,?3)",
                    new_id, source.native_session, source.run_id));
  TRY(transaction.commit());
  return run(project, new_id);
}

}  // namespace corvandel::workflows
