/*
 * Exercises how a task run comes to own an agent session. A run first takes a launch token, then a
 * binding carrying that token confirms the session, and from then on the identity is fixed and can
 * be handed to a resumed run. The fixture keeps a store, one saved revision and one run without a
 * token, and most tests drive that sequence forwards or break it at one step. The remaining tests
 * cover the session's stored JSON form and its validation rules, without a store.
 */
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "core/work/workflows/workflows_internal.h"
#include "tests/core/work/workflows/fixture.h"

namespace corvandel::workflows::test {
namespace {

using corvandel::testing::TempDir;
using desktop_handoff::Origin;
using desktop_handoff::ProviderSessionBinding;
using model::AgentName;

class NativeRuns : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so dir_ exists before the store and the project
  // path are built from it. A revision must be saved before a run can begin from it.
  NativeRuns() : store_(open_store(dir_ / "tasks")), project_(dir_ / "project") {
    fs::create_directories(project_);
    revision_ = store_.save(project_, std::nullopt, std::nullopt, sample_config()).value();
    run_ = begin();
  }

  TaskRun begin() {
    // Session ids are unique across runs, so each call generates a new one. A test can therefore
    // begin as many runs as it needs.
    return store_.begin_run(project_, revision_.revision_id, util::new_uuid_v4(), "").value();
  }

  // Builds a binding that names one session exactly. The native path is derived from the id, so
  // s-1 and s-2 differ in both.
  ProviderSessionBinding exact(std::string token, std::string session_id = "s-1") {
    model::SessionRef ref;
    ref.id = std::move(session_id);
    ref.cwd = project_;
    ref.native_path = project_ / ".codex" / (ref.id + ".jsonl");
    auto binding = ProviderSessionBinding::resumed(AgentName::Codex, {}, ref);
    // Replaces the binding's token with the caller's, so a test decides whether it matches the one
    // attached to the run.
    binding.token = std::move(token);
    return binding;
  }

  // A run bound to `token` with its session confirmed.
  TaskRun confirmed(const std::string& token) {
    // EXPECT is used because ASSERT needs a void function. Attaching has to precede recording,
    // which checks that the run owns the token.
    TaskRun run = begin();
    EXPECT_TRUE(store_.attach_native_token(project_, run.id, token));
    EXPECT_TRUE(store_.record_native_binding(project_, run.id, exact(token)));
    return run;
  }

  TempDir dir_;
  WorkflowStore store_;
  fs::path project_;
  TaskRevision revision_;
  TaskRun run_;
};

TEST_F(NativeRuns, FirstTokenWinsAndStays) {
  const std::string token = util::new_uuid_v4();
  EXPECT_EQ(store_.native_token(project_, run_.id).value(), std::nullopt);
  ASSERT_TRUE(store_.attach_native_token(project_, run_.id, token));
  // Attaching the same token again succeeds and changes nothing, so a caller may repeat the step;
  // only a different token is refused.
  ASSERT_TRUE(store_.attach_native_token(project_, run_.id, token));
  auto second = store_.attach_native_token(project_, run_.id, util::new_uuid_v4());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full_message(), "Task run already belongs to another native binding");
  EXPECT_EQ(store_.native_token(project_, run_.id).value(), token);

  // Uses a fresh run so that the refusal comes from the token's form and not from a token already
  // held.
  auto invalid = store_.attach_native_token(project_, begin().id, "not-a-uuid");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid provider binding token");
  // The run exists, but under another project; it is reported as not found, so runs are looked up
  // by project and id together.
  EXPECT_EQ(store_.attach_native_token(dir_ / "other", run_.id, token).error().full_message(),
            "Task run not found in this project");
}

