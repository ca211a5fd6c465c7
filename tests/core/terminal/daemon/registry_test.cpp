// The daemon's session registry with real pseudo-terminals, /bin/sh
// programs and Codex session files for the exact-binding rules.
#include "core/terminal/daemon/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/frames.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop_handoff::Origin;
using desktop_handoff::ProviderSessionBindingSnapshot;
using model::AgentName;
using terminal::TerminalTarget;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;

// 4 MiB (4 * 1024 * 1024), passed to Registry::open for every registry of these tests. The largest
// stored output below is 200 KiB, far less than this, so a shortened replay cannot be put down to
// this size.
constexpr std::uint64_t kRing = 4194304;
// One text covers the three bad folders tried below: a relative path, a missing one and a plain
// file.
constexpr const char* kBadDirectory = "session directory must be an existing absolute path";

// Gives a success a text too, so a comparison with an expected refusal fails with a readable
// "succeeded" and never asks a successful result for its error.
template <class T>
std::string failure(const Result<T>& result) {
  return result ? "succeeded" : result.error().full_message();
}

// Only argv is filled in. A launch made here has no provider until the test sets one, so its
// session counts as unbound.
PreparedSessionLaunch program(std::vector<std::string> argv) {
  PreparedSessionLaunch prepared;
  prepared.argv = std::move(argv);
  return prepared;
}

// The script is a single argument after -c, so its quotes, variables and semicolons are read by
// the shell and not split here.
PreparedSessionLaunch sh(const std::string& script) { return program({"/bin/sh", "-c", script}); }

// A pid that no process has: a child that has been reaped.
std::uint32_t dead_pid() {
  // The child leaves through _exit, which skips the exit handlers and stdio buffers it inherited
  // from the test process. The wait matters as much as the exit: an ended child keeps its pid as a
  // zombie until its parent has waited for it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// Holds one temporary folder tree and at most one open registry. A test that needs records of an
// earlier daemon writes them with save() first and calls open() afterwards, which restores them;
// other tests start with open() on an empty folder.
class RegistryTest : public ::testing::Test {
 protected:
  // The folder has to exist before a session is asked for, since the registry refuses a missing
  // working directory.
  RegistryTest() { fs::create_directories(workspace); }

  void TearDown() override {
    // Stays null in a test whose open() failed or was not reached. Otherwise the programs are
    // stopped first, then weak pointers are gathered while the registry can still list its
    // sessions, and only then is it released. A session that outlives this step is held by
    // something else and fails the check below. The locals of the test body are already gone here,
    // so a shared pointer in a test does no harm.
    if (registry) {
      registry->terminate_all();
      for (const auto& info : registry->list()) {
        if (auto session = registry->get(info.id)) held.push_back(*session);
      }
      registry.reset();
    }
    // The registry joins its launchers and each session its reader: no
    // thread writes after the test's folder is gone.
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& session) { return session.expired(); }));
  }

  // The default retention is none, which leaves ended sessions in the table. An empty launcher is
  // replaced by the default one. ASSERT_TRUE leaves only this helper when opening fails, so the
  // caller goes on with whatever registry was there before.
  void open(std::optional<std::chrono::nanoseconds> retention = std::nullopt, Launcher launcher = nullptr) {
    if (!launcher) launcher = registry::default_launcher();
    auto opened = Registry::open(paths, std::move(launcher), kRing, retention);
    ASSERT_TRUE(opened) << opened.error().full_message();
    // The old registry, if there is one, is released only here, after the new one has opened. A
    // test that opens the same folder twice therefore resets the registry itself first.
    registry = std::move(*opened);
    registry->restore();
  }

  // The values are given by position and follow the member order of SessionSpec. Tests take this
  // valid spec and spoil or extend a single field, so a refusal can be traced to that field.
  SessionSpec session_spec(TerminalTarget target = TerminalTarget::shell()) const {
    return SessionSpec{target, workspace, 80, 24, false, std::nullopt};
  }

  // Uses EXPECT, because a function that returns a value cannot use the ASSERT macros. After a
  // failure the caller gets an empty SessionInfo, whose id names no session.
  SessionInfo created(PreparedSessionLaunch prepared, TerminalTarget target = TerminalTarget::shell()) {
    auto info = registry->create_prepared(session_spec(target), std::move(prepared));
    EXPECT_TRUE(info) << failure(info);
    return info ? *info : SessionInfo{};
  }

  // The id must belong to a session in the table: the result of get() is dereferenced without a
  // test.
  SessionState state_of(const std::string& id) const { return (*registry->get(id))->info().state; }

  bool ended(const std::string& id) const { return !state_of(id).is_live(); }

  // One file per session, named by its id. A record set aside keeps this whole name and gets a
  // further suffix, as in id.json.set-aside.
  fs::path record_file(const std::string& id) const { return paths.dir / "sessions" / (id + ".json"); }

  // A record of an earlier daemon, written before the registry opens.
  SessionRecord record(SessionState state, std::optional<std::uint32_t> pid = std::nullopt) const {
    SessionRecord record;
    record.description = session_spec();
    // A new id for each record, so several records saved by one test do not overwrite each other's
    // file.
    record.info.id = util::new_uuid_v4();
    // The target is stored twice, in the description and in the info. Tests that turn a record
    // into an agent session set both together.
    record.info.target = record.description.target;
    record.info.cwd = workspace;
    record.info.created_at = 1700000000;
    record.info.pid = pid;
    record.info.state = std::move(state);
    record.info.first_seq = 0;
    record.info.next_seq = 2;
    // Base64 of the two bytes "hi". The length has to agree with the range above, next_seq 2 minus
    // first_seq 0; a record where they differ is set aside at the restore.
    record.output = "aGk=";
    // Set whatever the state is, 100 seconds after the creation. Tests that want a truly
    // unfinished record reset it.
    record.ended_at = 1700000100;
    return record;
  }

  // Opens a store of its own on the registry's folder for the one write. The tests call it only
  // while no registry is open there, and the record is picked up by the next open().
  void save(const SessionRecord& record) const {
    auto store = RecordStore::open(paths);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->save(record)) << record.info.id;
  }

  // A Codex session of the workspace and a binding snapshot tied to it.
  ProviderSessionBindingSnapshot exact_codex(const std::string& native_id) const {
    // The rollout file and the reference carry the same id, folder and time, and the reference
    // holds the path of the written file, so the binding points at a session that exists on disk.
    // Every call makes a new token: two calls with one native id give two bindings to the same
    // conversation.
    fs::path file = corvandel::testing::CodexRollout(native_id, workspace.string()).write(codex_home, corvandel::testing::at_second(10));
    model::SessionRef ref{native_id, workspace, corvandel::testing::at_second(10), std::nullopt, file};
    return ProviderSessionBindingSnapshot{util::new_uuid_v4(), AgentName::Codex, "/usr/bin/codex", codex_home, "1.0",
                                          workspace, std::nullopt, Origin{Origin::Exact{ref}}};
  }

  // A binding whose native session is not known yet. No session file is written for it, so a
  // restore finds nothing that would confirm an identity.
  ProviderSessionBindingSnapshot fresh_codex() const {
    return ProviderSessionBindingSnapshot{util::new_uuid_v4(), AgentName::Codex, "/usr/bin/codex", codex_home, "1.0",
                                          workspace, std::nullopt,
                                          Origin{Origin::Fresh{{}, {}, std::chrono::system_clock::now()}}};
  }

  // Has to stay the first field. Members are initialised in the order of their declaration and the
  // paths below are built from it; they are destroyed in reverse, so the folder is removed last.
  TempDir dir;
  fs::path workspace = dir / "work";
  fs::path codex_home = dir / "codex";
  DaemonPaths paths = DaemonPaths::in_dir(dir / "daemon");
  std::shared_ptr<Registry> registry;
  // Weak pointers, so that watching the sessions does not itself keep them alive.
  std::vector<std::weak_ptr<Session>> held;
};

