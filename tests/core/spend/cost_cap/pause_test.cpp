/*
 * Checks how a process is stopped at a cap, noted in the project's paused.json and later
 * continued, mostly with real children and real signals. A test typically stops a child, waits
 * until the stop is reported, stores a record and calls resume_session, which compares that record
 * with the live process before it sends a signal. The outcome decides what happens to the record:
 * a successful resume or a vanished process removes it, while a mismatch or a process that is
 * still running leaves the file untouched. Two tests need root because they involve processes of
 * different users.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/spend/cost_cap/cost_cap.h"
#include "core/spend/cost_cap/cost_cap_internal.h"
#include "tests/core/spend/cost_cap/child_process.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::cost_cap {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ChildGroup;
using corvandel::testing::proc_shows;
using corvandel::testing::proc_state;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Must stay equal to the --reuid value given to setpriv below, since the wait there compares the
// two.
constexpr std::uint32_t kNobody = 65534;

std::uint32_t my_uid() { return static_cast<std::uint32_t>(::geteuid()); }

// Whole seconds since the epoch, the unit of paused_at in the records.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The kernel hands out only pids below this limit, so a number above it cannot belong to a
// process.
std::uint32_t pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint32_t value = 0;
  in >> value;
  return value;
}

// The pid of a process that has ended and been reaped.
std::uint32_t gone_pid() {
  // end() also reaps the child. Until then an exited process stays behind as a zombie, and its pid
  // still has an entry in /proc.
  ChildGroup child({"true"});
  std::uint32_t pid = child.pid();
  child.end();
  return pid;
}

// Takes the place of send_sigstop and fails the way kill does when no process has the pid.
Result<void> stop_nothing(std::uint32_t) { return fail(Error::os(ESRCH)); }

class PauseRecords : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path project = tmp / "project";
  fs::path paused_file = project / ".corvandel/paused.json";

  // Builds a record that agrees with the live child in pid, owner, command and time, so a test can
  // spoil one field and know that this field caused the refusal. It fits only children running the
  // default sleep.
  PausedSession record_for(const ChildGroup& child, std::string session = "s-1") const {
    return PausedSession{std::move(session), child.pid(), my_uid(), "sleep", unix_now()};
  }
  // Replaces the whole list. A failed ASSERT returns from this helper only.
  void store(const std::vector<PausedSession>& records) { ASSERT_TRUE(write_paused(project, records)); }
};

TEST_F(PauseRecords, InspectProcessReadsStateOwnerCommandAndStart) {
  auto before = std::chrono::system_clock::now();
  ChildGroup child;
  ProcessProbe running = inspect_process(child.pid());
  EXPECT_TRUE(running.alive);
  EXPECT_FALSE(running.stopped);
  EXPECT_EQ(running.uid, my_uid());
  EXPECT_EQ(running.command, "sleep");
  ASSERT_TRUE(running.started_at);
  // Read a little early, never late.
  EXPECT_GT(*running.started_at, before - std::chrono::seconds(2));
  EXPECT_LE(*running.started_at, std::chrono::system_clock::now());

  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGSTOP), 0);
  // A signal takes effect some time after kill returns. Waiting for the reported stop keeps the
  // probe from seeing the child still running.
  ASSERT_TRUE(child.reports_stopped());
  EXPECT_TRUE(inspect_process(child.pid()).stopped);
}

TEST_F(PauseRecords, IdsThatNameNoSingleProcessAreNeverSignalled) {
  // 0 is our own group, UINT32_MAX is -1 (every process) and 2^31 a negative
  // group id once cast to pid_t; the rest name nothing.
  const std::vector<std::uint32_t> ids = {0, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, pid_max() + 1, gone_pid()};
  for (std::uint32_t pid : ids) {
    EXPECT_FALSE(inspect_process(pid).alive) << pid;
    // Calling kill with 0 would reach our own group and succeed, so the error for that id has to
    // come from a check made beforehand.
    auto continued = send_sigcont(pid);
    ASSERT_FALSE(continued) << pid;
    EXPECT_EQ(continued.error().message(), "No such process") << pid;

    store({PausedSession{"s-1", pid, my_uid(), "sleep", unix_now()}});
    auto resumed = resume_session(project, "s-1");
    ASSERT_FALSE(resumed) << pid;
    EXPECT_EQ(*resumed.error().find<ResumeError>(), ResumeError::ProcessGone) << pid;
    // A record whose process is gone can never be resumed, so it is dropped although the call
    // fails.
    EXPECT_EQ(read_file(paused_file), "[]");
  }
}

TEST_F(PauseRecords, AnotherUsersLiveProcessIsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to probe as another user";
  // The probe runs as "nobody" against a process of root's.
  ChildGroup child;
  // The probe has to run with lowered rights, because root may signal any process. Lacking the
  // right to signal must not be mistaken for the process being gone.
  bool alive = corvandel::testing::with_permissions_enforced([&] {
    ProcessProbe probe = inspect_process(child.pid());
    return probe.alive && probe.uid == std::optional<std::uint32_t>(0) && probe.command == "sleep";
  });
  EXPECT_TRUE(alive);
}

TEST_F(PauseRecords, EnforcePausesOnlyTheNamedProcessAndRecordsIt) {
  // A shell leading a group with a sleeping child of its own.
  ChildGroup group({"sh", "-c", "sleep 60 & echo $!; wait"}, true);
  std::string line;
  // Reading byte by byte stops at the newline. Reading to the end of the pipe would block, since
  // the shell keeps it open while it waits.
  char c;
  while (::read(group.child().stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(line));

  const PauseEvent event{15.5, 20.0, 15.0, false};
  std::uint64_t before = unix_now();
  // The event holds a session cost of 15.50, a day total of 20 and a cap of 15, and false marks it
  // as the session cap.
  auto text = enforce_and_track(project, "s-1", event, group.pid(), send_sigstop);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, event.message() + " " + std::string(kPausedNotice));
  EXPECT_EQ(*text,
            "Stopped at $15.50 — session cap is $15.00. Raise the cap to resume. The process is paused, not killed: "
            "resume it with `corvandel cost-cap resume <session>` (or `kill -CONT <pid>` if no pause record was "
            "saved), or raise the cap with `corvandel cost-cap set` and restart.");
  ASSERT_TRUE(group.reports_stopped());
  ASSERT_TRUE(proc_state(grandchild));
  EXPECT_NE(*proc_state(grandchild), 'T') << "the group's other member runs on";

  std::string file = read_file(paused_file);
  // The ordered variant keeps keys as they stand in the file, so their order can be checked; the
  // plain json type would sort them.
  auto document = nlohmann::ordered_json::parse(file);
  ASSERT_EQ(document.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : document[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "pid", "uid", "command", "paused_at"}));
  // Equal only if the file is indented by two spaces and has no newline at its end.
  EXPECT_EQ(file, document.dump(2));
  std::vector<PausedSession> records = read_paused(project);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, "s-1");
  EXPECT_EQ(records[0].pid, group.pid());
  EXPECT_EQ(records[0].uid, my_uid());
  EXPECT_EQ(records[0].command, "sh");
  EXPECT_GE(records[0].paused_at, before);

  ASSERT_TRUE(resume_session(project, "s-1"));
  EXPECT_TRUE(group.reports_continued());
  EXPECT_EQ(read_file(paused_file), "[]");
}

TEST_F(PauseRecords, EnforceWithoutEventOrSignalRecordsNothing) {
  bool called = false;
  // The pid 1234 is arbitrary. That is harmless here because the action passed in sends no signal.
  auto quiet = enforce_and_track(project, "s-1", std::nullopt, 1234, [&](std::uint32_t) -> Result<void> {
    called = true;
    return {};
  });
  EXPECT_EQ(quiet, std::nullopt);
  EXPECT_FALSE(called);

  auto undelivered = enforce_and_track(project, "s-1", PauseEvent{1, 50, 40, true}, 1234, stop_nothing);
  EXPECT_EQ(undelivered,
            "Stopped at $50.00 — today cap is $40.00. Raise the cap to resume. (could not deliver the pause "
            "signal: No such process)");
  // Only a delivered stop is recorded. A record for a process that never stopped would offer a
  // resume with nothing to resume.
  EXPECT_FALSE(fs::exists(paused_file));
}

TEST_F(PauseRecords, RecordPauseKeepsOneRecordPerSession) {
  // Builds a probe that reports a stopped process with the given owner and command whatever the
  // pid, so no real process is needed.
  auto probe_of = [](std::optional<std::uint32_t> uid, std::optional<std::string> command) {
    return [=](std::uint32_t) { return ProcessProbe{true, true, uid, command, std::nullopt}; };
  };
  // Without an owner or a command a later resume would have nothing to compare, so no record is
  // written, yet the call still succeeds.
  ASSERT_TRUE(record_pause_with(project, "a", 10, probe_of(std::nullopt, "x")));
  ASSERT_TRUE(record_pause_with(project, "a", 10, probe_of(7, std::nullopt)));
  EXPECT_FALSE(fs::exists(paused_file));

  write_file(paused_file, "[{\"session_id\": 5}]");  // broken: counts as empty
  ASSERT_TRUE(record_pause_with(project, "a", 10, probe_of(7, "one")));
  ASSERT_TRUE(record_pause_with(project, "b", 11, probe_of(7, "two")));
  // The second pause of "a" removes its old record and appends the new one, which is why "b" now
  // comes first.
  ASSERT_TRUE(record_pause_with(project, "a", 12, probe_of(8, "three")));
  std::vector<PausedSession> records = read_paused(project);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].session_id, "b");
  EXPECT_EQ(records[1].session_id, "a");
  EXPECT_EQ(records[1].pid, 12u);
  EXPECT_EQ(records[1].uid, 8u);
  EXPECT_EQ(records[1].command, "three");
}

TEST_F(PauseRecords, ReadPausedTreatsBrokenFilesAsEmpty) {
  // One bad element voids the list: a negative pid, a missing paused_at or an element that is not
  // an object.
  for (const char* text : {"", "{}", "[{\"session_id\":\"a\",\"pid\":-1,\"uid\":0,\"command\":\"x\",\"paused_at\":0}]",
                           "[{\"session_id\":\"a\",\"pid\":1,\"uid\":0,\"command\":\"x\"}]", "[1]"}) {
    write_file(paused_file, text);
    EXPECT_TRUE(read_paused(project).empty()) << text;
  }
}

TEST_F(PauseRecords, ResumeRefusesAProcessThatIsNotTheOnePaused) {
  ChildGroup child;
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGSTOP), 0);
  ASSERT_TRUE(child.reports_stopped());
  // Despite its name this is a moment one hour ago. Used as paused_at, it puts the pause before
  // the child's start, as when a pid has been reused.
  const std::uint64_t started_later_than = unix_now() - 3600;

  struct Case {
    const char* name;
    PausedSession record;
    ResumeError error;
  };
  PausedSession base = record_for(child);
  auto with = [&](auto change) {
    PausedSession record = base;
    change(record);
    return record;
  };
  const std::vector<Case> cases = {
      {"other owner", with([](PausedSession& r) { r.uid += 1; }), ResumeError::OwnerMismatch},
      {"other command", with([](PausedSession& r) { r.command = "sleepy"; }), ResumeError::IdentityMismatch},
      {"started after the pause", with([&](PausedSession& r) { r.paused_at = started_later_than; }),
       ResumeError::IdentityMismatch},
  };
  for (const Case& c : cases) {
    // The second record has nothing to do with the resume and shows that a refusal leaves other
    // entries alone too.
    store({c.record, PausedSession{"other", 4242, 0, "init", 0}});
    const std::string stored = read_file(paused_file);
    auto result = resume_session(project, "s-1");
    ASSERT_FALSE(result) << c.name;
    ASSERT_NE(result.error().find<ResumeError>(), nullptr) << c.name;
    EXPECT_EQ(*result.error().find<ResumeError>(), c.error) << c.name;
    EXPECT_EQ(result.error().message(), message(c.error)) << c.name;
    EXPECT_EQ(read_file(paused_file), stored) << c.name;
    // Still stopped, so no SIGCONT was sent before the checks failed.
    EXPECT_EQ(proc_state(child.pid()), 'T') << c.name;
  }
}

TEST_F(PauseRecords, ResumeRefusesProcessesOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  ChildGroup other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "60"});
  // setpriv changes the user and then becomes sleep under the same pid. Before that /proc would
  // still show the old owner or name, and the refusal could have another cause.
  corvandel::testing::wait_until([&] { return proc_shows(other.pid(), kNobody, "sleep"); });
  ASSERT_EQ(::kill(static_cast<pid_t>(other.pid()), SIGSTOP), 0);
  ASSERT_TRUE(other.reports_stopped());

  // Whether the record names us or the other user, the process is not ours.
  for (std::uint32_t uid : {my_uid(), kNobody}) {
    // With our uid the record disagrees with the process; with the other uid it agrees, but the
    // process is still not ours. Both are refused, even for root.
    store({PausedSession{"s-1", other.pid(), uid, "sleep", unix_now()}});
    auto result = resume_session(project, "s-1");
    ASSERT_FALSE(result) << uid;
    EXPECT_EQ(result.error().message(), "the process at that pid belongs to a different user; refusing to resume it");
    EXPECT_EQ(read_paused(project).size(), 1u);
    EXPECT_EQ(proc_state(other.pid()), 'T');
  }
}

TEST_F(PauseRecords, ResumeNeedsARecordAndAStoppedProcess) {
  ChildGroup running;
  store({record_for(running, "s-1")});
  const std::string stored = read_file(paused_file);

  auto not_paused = resume_session(project, "s-2");
  ASSERT_FALSE(not_paused);
  EXPECT_EQ(not_paused.error().message(), "no cost-cap pause is recorded for this session");

  auto not_stopped = resume_session(project, "s-1");
  ASSERT_FALSE(not_stopped);
  EXPECT_EQ(not_stopped.error().message(),
            "that session is not currently paused (already resumed, or something else is running)");
  // Neither an unknown session nor a running process changes the file, unlike the vanished process
  // below.
  EXPECT_EQ(read_file(paused_file), stored);

  ChildGroup ended;
  store({record_for(ended, "s-1"), record_for(running, "s-2")});
  // Reaping frees the pid, so the resume finds no process. Only the record of "s-1" goes, and that
  // of the running "s-2" stays.
  ended.end();
  auto gone = resume_session(project, "s-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the paused process no longer exists");
  ASSERT_EQ(read_paused(project).size(), 1u);
  EXPECT_EQ(read_paused(project)[0].session_id, "s-2");
}

}  // namespace
}  // namespace corvandel::cost_cap