TEST_F(NativeRuns, RecordingTheBindingChecksOwnershipAndIdentity) {
  const std::string token = util::new_uuid_v4();
  // No token is attached yet, so even a well-formed binding is refused.
  EXPECT_EQ(store_.record_native_binding(project_, run_.id, exact(token)).error().full_message(),
            "Native binding does not own this task run");
  ASSERT_TRUE(store_.attach_native_token(project_, run_.id, token));

  // The token now matches, which isolates the origin: a binding that does not name a session
  // cannot confirm one.
  for (Origin unresolved : {Origin{Origin::Fresh{}}, Origin{Origin::Untracked{"unreadable"}}}) {
    ProviderSessionBinding binding = exact(token);
    binding.origin = unresolved;
    EXPECT_EQ(store_.record_native_binding(project_, run_.id, binding).error().full_message(),
              "Native binding has not been resolved unambiguously");
  }
  ProviderSessionBinding other_agent = exact(token);
  other_agent.agent = AgentName::Claude;
  EXPECT_EQ(store_.record_native_binding(project_, run_.id, other_agent).error().full_message(),
            "Native session belongs to a different provider or project");

  // Leaves a diagnostic in place first, so the read below can show that a successful recording
  // clears it.
  ASSERT_TRUE(store_.record_binding_error(project_, run_.id, "not yet"));
  EXPECT_EQ(store_.run(project_, run_.id).value().binding_error, "not yet");
  ASSERT_TRUE(store_.record_native_binding(project_, run_.id, exact(token)));
  // Recording the identical binding twice is accepted, just as attaching the same token twice is.
  ASSERT_TRUE(store_.record_native_binding(project_, run_.id, exact(token)));

  TaskRun read = store_.run(project_, run_.id).value();
  ASSERT_TRUE(read.native_session);
  EXPECT_EQ(read.native_session->id, "s-1");
  EXPECT_EQ(read.binding_error, std::nullopt);

  // Two different refusals: the right token with another session would replace a confirmed
  // identity, while a foreign token fails the ownership check before the session matters.
  EXPECT_EQ(store_.record_native_binding(project_, run_.id, exact(token, "s-2")).error().full_message(),
            "Refusing to replace a task run's exact native identity");
  EXPECT_EQ(store_.record_native_binding(project_, run_.id, exact(util::new_uuid_v4())).error().full_message(),
            "Native binding does not own this task run");
  // A confirmed identity takes no diagnostic.
  ASSERT_TRUE(store_.record_binding_error(project_, run_.id, "late"));
  read = store_.run(project_, run_.id).value();
  EXPECT_EQ(read.native_session->id, "s-1");
  EXPECT_EQ(read.binding_error, std::nullopt);
}

TEST_F(NativeRuns, DiagnosticsAreCutAndNeedARow) {
  // Without a token the run has no row in task_native_sessions. The call still succeeds, but the
  // diagnostic is dropped and no row is created for it.
  ASSERT_TRUE(store_.record_binding_error(project_, run_.id, "no row yet"));
  EXPECT_EQ(count(store_.connection(), "task_native_sessions"), 0);
  ASSERT_TRUE(store_.attach_native_token(project_, run_.id, util::new_uuid_v4()));
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "ü";
  ASSERT_TRUE(store_.record_binding_error(project_, run_.id, long_text));
  // The limit is 2048 characters, not bytes. Each ü takes two bytes in UTF-8, so 3000 of them are
  // 6000 bytes and the stored text is the first 4096, ending on a whole character.
  EXPECT_EQ(store_.run(project_, run_.id).value().binding_error, long_text.substr(0, 2 * 2048));
}

TEST_F(NativeRuns, ResumedRunsCarryTheConfirmedSession) {
  const std::string token = util::new_uuid_v4();
  TaskRun source = confirmed(token);
  // The resumed run starts in Launching with an empty request and the source's revision; the
  // session is carried over already confirmed.
  TaskRun resumed = store_.begin_resumed_run(project_, source.id, util::new_uuid_v4()).value();
  EXPECT_EQ(resumed.status, RunStatus::Launching);
  EXPECT_EQ(resumed.request, "");
  EXPECT_EQ(resumed.revision, revision_);
  EXPECT_EQ(resumed.resume_of, source.id);
  ASSERT_TRUE(resumed.native_session);
  EXPECT_TRUE(resumed.native_session->same_session(*store_.run(project_, source.id).value().native_session));

  // The resumed run takes its own launch's token.
  EXPECT_EQ(store_.native_token(project_, resumed.id).value(), std::nullopt);
  ASSERT_TRUE(store_.attach_native_token(project_, resumed.id, util::new_uuid_v4()));

  // Resuming the resumed run works although no binding was recorded for it, because the carried
  // session counts as confirmed. resume_of names the direct predecessor, not the first run in the
  // chain.
  TaskRun again = store_.begin_resumed_run(project_, resumed.id, util::new_uuid_v4()).value();
  EXPECT_EQ(again.resume_of, resumed.id);

  // The listing reads each run's session with the run, and none where the
  // run has none, as a single run's read does.
  std::size_t with_session = 0;
  std::size_t without = 0;
  auto runs = store_.runs(project_);
  ASSERT_TRUE(runs) << runs.error().full_message();
  for (const TaskRun& listed : *runs) {
    EXPECT_EQ(task_run_json(listed), task_run_json(store_.run(project_, listed.id).value())) << listed.id;
    ++(listed.native_session ? with_session : without);
  }
  EXPECT_GT(with_session, 0u);
  EXPECT_GT(without, 0u);
}