TEST_F(RegistryTest, CreateRefusalsComeInTheirOrder) {
  open();
  corvandel::testing::write_file(dir / "file", "x");
  for (const fs::path& cwd : {fs::path("relative/work"), dir / "missing", dir / "file"}) {
    SessionSpec bad = session_spec();
    bad.cwd = cwd;
    EXPECT_EQ(failure(registry->create(bad)), kBadDirectory) << cwd;
    // A prepared launch is refused for any after_pid, as shown below, so this request now has two
    // faults. The message tells which one is looked at first.
    bad.after_pid = 1;
    EXPECT_EQ(failure(registry->create_prepared(bad, sh("true"))), kBadDirectory) << "the folder is tested first";
  }
  SessionSpec following = session_spec();
  // Even a process that is already gone is refused here: what counts is that after_pid is set, not
  // whether there is something to wait for.
  following.after_pid = dead_pid();
  EXPECT_EQ(failure(registry->create_prepared(following, sh("true"))),
            "Prepared launches must be daemon-owned from the beginning");
  // The length 3 is needed. Without it the string would end at the zero byte and be the valid
  // argument "a". Program arguments are zero-terminated, so one with a zero inside cannot be
  // handed over whole.
  EXPECT_EQ(failure(registry->create_prepared(session_spec(), program({"/bin/sh", std::string("a\0b", 3)}))),
            "Invalid launch argument");
  EXPECT_EQ(failure(registry->get("nope")), "no daemon session nope");
  // Beyond its text the error carries a DaemonError that callers can look up by type.
  ASSERT_NE(registry->get("nope").error().find<DaemonError>(), nullptr);
  EXPECT_TRUE(registry->list().empty()) << "a refused request leaves nothing behind";
  EXPECT_TRUE(fs::is_empty(paths.dir / "sessions"));
}

TEST_F(RegistryTest, SessionRunsIsRecordedListedAndForgottenOnlyOnceEnded) {
  open();
  // The read keeps the program alive until the test writes a line, so the refusals for a live
  // session can be tested without a race. The unusual exit code 5 shows that the state reports the
  // program's own code.
  SessionInfo info = created(sh("read line; printf \"got:$line\"; exit 5"));
  EXPECT_TRUE(util::is_uuid(info.id));
  EXPECT_TRUE(fs::exists(record_file(info.id))) << "the first record is written before the start";
  // Creation returns before the program is known to run, hence the wait.
  wait_until([&] { return state_of(info.id) == SessionState{SessionState::Running{}}; });

  EXPECT_EQ(failure(registry->forget(info.id)), "Cannot forget a live managed session; stop it first");
  EXPECT_EQ(failure(registry->resume(info.id, 80, 24)), "Session is still running; attach to it instead");
  // The newline completes the shell's read; the program then prints and exits.
  ASSERT_TRUE((*registry->get(info.id))->write("x\n"));
  wait_until([&] { return ended(info.id); });
  EXPECT_EQ(state_of(info.id), SessionState{SessionState::Exited{5}});

  // Once the session has ended, the refusal changes from "still running" to the missing native
  // session: this launch had no provider, and the registry does not guess one.
  EXPECT_EQ(failure(registry->resume(info.id, 80, 24)),
            "Recovery unavailable: no exact native session was recorded; refusing latest-session fallback");
  EXPECT_EQ(failure(registry->binding(info.id)), "This session has no provider binding");
  EXPECT_EQ(failure(registry->resolve_binding(info.id)), "This session has no provider binding");
  // Retried, because forgetting may still be refused for a moment after the state reads as ended.
  wait_until([&] { return registry->forget(info.id).has_value(); });
  EXPECT_FALSE(fs::exists(record_file(info.id)));
  EXPECT_TRUE(registry->list().empty());
}

TEST_F(RegistryTest, ListingOrdersByCreationTimeThenId) {
  std::vector<SessionRecord> records;
  // Two records share 1700000100, so their order can come only from the id. The times are also
  // saved out of order, so the order of saving does not give the expected list.
  for (std::uint64_t created_at : {1700000300u, 1700000100u, 1700000100u, 1700000200u}) {
    records.push_back(record(SessionState{SessionState::Exited{0}}));
    records.back().info.created_at = created_at;
    save(records.back());
  }
  open();
  std::sort(records.begin(), records.end(), [](const SessionRecord& a, const SessionRecord& b) {
    return std::pair(a.info.created_at, a.info.id) < std::pair(b.info.created_at, b.info.id);
  });
  std::vector<std::string> expected, listed;
  for (const auto& r : records) expected.push_back(r.info.id);
  for (const auto& info : registry->list()) listed.push_back(info.id);
  EXPECT_EQ(listed, expected);
}

// Sessions made within one second, as a window opens its tabs, list in the
// order they were made: that is the order their tabs come back in.
TEST_F(RegistryTest, SessionsOfOneSecondListInTheOrderTheyWereMade) {
  open();
  std::vector<std::string> made, listed;
  // If sessions of one second came out in random order, eight of them would be right by chance
  // only once in 8! = 40320 runs.
  for (int i = 0; i < 8; ++i) made.push_back(created(sh("exit 0")).id);
  for (const auto& info : registry->list()) listed.push_back(info.id);
  EXPECT_EQ(listed, made);
}

TEST_F(RegistryTest, AfterPidIsAwaitedBeforeTheLaunchAndANegativeOneIsIgnored) {
  int launches = 0;
  // Stands in for the real launcher: it counts its calls and starts /bin/true under the agent's
  // name, so no agent program is needed.
  open(std::nullopt, [&](const SessionSpec&) -> Result<terminal::TerminalLaunch> {
    ++launches;
    return terminal::TerminalLaunch::agent(AgentName::Codex, {"/bin/true"}, false);
  });
  pid_t previous = ::fork();
  if (previous == 0) {
    ::usleep(700000);
    ::_exit(0);
  }
  // The child must be reaped while create() blocks this thread. Left unreaped, it would keep its
  // pid after its end and still look like a running process.
  std::thread reaper([&] { ::waitpid(previous, nullptr, 0); });
  SessionSpec following = session_spec();
  following.after_pid = static_cast<std::uint32_t>(previous);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(registry->create(following)) << "the previous process ended within the wait";
  // The child sleeps 700 ms from the fork, but the clock is read a little later. The 100 ms of
  // slack cover that gap.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  reaper.join();

  following.after_pid = 0xFFFFFFFFu;  // -1 as a signed number
  EXPECT_TRUE(registry->create(following));
  // One launch for each creation: the ignored pid did not suppress the second one.
  EXPECT_EQ(launches, 2);
}