TEST_F(NativeRuns, ResumeRefusalsWriteNothing) {
  // Has a token but no session, unlike run_, which has neither; the two are refused with different
  // messages.
  TaskRun unconfirmed = begin();
  ASSERT_TRUE(store_.attach_native_token(project_, unconfirmed.id, util::new_uuid_v4()));
  TaskRun source = confirmed(util::new_uuid_v4());
  // Taken after all setup and before the first attempt, so any row left behind by a refused resume
  // shows up as a difference.
  std::string before = dump(store_.connection());

  struct Case {
    std::string run_id;
    fs::path project;
    std::string session;
    const char* message;
  };
  // The cases go from the earliest check to the latest. The last one passes every check on the run
  // and the id's form, and fails only when the insert hits the UNIQUE constraint, so it shows that
  // a failure during writing also leaves no trace.
  const Case cases[] = {
      {run_.id, project_, util::new_uuid_v4(), "Selected task has no recorded native session in this project"},
      {source.id, dir_ / "other", util::new_uuid_v4(), "Selected task has no recorded native session in this project"},
      // Checked before the terminal session id is looked at.
      {unconfirmed.id, project_, "abc", "Native session identity has not been confirmed; refusing latest-session fallback"},
      {source.id, project_, "abc", "Invalid terminal session ID"},
      {source.id, project_, source.session_id, "UNIQUE constraint failed: task_runs.session_id"},
  };
  for (const auto& c : cases) {
    auto resumed = store_.begin_resumed_run(c.project, c.run_id, c.session);
    ASSERT_FALSE(resumed) << c.message;
    EXPECT_EQ(resumed.error().message(), c.message);
    EXPECT_EQ(dump(store_.connection()), before) << c.message;
  }
}

TEST_F(NativeRuns, UnreadableStoredSessionFailsTheRead) {
  TaskRun source = confirmed(util::new_uuid_v4());
  // Edits the stored JSON behind the store's back. The statement needs no WHERE, since only source
  // has a row in this table.
  ASSERT_TRUE(store_.connection().exec(
      "UPDATE task_native_sessions SET native_session=json_set(native_session,'$.extra',1)"));
  auto read = store_.run(project_, source.id);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().full_message().find("unknown field `extra`"), std::string::npos);
  // One unreadable session fails the whole listing; the run is not skipped or shown without its
  // session.
  EXPECT_FALSE(store_.runs(project_));
}

// Stored sessions are read in place when they have the usual shape;
// whatever the text, the result must be the strict parse and value reader's.
TEST(NativeTaskSessionRecord, StoredTextReadsAsTheValueReaderDoes) {
  // Covers the usual object, reordered keys with escapes, the array form, a duplicate key, an
  // unknown field, a missing field, an unknown agent, a wrong type and trailing text. Some must be
  // read and others refused; the test fixes only that both readers agree.
  const char* cases[] = {
      R"({"agent":"codex","id":"abc","cwd":"/p","nativePath":"/p/s.jsonl"})",
      R"( {"nativePath":"/p/a\"b","cwd":"/p\/q","id":"caf\u00e9","agent":"claude"} )",
      R"(["codex","abc","/p","/p/s.jsonl"])",
      R"({"agent":"codex","id":"abc","cwd":"/p","nativePath":"/n","id":"x"})",
      R"({"agent":"codex","id":"abc","cwd":"/p","nativePath":"/n","more":1})",
      R"({"agent":"codex","id":"abc","cwd":"/p"})",
      R"({"agent":"gpt","id":"abc","cwd":"/p","nativePath":"/n"})",
      R"({"agent":"codex","id":7,"cwd":"/p","nativePath":"/n"})",
      R"({"agent":"codex","id":"abc","cwd":"/p","nativePath":"/n"},)",
  };
  for (const char* text : cases) {
    auto in_place = read_native_session_text(text);
    auto parsed = util::parse_strict(text);
    // A parse failure becomes the reference error, so the in-place reader must report the same
    // message for broken JSON too.
    auto by_value = parsed ? read_native_session(*parsed) : Result<NativeTaskSession>(fail(parsed.error()));
    // Fatal on purpose: past this point both results are known to hold a value or both an error,
    // so each branch may read them.
    ASSERT_EQ(in_place.has_value(), by_value.has_value()) << text;
    if (in_place) {
      EXPECT_EQ(in_place->agent, by_value->agent) << text;
      EXPECT_EQ(in_place->id, by_value->id) << text;
      EXPECT_EQ(in_place->cwd, by_value->cwd) << text;
      EXPECT_EQ(in_place->native_path, by_value->native_path) << text;
    } else {
      EXPECT_EQ(in_place.error().full_message(), by_value.error().full_message()) << text;
    }
  }
}