// At the limit an ended session gives its place, the one that ended first
// going first, a bound one too; one whose process may still run keeps it.
TEST_F(RegistryTest, AtTheLimitTheSessionThatEndedFirstGivesItsPlace) {
  std::vector<SessionRecord> records;
  // Returns an index and not a reference, because a later push_back may move the records.
  auto add = [&](SessionState state, std::uint64_t ended_at, std::optional<std::uint32_t> pid = std::nullopt) {
    records.push_back(record(std::move(state), pid));
    records.back().ended_at = ended_at;
    // Creation order runs against the order of the ends.
    records.back().info.created_at = 1800000000 - ended_at;
    return records.size() - 1;
  };
  // Has no pid, so it is not known whether a process survived. It ended first of all and must
  // still keep its place.
  add(SessionState{SessionState::Interrupted{"lost"}}, 1700000001);
  // The test's own pid is certainly alive, which makes this stopped session one whose process may
  // still run.
  add(SessionState{SessionState::Stopped{}}, 1700000002, static_cast<std::uint32_t>(::getpid()));
  std::size_t bound = add(SessionState{SessionState::Exited{0}}, 1700000003, dead_pid());
  records[bound].description.target = records[bound].info.target = TerminalTarget::agent(AgentName::Codex);
  records[bound].binding = fresh_codex();
  std::size_t next = add(SessionState{SessionState::Stopped{}}, 1700000004, dead_pid());
  while (records.size() < Registry::kMaxSessions) add(SessionState{SessionState::Exited{0}}, 1700000100 + records.size());
  for (const SessionRecord& r : records) save(r);
  open(std::chrono::hours(24));

  auto listed = [&](const SessionRecord& r) {
    auto all = registry->list();
    return std::any_of(all.begin(), all.end(), [&](const SessionInfo& info) { return info.id == r.info.id; });
  };
  // The two earliest ends, ...001 and ...002, are passed over for their possible processes. The
  // next, ...003, is the bound session with a dead pid, and it gives way. The second creation
  // below then takes the place of ...004.
  auto first = registry->create_prepared(session_spec(), sh("true"));
  ASSERT_TRUE(first) << failure(first);
  EXPECT_FALSE(listed(records[bound]));
  EXPECT_FALSE(fs::exists(record_file(records[bound].info.id))) << "its place goes with its record";
  EXPECT_TRUE(listed(records[next]));
  auto second = registry->create_prepared(session_spec(), sh("true"));
  ASSERT_TRUE(second) << failure(second);
  EXPECT_FALSE(listed(records[next]));
  EXPECT_TRUE(listed(records[0]) && listed(records[1])) << "a process that may still run keeps its place";
  // Each of the two creations took exactly one place, so the table is as full as before.
  EXPECT_EQ(registry->list().size(), Registry::kMaxSessions);
  wait_until([&] { return ended(first->id) && ended(second->id); });
}

// Only programs that run or may run fill the table; the refusal counts them
// by what the window can do about them.
TEST_F(RegistryTest, AFullTableOfRunningProgramsRefusesAndNamesThem) {
  // Interrupted and without a pid: it fills a place that cannot be freed, and it is the "1 has
  // ended" of the message below.
  save(record(SessionState{SessionState::Interrupted{"lost"}}));
  open(std::chrono::hours(24));
  std::vector<SessionInfo> running;
  // One place is taken already, so with a limit of 64 this starts 63 programs. Each waits for
  // input and stays alive.
  while (registry->list().size() < Registry::kMaxSessions) {
    auto started = registry->create_prepared(session_spec(), sh("read line"));
    ASSERT_TRUE(started) << failure(started);
    running.push_back(*started);
  }
  // Attaching to two of the 63 splits them into 2 with an open tab and 61 without. The attachments
  // are kept here so that the sessions still count as attached when the refusal is made.
  std::vector<Attachment> tabs;
  for (std::size_t i = 0; i < 2; ++i) tabs.push_back((*registry->get(running[i].id))->attach(0));

  const std::string limit =
      "daemon session limit reached (64 sessions): 2 run in open terminal tabs, 61 run with no open tab and 1 has "
      "ended but its process may still be running; close the terminal tabs you no longer need in the Corvandel "
      "window";
  EXPECT_EQ(failure(registry->create_prepared(session_spec(), sh("true"))), limit);
  EXPECT_EQ(failure(registry->create(session_spec())), limit);
  EXPECT_EQ(registry->list().size(), Registry::kMaxSessions) << "a refusal forgets nothing";

  // Closing a tab stops its program; once that has ended and its tab was
  // told (a stop marks the session ended before its reader sees the end),
  // the place is free.
  ASSERT_TRUE((*registry->get(running[0].id))->stop_owned());
  // Both conditions are needed, a vanished process and a session no longer attached. The shared
  // pointer lives only for one round of the wait, so it does not hold the session afterwards.
  wait_until([&] {
    const std::shared_ptr<Session> stopped = *registry->get(running[0].id);
    auto pid = stopped->info().pid;
    return (!pid || !Registry::pid_alive(*pid)) && !stopped->attached();
  });
  auto next = registry->create_prepared(session_spec(), sh("true"));
  ASSERT_TRUE(next) << failure(next);
  // The stopped program's place was the one given away, and its id is unknown from then on.
  EXPECT_EQ(failure(registry->get(running[0].id)), "no daemon session " + running[0].id);
  wait_until([&] { return ended(next->id); });
}

TEST_F(RegistryTest, NothingIsCreatedAfterTerminateAll) {
  open();
  // Would run far longer than the test, so the Stopped state below can come only from
  // terminate_all().
  SessionInfo running = created(sh("sleep 30"));
  wait_until([&] { return state_of(running.id) == SessionState{SessionState::Running{}}; });
  registry->terminate_all();
  // Read without waiting: when terminate_all() returns, the state is already set.
  EXPECT_EQ(state_of(running.id), SessionState{SessionState::Stopped{}});
  EXPECT_EQ(failure(registry->create_prepared(session_spec(), sh("true"))), "daemon is shutting down");
  EXPECT_EQ(registry->list().size(), 1u) << "listing still answers";
}

TEST_F(RegistryTest, RestoringMarksLiveRecordsInterruptedAndKeepsEndedOnes) {
  const std::string interrupted =
      "Daemon stopped before this process exit was observed. Resume requires its exact recorded native session.";
  const std::string unconfirmed =
      "Exact native identity was not confirmed before the daemon stopped; automatic recovery is unavailable.";
  const std::uint32_t gone = dead_pid();

  SessionRecord running_exact = record(SessionState{SessionState::Running{}}, gone);
  running_exact.description.target = running_exact.info.target = TerminalTarget::agent(AgentName::Codex);
  running_exact.binding = exact_codex("11111111-aaaa-4bbb-8ccc-000000000001");
  // The native session in the info must repeat the id, folder and path of the binding. A record
  // where the two disagree is set aside and would not be restored at all.
  const auto& ref = running_exact.binding->origin.exact()->session;
  running_exact.info.native_session = workflows::NativeTaskSession{AgentName::Codex, ref.id, ref.cwd, ref.native_path};
  // An error that is already there must survive the restore.
  running_exact.info.recovery_error = "kept";
  // A running record has no end yet. The restore has to supply one, which is checked at the close
  // of this test.
  running_exact.ended_at.reset();

  // Neither a pid nor a running program was recorded, so a process may have been started
  // unnoticed. That is why its recovery error differs from that of the running record.
  SessionRecord pending_no_pid = record(SessionState{SessionState::Pending{}});
  SessionRecord fresh_exited = record(SessionState{SessionState::Exited{2}}, gone);
  fresh_exited.description.target = fresh_exited.info.target = TerminalTarget::agent(AgentName::Codex);
  fresh_exited.binding = fresh_codex();
  SessionRecord fresh_interrupted = record(SessionState{SessionState::Interrupted{"earlier"}});
  fresh_interrupted.description.target = fresh_interrupted.info.target = TerminalTarget::agent(AgentName::Codex);
  fresh_interrupted.binding = fresh_codex();
  SessionRecord stopped = record(SessionState{SessionState::Stopped{}}, gone);
  // Set only in the description; after the restore it has to appear in the session's info too.
  stopped.description.tab_project = workspace;

  // What a stored record must look like after the restore. It points at the local records above,
  // which outlive the list.
  struct Case {
    const SessionRecord* stored;
    SessionState state;
    std::optional<std::string> recovery_error;
  };
  const std::vector<Case> cases = {
      {&running_exact, SessionState{SessionState::Interrupted{interrupted}}, "kept"},
      {&pending_no_pid, SessionState{SessionState::Interrupted{interrupted}},
       "Daemon stopped before process ownership was recorded; exact resume is unavailable until the uncertain "
       "writer is resolved."},
      {&fresh_exited, SessionState{SessionState::Exited{2}}, unconfirmed},
      {&fresh_interrupted, SessionState{SessionState::Interrupted{"earlier"}}, unconfirmed},
      {&stopped, SessionState{SessionState::Stopped{}}, std::nullopt},
  };
  for (const Case& c : cases) save(*c.stored);
  // Taken before the registry opens, so an end filled in by the restore cannot be earlier.
  const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
  open();

  for (const Case& c : cases) {
    const std::string& id = c.stored->info.id;
    std::shared_ptr<Session> session = *registry->get(id);
    SessionInfo info = session->info();
    EXPECT_EQ(info.state, c.state) << id;
    EXPECT_EQ(info.recovery_error, c.recovery_error) << id;
    EXPECT_EQ(info.created_at, 1700000000u);
    EXPECT_EQ(info.next_seq, 2u);
    EXPECT_EQ(info.tab_project, c.stored->description.tab_project) << "the window that takes it up again";
    Attachment attachment = session->attach(0);
    ASSERT_EQ(attachment.replay.chunks.size(), 1u);
    EXPECT_EQ(attachment.replay.chunks[0].bytes, "hi") << "the held output is replayed";
    EXPECT_TRUE(attachment.exit) << "a restored session has ended";
  }
  // The exact binding comes through with its token unchanged, while the fresh one becomes
  // untracked and carries the same text as the recovery error.
  auto exact = (*registry->get(running_exact.info.id))->provider();
  ASSERT_TRUE(exact && exact->origin.exact());
  EXPECT_EQ(exact->token, running_exact.binding->token);
  auto fresh = (*registry->get(fresh_exited.info.id))->provider();
  ASSERT_TRUE(fresh && fresh->origin.untracked());
  EXPECT_EQ(fresh->origin.untracked()->diagnostic, unconfirmed);

  // Read from the file and not from the registry, to prove that the new state reached the disk.
  auto rewritten = util::parse_strict(corvandel::testing::read_file(record_file(running_exact.info.id)));
  auto stored = read_session_record(*rewritten);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->info.state, SessionState{SessionState::Interrupted{interrupted}}) << "the restore is recorded";
  EXPECT_GE(stored->ended_at.value_or(0), before) << "a missing end counts from the restart";
}