TEST(NativeTaskSessionRecord, JsonFormsAndValidation) {
  TempDir dir;
  fs::path project = dir / "project";
  fs::create_directories(project);
  fs::create_symlink(project, dir / "link");
  NativeTaskSession session{AgentName::Codex, "abc", project, project / "s.jsonl"};
  std::string text = util::to_compact(native_session_json(session));
  // Fixes the key order and the compact form of the stored text. The paths are pasted in
  // unescaped, which holds as long as the temporary directory's name needs no JSON escaping.
  EXPECT_EQ(text, R"({"agent":"codex","id":"abc","cwd":")" + project.string() + R"(","nativePath":")" +
                      (project / "s.jsonl").string() + R"("})");
  auto parsed = read_native_session(util::parse_strict(text).value()).value();
  EXPECT_TRUE(parsed.same_session(session));
  // The array form goes by position, in the same order as the object's keys: agent, id, cwd,
  // native path.
  auto array = nlohmann::json::array({"codex", "abc", project.string(), (project / "s.jsonl").string()});
  EXPECT_TRUE(read_native_session(array).value().same_session(session));

  auto extra = util::parse_strict(text).value();
  extra["more"] = 1;
  EXPECT_NE(read_native_session(extra).error().full_message().find("unknown field `more`, expected one of "
                                                                   "`agent`, `id`, `cwd`, `nativePath`"),
            std::string::npos);
  auto missing = util::parse_strict(text).value();
  missing.erase("nativePath");
  EXPECT_EQ(read_native_session(missing).error().full_message(), "missing field `nativePath`");

  constexpr const char* kIdentity = "Invalid native session identity";
  struct Case {
    const char* label;
    NativeTaskSession session;
    const char* message;  // nullptr: valid
  };
  // The id limit is counted in bytes and is inclusive: 4096 passes, 4097 does not. A leading dash
  // is refused, as are control characters, including U+0085, which UTF-8 encodes in two bytes. The
  // linked cwd passes because it resolves to the project folder. "Provider first" has a wrong
  // agent, an empty id and a relative path together, and its message shows which check runs first.
  const Case cases[] = {
      {"4096-byte id", {AgentName::Codex, std::string(4096, 'a'), project, "/n"}, nullptr},
      {"cwd through a link", {AgentName::Codex, "a", dir / "link", "/n"}, nullptr},
      {"4097-byte id", {AgentName::Codex, std::string(4097, 'a'), project, "/n"}, kIdentity},
      {"empty id", {AgentName::Codex, "", project, "/n"}, kIdentity},
      {"dash", {AgentName::Codex, "-a", project, "/n"}, kIdentity},
      {"tab", {AgentName::Codex, "a\tb", project, "/n"}, kIdentity},
      {"U+0085", {AgentName::Codex, "a\u0085", project, "/n"}, kIdentity},
      {"relative native path", {AgentName::Codex, "a", project, "n"}, "Native session paths must be absolute"},
      {"provider first", {AgentName::Claude, "", project, "n"},
       "Native session belongs to a different provider or project"},
      {"other project", {AgentName::Codex, "a", dir.path(), "/n"},
       "Native session belongs to a different provider or project"},
  };
  for (const auto& c : cases) {
    auto valid = c.session.validate(project, AgentName::Codex);
    if (c.message == nullptr) {
      EXPECT_TRUE(valid) << c.label << ": " << valid.error().full_message();
    } else {
      ASSERT_FALSE(valid) << c.label;
      EXPECT_EQ(valid.error().full_message(), c.message) << c.label;
    }
  }
}

}  // namespace
}  // namespace corvandel::workflows::test