// A restart writes a record again only when restoring it changed it; the
// others keep their file as it was.
TEST_F(RegistryTest, RestoreRewritesOnlyTheRecordsItChanged) {
  SessionRecord exited_shell = record(SessionState{SessionState::Exited{0}});
  SessionRecord stopped_exact = record(SessionState{SessionState::Stopped{}}, dead_pid());
  stopped_exact.description.target = stopped_exact.info.target = TerminalTarget::agent(AgentName::Codex);
  stopped_exact.binding = exact_codex("33333333-aaaa-4bbb-8ccc-000000000003");
  // With its closing time set and a native session that matches the binding, this record leaves
  // the restore nothing to add or correct.
  stopped_exact.binding->closed_at = std::chrono::system_clock::now();
  const auto& ref = stopped_exact.binding->origin.exact()->session;
  stopped_exact.info.native_session = workflows::NativeTaskSession{AgentName::Codex, ref.id, ref.cwd, ref.native_path};
  SessionRecord running = record(SessionState{SessionState::Running{}}, dead_pid());
  running.ended_at.reset();
  SessionRecord fresh_exited = record(SessionState{SessionState::Exited{2}}, dead_pid());
  fresh_exited.description.target = fresh_exited.info.target = TerminalTarget::agent(AgentName::Codex);
  fresh_exited.binding = fresh_codex();

  struct Case {
    const char* name;
    const SessionRecord* stored;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"ended shell", &exited_shell, false},
      {"stopped with an exact binding", &stopped_exact, false},
      {"running: now interrupted", &running, true},
      {"fresh binding: identity no longer confirmed", &fresh_exited, true},
  };
  // A rewritten record shows as a new inode, since the store puts a new file in the old one's
  // place. This does not depend on the clock, unlike a modification time, which could be equal for
  // two quick writes.
  auto inode_of = [&](const SessionRecord& r) {
    struct stat st {};
    EXPECT_EQ(::stat(record_file(r.info.id).c_str(), &st), 0);
    return st.st_ino;
  };
  std::vector<ino_t> before;
  for (const Case& c : cases) {
    save(*c.stored);
    before.push_back(inode_of(*c.stored));
  }
  open();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(inode_of(*cases[i].stored) != before[i], cases[i].rewritten) << cases[i].name;
  }
  EXPECT_EQ(registry->list().size(), cases.size());
}

TEST_F(RegistryTest, RecordThatCannotBeRestoredIsSetAsideAndTheOthersServe) {
  SessionRecord good = record(SessionState{SessionState::Exited{0}});
  SessionRecord bad_range = record(SessionState{SessionState::Exited{0}});
  // Claims five bytes, from 0 to 5, while the output holds two.
  bad_range.info.next_seq = 5;
  SessionRecord shell_with_binding = record(SessionState{SessionState::Exited{0}});
  // The target is still a shell, which cannot have a Codex provider.
  shell_with_binding.binding = fresh_codex();
  SessionRecord identity_mismatch = record(SessionState{SessionState::Exited{0}});
  identity_mismatch.description.target = identity_mismatch.info.target = TerminalTarget::agent(AgentName::Codex);
  identity_mismatch.binding = fresh_codex();
  // Names a native session although the fresh binding knows none, so the two identities disagree.
  identity_mismatch.info.native_session =
      workflows::NativeTaskSession{AgentName::Codex, "other", workspace, workspace / "other.jsonl"};
  for (const auto* r : {&good, &bad_range, &shell_with_binding, &identity_mismatch}) save(*r);

  ::testing::internal::CaptureStderr();
  open();
  std::string reported = ::testing::internal::GetCapturedStderr();

  std::vector<SessionInfo> listed = registry->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, good.info.id);
  for (const auto* r : {&bad_range, &shell_with_binding, &identity_mismatch}) {
    EXPECT_FALSE(fs::exists(record_file(r->info.id)));
    fs::path aside = record_file(r->info.id);
    // Appends to the file name; the / operator would add a folder level instead.
    aside += ".set-aside";
    EXPECT_TRUE(fs::exists(aside)) << r->info.id;
  }
  for (const char* cause : {"stored replay range is invalid", "stored provider does not match its session",
                            "stored native session identity does not match its binding"}) {
    EXPECT_NE(reported.find(std::string("could not restore daemon session record: ") + cause), std::string::npos)
        << reported;
  }

  // Released first, so that two registries do not have the same folder open at once.
  registry.reset();
  open();
  EXPECT_EQ(registry->list().size(), 1u) << "a set-aside record is passed by on later starts";
}

// Large records come back from their heads first and their outputs after:
// the bytes replay whole, a rewritten record keeps them, and a range or an
// output that does not hold up sets the record aside.
TEST_F(RegistryTest, LargeRecordsRestoreTheirOutputWhole) {
  // 204800 bytes with a newline at every 81st position from 0 on, which leaves lines of 80
  // characters between them.
  std::string bytes(200 * 1024, 'o');
  for (std::size_t i = 0; i < bytes.size(); i += 81) bytes[i] = '\n';
  auto large = [&](SessionState state, std::optional<std::uint32_t> pid) {
    SessionRecord r = record(std::move(state), pid);
    // A start other than zero shows that the stored range itself is restored: it runs from 1000 to
    // 205800 for these 204800 bytes.
    r.info.first_seq = 1000;
    r.info.next_seq = 1000 + bytes.size();
    r.output = util::base64_encode(bytes);
    return r;
  };
  SessionRecord ended = large(SessionState{SessionState::Exited{0}}, std::nullopt);
  SessionRecord running = large(SessionState{SessionState::Running{}}, dead_pid());
  running.ended_at.reset();
  SessionRecord bad_range = large(SessionState{SessionState::Exited{0}}, std::nullopt);
  // Three bytes are one whole base64 group, so the range now claims four characters more than the
  // output has.
  bad_range.info.next_seq += 3;
  SessionRecord bad_output = large(SessionState{SessionState::Exited{0}}, std::nullopt);
  // The star is not in the base64 alphabet. The length stays right, so only decoding the output
  // can reveal the damage.
  bad_output.output[bad_output.output.size() / 2] = '*';
  for (const auto* r : {&ended, &running, &bad_range, &bad_output}) save(*r);

  ::testing::internal::CaptureStderr();
  open();
  std::string reported = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> listed;
  for (const auto& info : registry->list()) listed.push_back(info.id);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> kept = {ended.info.id, running.info.id};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listed, kept);
  for (const auto* r : {&ended, &running}) {
    std::shared_ptr<Session> session = *registry->get(r->info.id);
    EXPECT_EQ(session->info().first_seq, 1000u);
    // Asks from 0, before the first held byte at 1000, and gets everything that is held.
    Attachment attachment = session->attach(0);
    std::string replayed;
    for (const Chunk& chunk : attachment.replay.chunks) replayed += chunk.bytes.view();
    // Compared inside EXPECT_TRUE so that a failure prints the id and not two texts of 200 KiB.
    EXPECT_TRUE(replayed == bytes) << r->info.id;
  }
  auto rewritten = read_session_record(*util::parse_strict(corvandel::testing::read_file(record_file(running.info.id))));
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(std::holds_alternative<SessionState::Interrupted>(rewritten->info.state.value));
  EXPECT_TRUE(rewritten->output == running.output) << "the rewritten record keeps its output";
  for (const auto* r : {&bad_range, &bad_output}) {
    fs::path aside = record_file(r->info.id);
    aside += ".set-aside";
    EXPECT_TRUE(fs::exists(aside)) << r->info.id;
  }
  EXPECT_NE(reported.find("could not restore daemon session record: stored replay range is invalid"),
            std::string::npos)
      << reported;
}

TEST_F(RegistryTest, ForgettingRefusesWhatMayStillHaveAWriter) {
  // The three records differ in what is known of their process: no pid at all, a living pid and a
  // dead one. Only the last may be forgotten.
  SessionRecord interrupted = record(SessionState{SessionState::Interrupted{"x"}});
  SessionRecord stopped_alive = record(SessionState{SessionState::Stopped{}}, static_cast<std::uint32_t>(::getpid()));
  SessionRecord exited = record(SessionState{SessionState::Exited{0}}, dead_pid());
  for (const auto* r : {&interrupted, &stopped_alive, &exited}) save(*r);
  open();
  EXPECT_EQ(failure(registry->forget(interrupted.info.id)),
            "Cannot forget an interrupted launch whose process ownership is unknown");
  EXPECT_EQ(failure(registry->forget(stopped_alive.info.id)),
            "Cannot forget while its original process may still be running");
  // Neither this record nor the next has a provider, yet the refusal speaks of the process. The
  // possible writer is looked at before the missing native session.
  EXPECT_EQ(failure(registry->resume(interrupted.info.id, 80, 24)),
            "Recovery unavailable: daemon stopped before process ownership was recorded; cannot exclude a surviving "
            "writer");
  EXPECT_EQ(failure(registry->resume(stopped_alive.info.id, 80, 24)),
            "Previous native process may still be running; recovery cannot start a duplicate writer");
  EXPECT_TRUE(registry->forget(exited.info.id));
  EXPECT_FALSE(fs::exists(record_file(exited.info.id)));
  EXPECT_EQ(failure(registry->forget(exited.info.id)), "no daemon session " + exited.info.id);
}

TEST_F(RegistryTest, NativeSessionGetsNoSecondWriterWhileTheFirstMayWrite) {
  open();
  const std::string native_id = "22222222-aaaa-4bbb-8ccc-000000000002";
  ProviderSessionBindingSnapshot binding = exact_codex(native_id);
  const TerminalTarget codex = TerminalTarget::agent(AgentName::Codex);

  PreparedSessionLaunch first = sh("read line");
  // Copied, as is the binding's native id in the second launch below. The clash is found by the
  // conversation, not by the token, which differs between the two.
  first.provider = binding;
  SessionInfo writer = created(std::move(first), codex);
  ASSERT_TRUE(writer.native_session);
  EXPECT_EQ(writer.native_session->id, native_id);

  // Passed by copy to the refused call and moved only into the later one, so the very same launch
  // is first refused and then accepted.
  PreparedSessionLaunch second = sh("true");
  second.provider = exact_codex(native_id);
  EXPECT_EQ(failure(registry->create_prepared(session_spec(codex), second)),
            "Native conversation " + native_id + " already has or may have a managed writer in session " + writer.id +
                "; attach to it, or resolve/stop the existing session before resuming");
  EXPECT_EQ(registry->list().size(), 1u);

  wait_until([&] { return state_of(writer.id) == SessionState{SessionState::Running{}}; });
  ASSERT_TRUE((*registry->get(writer.id))->write("\n"));
  wait_until([&] { return ended(writer.id); });
  SessionInfo follower = created(std::move(second), codex);
  // The follower is a writer of the same conversation as well, so it has to end before the
  // resumption below can be allowed.
  wait_until([&] { return ended(follower.id); });
  auto resolved = registry->resolve_binding(follower.id);
  ASSERT_TRUE(resolved) << failure(resolved);
  EXPECT_EQ(resolved->origin.exact()->session.id, native_id);

  auto resumed = registry->resume(writer.id, 100, 30);
  ASSERT_TRUE(resumed) << failure(resumed);
  EXPECT_NE(resumed->id, writer.id) << "a resumption is a new session";
  ASSERT_TRUE(resumed->native_session);
  EXPECT_EQ(resumed->native_session->id, native_id);
  EXPECT_EQ(state_of(writer.id), SessionState{SessionState::Exited{0}}) << "the ended session stays as it was";
  wait_until([&] { return ended(resumed->id); });
}

TEST_F(RegistryTest, RetentionExpiresOnlyEndedSessionsWithoutBinding) {
  // All three sessions have ended, and two must stay: this one for its binding, the next because
  // it was interrupted. Only the plain shell may expire.
  SessionRecord bound_stopped = record(SessionState{SessionState::Stopped{}}, dead_pid());
  bound_stopped.description.target = bound_stopped.info.target = TerminalTarget::agent(AgentName::Codex);
  bound_stopped.binding = fresh_codex();
  SessionRecord interrupted = record(SessionState{SessionState::Interrupted{"x"}}, dead_pid());
  SessionRecord exited_shell = record(SessionState{SessionState::Exited{0}});
  for (const auto* r : {&bound_stopped, &interrupted, &exited_shell}) save(*r);

  // With a retention of zero, an ended session is due at once, without any waiting in the test.
  open(std::chrono::nanoseconds(0));
  std::vector<std::string> listed;
  for (const auto& info : registry->list()) listed.push_back(info.id);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected{bound_stopped.info.id, interrupted.info.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(fs::exists(record_file(exited_shell.info.id)));

  registry.reset();
  // The expired record was deleted, so it is written again. The same three records then meet a
  // registry without retention, and the shell stays this time.
  save(exited_shell);
  open();
  EXPECT_EQ(registry->list().size(), 3u) << "without retention ended sessions stay";
}

}  // namespace
}  // namespace corvandel::daemon
