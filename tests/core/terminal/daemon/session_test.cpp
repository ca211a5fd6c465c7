// Daemon sessions with real pseudo-terminals and /bin/sh programs.
#include "core/terminal/daemon/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "core/spend/limit_history/limit_history.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop_handoff::ProviderSessionBinding;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;

// Runs a daemon Session through launch, output, stop and record writing, and checks what it
// reports. Each test makes sessions through the fixture's make or started, drives them with shell
// scripts or direct append, finish and fail calls, then looks from three sides: the state
// snapshot, the replay and event queue of an attachment, and the JSON record on disk. A launched
// session changes on its own threads, so those tests poll with wait_until before asserting;
// sessions that were never launched are mostly driven synchronously. One temporary folder holds
// both the project directory and the record store, and every session must be gone before it is
// removed.
constexpr std::uint64_t kSessionRing = 4 * 1024 * 1024;
// The outer optional says that the session has ended, the inner one carries the exit code. Here
// the outer is set and the inner empty. std::in_place is needed for that: initialising from
// std::nullopt would leave the outer one empty, which is what a running session's attachment
// shows.
const std::optional<std::optional<std::uint32_t>> kEndedWithoutCode{std::in_place};

terminal::PtyCommand sh_command(const std::string& script) {
  return terminal::PtyCommand::program("/bin/sh", {"-c", script});
}

// Joins the chunks without separators, so a test can compare text however the terminal reads
// happened to split it.
std::string replay_text(const Replay& replay) {
  std::string out;
  for (const auto& chunk : replay.chunks) out += chunk.bytes;
  return out;
}

// Every event up to the end of the queue.
std::vector<Event> drain(EventReceiver& receiver) {
  std::vector<Event> events;
  while (auto event = receiver.recv()) events.push_back(std::move(*event));
  return events;
}

// Picks out the Output events and skips Limit and Exited, so the result is the byte stream alone,
// in queue order.
std::string output_of(const std::vector<Event>& events) {
  std::string out;
  for (const auto& event : events) {
    if (const auto* output = std::get_if<Event::Output>(&event.value)) out += output->data;
  }
  return out;
}

struct SessionTest : ::testing::Test {
  // Declared first because cwd's initialiser reads it, and so destroyed last, after the store that
  // works inside the folder.
  TempDir dir;
  fs::path cwd = dir.path() / "project";
  std::shared_ptr<const RecordStore> store;
  std::shared_ptr<RecordsDue> records_due = std::make_shared<RecordsDue>();
  // Weak pointers, so that the fixture does not itself keep a session alive and TearDown can tell
  // whether one is still held. Mutable because make is const and still has to note each session.
  mutable std::vector<std::weak_ptr<Session>> made;

  void SetUp() override {
    fs::create_directories(cwd);
    store = std::make_shared<const RecordStore>(*RecordStore::open(DaemonPaths::in_dir(dir.path() / "daemon")));
  }

  // A session waits for its reader, and with it the final record, when it
  // goes: nothing writes after the test's folder is gone.
  void TearDown() override {
    // The test body's own pointers are gone by now, so an entry that has not expired means
    // something else still holds a session that could write into the folder.
    EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](const auto& session) { return session.expired(); }));
  }

  SessionSpec session_spec(terminal::TerminalTarget target = terminal::TerminalTarget::shell()) const {
    SessionSpec session_spec;
    session_spec.target = target;
    session_spec.cwd = cwd;
    session_spec.cols = 80;
    session_spec.rows = 24;
    return session_spec;
  }

  // Builds a pending session with nothing launched. When custom is given it replaces the whole
  // spec, and target then has no effect. The session gets the store the fixture holds at the time
  // of the call, so a test can swap the store between two sessions.
  std::shared_ptr<Session> make(std::optional<ProviderSessionBinding> binding = std::nullopt,
                                terminal::TerminalTarget target = terminal::TerminalTarget::shell(),
                                std::optional<SessionSpec> custom = std::nullopt) const {
    auto session = Session::managed(util::new_uuid_v4(), custom.value_or(session_spec(target)), kSessionRing,
                                    std::move(binding), store, records_due);
    made.push_back(session);
    return session;
  }

  // Makes a session and launches the script in it. A failed launch is only an EXPECT, since
  // gtest's ASSERT macros cannot return from a function with a result; the test goes on with the
  // session that did not start.
  std::shared_ptr<Session> started(const std::string& script) const {
    auto session = make();
    auto result = Session::start(session, sh_command(script));
    EXPECT_TRUE(result) << result.error().full_message();
    return session;
  }

  fs::path record_path(const Session& session) const { return store->records_dir() / (session.id() + ".json"); }

  // Reads the record back from disk, not from the session's memory. Empty means that no file
  // exists; a file that is there is expected to parse.
  std::optional<SessionRecord> stored(const Session& session) const {
    if (!fs::exists(record_path(session))) return std::nullopt;
    auto value = util::parse_strict(corvandel::testing::read_file(record_path(session)));
    return *read_session_record(*value);
  }

  // Ended, with the record written by the reader thread's finish, so that
  // no thread of the session writes after the test's folder is gone.
  bool settled(const Session& session) const {
    // One snapshot serves both checks. The in-memory state can end before the record is written,
    // so a state that is no longer live is not enough: the file must show the same state and an
    // end time.
    SessionInfo info = session.info();
    if (info.state.is_live()) return false;
    auto record = stored(session);
    return record && record->info.state == info.state && record->ended_at;
  }
};

// Two calls with the same native id still give bindings with different ownership tokens. A test
// that wants the same owner has to copy the token over.
ProviderSessionBinding exact_binding(const fs::path& cwd, const std::string& native_id) {
  model::AgentInstall install{model::AgentName::Codex, "/usr/bin/codex", "1.0", "path", "/tmp/codex-home"};
  model::SessionRef ref;
  ref.id = native_id;
  ref.cwd = cwd;
  ref.native_path = "/tmp/codex-home/sessions/" + native_id + ".jsonl";
  return ProviderSessionBinding::resumed(model::AgentName::Codex, install, ref);
}

TEST_F(SessionTest, ProgramRunsWithTheDaemonMarkerAndItsExitIsRecorded) {
  auto session = started("printf \"daemon=$CORVANDEL_DAEMON\"; exit 3");
  wait_until([&] { return settled(*session); });

  SessionInfo info = session->info();
  EXPECT_EQ(info.state, SessionState{SessionState::Exited{3}});
  EXPECT_TRUE(info.pid.has_value());
  EXPECT_EQ(replay_text(session->attach(0).replay), "daemon=1");
  EXPECT_EQ(info.first_seq, 0u);
  // Sequence numbers count bytes: "daemon=1" is 8 bytes, so the output covers 0 to 7 and the next
  // byte would be 8.
  EXPECT_EQ(info.next_seq, 8u);

  auto record = stored(*session);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->info.state, info.state);
  // The record keeps output as base64, so the 8 bytes become 12 characters, the last one padding.
  EXPECT_EQ(record->output, "ZGFlbW9uPTE=");
  EXPECT_TRUE(record->ended_at.has_value());
}

TEST_F(SessionTest, BackgroundProcessHoldingTheTerminalDoesNotHideTheExit) {
  // The ignored HUP is inherited by sleep, which therefore survives the shell's exit and keeps the
  // terminal open. End of file on the terminal would not arrive for 300 seconds, so the exit has
  // to be noticed by another way.
  auto session = started("trap '' HUP; sleep 300 & echo \"holder=$!\"; exit 7");
  wait_until([&] { return settled(*session); });
  EXPECT_EQ(session->info().state, SessionState{SessionState::Exited{7}});

  std::string out = replay_text(session->attach(0).replay);
  auto at = out.find("holder=");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the 7 characters of "holder="; stoi stops at the line ending after the digits.
  pid_t holder = std::stoi(out.substr(at + 7));
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(holder, 0), 0) << "the exit was told while the holder kept the terminal";
  ::kill(holder, SIGKILL);
}

TEST_F(SessionTest, AttachingToARunningSessionContinuesLiveOutputExactlyAtTheReplayEnd) {
  // Echo is switched off before "first" is printed, so once that word shows, the typed "go" will
  // not come back as output. The read then holds the program until the test has attached.
  auto session = started("stty -echo; echo first; read line; echo \"second:$line\"; exit 4");
  wait_until([&] { return replay_text(session->attach(0).replay).find("first") != std::string::npos; });

  Attachment attachment = session->attach(0);
  EXPECT_FALSE(attachment.replay.gap);
  EXPECT_FALSE(attachment.exit);
  ASSERT_TRUE(attachment.events);
  ASSERT_TRUE(session->write("go\n"));
  std::vector<Event> events = drain(*attachment.events);

  ASSERT_FALSE(events.empty());
  // Live output must begin at the replay's end, with no byte missing or sent twice. If the replay
  // ended at 7 after "first\r\n", the first Output has seq 7, and an 11-byte "second:go\r\n" moves
  // next to 18. The loop leaves out the last event, which is the exit.
  std::uint64_t next = attachment.replay.end;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& output = std::get<Event::Output>(events[i].value);
    EXPECT_EQ(output.seq, next);
    next += output.data.size();
  }
  EXPECT_EQ(events.back(), Event{Event::Exited{4}});
  EXPECT_EQ(replay_text(attachment.replay) + output_of(events), replay_text(session->attach(0).replay));
  EXPECT_NE(output_of(events).find("second:go"), std::string::npos);
}

TEST_F(SessionTest, AttachingToAnEndedSessionGivesTheReplayAndTheEnding) {
  auto exited = started("printf done; exit 9");
  wait_until([&] { return settled(*exited); });
  // Attaching at 2 skips the first two bytes of "done". An ended session hands over no queue: the
  // ending is in the attachment itself.
  Attachment attachment = exited->attach(2);
  EXPECT_EQ(replay_text(attachment.replay), "ne");
  EXPECT_FALSE(attachment.events);
  EXPECT_EQ(attachment.exit, std::optional<std::optional<std::uint32_t>>(9u));

  // Neither of these ever ran a program, so they end without a code.
  auto stopped = make();
  stopped->terminate();
  auto failed = make();
  failed->fail("boom");
  for (const auto& session : {stopped, failed}) {
    Attachment ending = session->attach(0);
    EXPECT_FALSE(ending.events);
    EXPECT_EQ(ending.exit, kEndedWithoutCode);
  }
}

TEST_F(SessionTest, InputIsRefusedUnlessTheSessionIsRunning) {
  // One session for each way of not running: not yet launched, stopped before launch, failed, and
  // exited by itself. All give the same refusal.
  auto pending = make();
  auto stopped = make();
  stopped->terminate();
  auto failed = make();
  failed->fail("boom");
  auto exited = started("exit 0");
  wait_until([&] { return settled(*exited); });
  for (const auto& session : {pending, stopped, failed, exited}) {
    auto written = session->write("x");
    ASSERT_FALSE(written) << session->info().state.kind();
    EXPECT_EQ(written.error().full_message(), "session is not running");
  }
}

TEST_F(SessionTest, ResizeRaisesZeroToOneAndWorksUntilTheHandleIsReleased) {
  // The read keeps the shell waiting until the resize has been made, so stty size reports the new
  // size. It prints rows then columns, and the terminal turns the newline into "\r\n".
  auto session = started("stty -echo; echo ready; read line; stty size; exit 0");
  wait_until([&] { return replay_text(session->attach(0).replay).find("ready") != std::string::npos; });
  ASSERT_TRUE(session->resize(0, 0));
  ASSERT_TRUE(session->write("\n"));
  wait_until([&] { return settled(*session); });
  EXPECT_NE(replay_text(session->attach(0).replay).find("1 1\r\n"), std::string::npos);

  // The exited program's terminal is still held; a stop releases it.
  EXPECT_TRUE(session->resize(100, 30));
  session->terminate();
  auto refused = session->resize(100, 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "session is not running");
}

TEST_F(SessionTest, TerminatingAPendingSessionEndsItAtOnceAndItsLaunchIsRefused) {
  auto session = make();
  Attachment attachment = session->attach(0);
  session->terminate();
  // No reader thread exists for a pending session, so terminate itself must queue the ending and
  // close the queue.
  EXPECT_EQ(attachment.events->recv(), std::optional<Event>(Event{Event::Exited{std::nullopt}}));
  EXPECT_TRUE(attachment.events->closed());

  auto launched = Session::start(session, sh_command("touch started"));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().full_message(), "session was stopped before launch");
  // A caller reports the refused launch through fail, as for any launch error. Stopped is already
  // final and must not turn into Failed.
  session->fail(launched.error().full_message());
  EXPECT_EQ(session->info().state, SessionState{SessionState::Stopped{}});
  // The script would have created this file in the session's working directory, so its absence
  // shows that no program ran.
  EXPECT_FALSE(fs::exists(cwd / "started"));
}

TEST_F(SessionTest, TerminatingARunningSessionStopsItAndReportsTheExitCodeToItsSubscribers) {
  // With exec, sleep takes the shell's place and is the session's own process, so the hangup ends
  // it directly and its exit code is the one reported.
  auto session = started("echo up; exec sleep 30");
  wait_until([&] { return session->info().next_seq > 0; });
  // Attaching at the current end leaves the earlier output out of the replay; the queue then
  // brings what follows.
  Attachment attachment = session->attach(session->info().next_seq);
  session->terminate();
  // The state is Stopped as soon as terminate returns, before the program's exit has been taken
  // from the queue.
  EXPECT_EQ(session->info().state, SessionState{SessionState::Stopped{}});

  std::vector<Event> events = drain(*attachment.events);
  ASSERT_FALSE(events.empty());
  // A death by signal is told as 128 plus the signal number, so SIGHUP, which is 1, gives 129.
  // Only subscribers present at the stop learn this code: the state stays Stopped, and a later
  // attach sees an ending without one.
  EXPECT_EQ(events.back(), Event{Event::Exited{128u + SIGHUP}});
  EXPECT_EQ(session->info().state, SessionState{SessionState::Stopped{}});
  EXPECT_EQ(session->attach(0).exit, kEndedWithoutCode);
  wait_until([&] { return stored(*session) && stored(*session)->info.state == session->info().state; });
}

// The program takes the first keystrokes only: once it says so, the write
// is under way and waits for room that never comes. The stop must not wait
// behind it.
TEST_F(SessionTest, StopDoesNotWaitBehindInputThatTheProgramDoesNotRead) {
  // Raw mode hands over bytes without waiting for a newline, which the typed x's never contain, so
  // head can return after one. After "took" nothing reads the terminal any more.
  auto session = started("stty raw -echo; echo up; head -c 1 >/dev/null; echo took; exec sleep 30");
  auto shows = [&](const char* text) { return replay_text(session->attach(0).replay).find(text) != std::string::npos; };
  wait_until([&] { return shows("up"); });
  std::optional<Result<void>> written;
  // One mebibyte is far more than a terminal's input queue holds, so this write cannot complete
  // and needs a thread of its own.
  std::thread typist([&] { written = session->write(std::string(1 << 20, 'x')); });
  wait_until([&] { return shows("took"); });

  ASSERT_TRUE(session->stop_owned());
  // The stop has to come before the join, since only the stop frees the typist early. written is
  // read only after the join, so the two threads do not touch it at once.
  typist.join();
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  wait_until([&] { return settled(*session); });
  EXPECT_FALSE(session->attach(0).events);
}

TEST_F(SessionTest, FailedLaunchLeavesItsLineInTheOutputAndEndsFailed) {
  fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  SessionSpec removed = session_spec();
  removed.cwd = gone;
  auto session = make(std::nullopt, removed.target, removed);
  Attachment attachment = session->attach(0);
  // The folder goes away between making the session and launching it, so the launch must check the
  // directory again itself.
  fs::remove(gone);

  auto launched = Session::start(session, sh_command("exit 0"));
  ASSERT_FALSE(launched);
  // A failed start leaves the state alone; it is the caller's fail that ends the session.
  EXPECT_EQ(session->info().state, SessionState{SessionState::Pending{}});
  std::string message = launched.error().full_message();
  EXPECT_EQ(message, "workspace is no longer a valid absolute directory");
  session->fail(message);

  // The failure line enters the output like program text, so it takes sequence numbers from 0 and
  // reaches both the replay and current subscribers, ahead of the ending.
  std::string line = "\r\n[corvandel daemon] launch failed: " + message + "\r\n";
  EXPECT_EQ(session->info().state, SessionState{SessionState::Failed{message}});
  EXPECT_EQ(replay_text(session->attach(0).replay), line);
  std::vector<Event> events = drain(*attachment.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{Event::Output{0, line}}));
  EXPECT_EQ(events[1], Event{Event::Exited{std::nullopt}});
}

// Both sessions get the same line. The agent's queue holds the output, then the limit, then the
// end; the shell's has no limit in it.
TEST_F(SessionTest, AgentOutputReportsLimitsAndAShellNeverDoes) {
  auto agent = make(std::nullopt, terminal::TerminalTarget::agent(model::AgentName::Claude));
  auto shell = make();
  Attachment agent_events = agent->attach(0);
  Attachment shell_events = shell->attach(0);
  for (const auto& session : {agent, shell}) session->append("Claude AI usage limit reached\n");

  agent->terminate();
  shell->terminate();
  std::vector<Event> seen = drain(*agent_events.events);
  ASSERT_EQ(seen.size(), 3u);
  const auto* limit = std::get_if<Event::Limit>(&seen[1].value);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->event.kind, limits::LimitKind::UsageLimit);
  EXPECT_EQ(agent->info().last_limit, limit->event);
  auto history = limit_history::read_all(cwd);
  ASSERT_TRUE(history);
  // Both sessions share this project directory, so a single entry also shows that the shell added
  // none.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].session_id, agent->id());

  std::vector<Event> shell_seen = drain(*shell_events.events);
  EXPECT_EQ(shell_seen.size(), 2u);  // the output and the end
  EXPECT_FALSE(shell->info().last_limit);
}

TEST_F(SessionTest, SubscriberThatTakesNothingIsCutOffOnceItsQueueIsFull) {
  auto session = make();
  Attachment slow = session->attach(0);
  { Attachment departed = session->attach(0); }
  // The departed subscriber is dropped by the next append that tries to reach it, not at the
  // moment its receiver goes.
  session->append("x");
  EXPECT_EQ(session->with_output([](session::Output& output) { return output.subscribers.size(); }), 1u)
      << "a subscriber whose receiver is gone is removed";
  // A whole read fills an event: the pieces are not joined.
  const std::string read(Session::kReadBuffer, 'y');
  // The "x" already holds one place, so the last of these reads finds the queue full and cuts the
  // subscriber off. With a capacity of 4, "x" and three reads would be kept and the fourth read
  // lost.
  for (std::size_t i = 0; i < kEventQueueCapacity; ++i) session->append(read);
  session->terminate();

  // What was queued before the cut can still be received; the ending from terminate comes too late
  // to join it.
  std::vector<Event> events = drain(*slow.events);
  EXPECT_EQ(events.size(), kEventQueueCapacity);
  EXPECT_EQ(output_of(events), "x" + std::string((kEventQueueCapacity - 1) * read.size(), 'y'));
  EXPECT_TRUE(std::holds_alternative<Event::Output>(events.back().value)) << "no Exited after a cut";
  EXPECT_TRUE(slow.events->closed());
}

// A terminal that takes nothing while the program writes line by line,
// then exits: every line waits for it, in order, and the exit comes after
// the last one (the lines used to fill the queue a piece each and cut the
// terminal off, its exit never told).
TEST_F(SessionTest, TerminalThatTakesNothingGetsEveryPieceAndTheExitAfterTheLast) {
  auto session = make();
  int ends[2];
  // Non-blocking ends, so that a write to a full pipe returns at once and cannot hang the test.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  // Held open but not read: a pipe without a read end would make writes fail, which is a terminal
  // gone away and not one that is merely slow.
  util::UniqueFd read_end(ends[0]);
  auto sink = std::make_shared<TerminalSink>(util::UniqueFd(ends[1]));
  Attachment attached = session->attach(0, sink);
  std::string expected;
  // 20,000 small appends, 128,894 bytes in all. Small pieces must be joined while they wait, or
  // their number would fill the queue.
  for (int line = 1; line <= 20000; ++line) {
    std::string piece = std::to_string(line) + "\r\n";
    session->append(piece);
    expected += piece;
  }
  // Called directly, in place of a reader thread, because no program was launched.
  session->finish(SessionState{SessionState::Exited{0}});

  std::vector<Event> events = drain(*attached.events);
  EXPECT_EQ(output_of(events), expected);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{Event::Exited{0}}));
}
// The session's reader tells the records' writer once a write is due and
// writes nothing itself: a reader waiting on the disk would hold up output.
TEST_F(SessionTest, OutputIsWrittenToTheRecordAtMostOnceASecondAndNeverByTheReader) {
  auto session = make();
  // Writes the record now and so starts the one-second interval; the append that follows falls
  // inside it and is not yet due.
  ASSERT_TRUE(session->persist());
  session->append("early");
  EXPECT_FALSE(records_due->wait({}, 0ms));
  session->persist_if_due();
  EXPECT_EQ(stored(*session)->output, "");
  // The unwritten output stays marked, so a later write will pick it up.
  EXPECT_TRUE(session->with_output([](session::Output& output) { return output.dirty; }));

  // Moves the last write two seconds back so that the interval is over without a sleep.
  session->with_output([](session::Output& output) { output.last_persist -= 2s; });
  session->append("late");
  session->append("r");
  // The appends only gave notice; the file changes in persist_if_due, which the test calls in the
  // writer's place.
  EXPECT_EQ(stored(*session)->output, "");
  EXPECT_TRUE(records_due->wait({}, 0ms));
  EXPECT_FALSE(records_due->wait({}, 0ms)) << "told once until the record is written";
  session->persist_if_due();
  EXPECT_EQ(stored(*session)->output, "ZWFybHlsYXRlcg==");
  EXPECT_FALSE(session->with_output([](session::Output& output) { return output.dirty; }));

  // The interval is over again, but nothing is dirty. Removing the file first makes any write
  // visible, as it would bring the file back.
  session->with_output([](session::Output& output) { output.last_persist -= 2s; });
  fs::remove(record_path(*session));
  session->persist_if_due();
  EXPECT_FALSE(fs::exists(record_path(*session))) << "nothing new to write";
}

TEST_F(SessionTest, RecoveryErrorIsCutToTwoThousandFortyEightCharactersAndWrittenOnlyWhenItChanges) {
  auto session = make();
  std::string long_text;
  // Each "é" is two bytes in UTF-8, so the text is 2,100 characters and 4,200 bytes. The cut
  // counts characters: 2,048 remain, which is 4,096 bytes, and no character is split.
  for (int i = 0; i < 2100; ++i) long_text += "é";
  session->recovery_error(long_text);
  std::string kept = *session->info().recovery_error;
  EXPECT_EQ(kept.size(), 2048u * 2);
  EXPECT_EQ(stored(*session)->info.recovery_error, kept);

  fs::remove(record_path(*session));
  // The full text is offered again, so it has to be cut before it is compared; 4,200 bytes against
  // the kept 4,096 would look like a change each time.
  session->recovery_error(long_text);
  EXPECT_FALSE(fs::exists(record_path(*session))) << "the same message again writes nothing";
}

TEST_F(SessionTest, FailedRecordWriteOfTheOutputBecomesTheRecoveryError) {
  auto session = make();
  // Taking the folder away makes the next record write fail.
  fs::remove_all(store->records_dir());
  session->with_output([](session::Output& output) { output.last_persist -= 2s; });
  session->append("x");
  ::testing::internal::CaptureStderr();
  session->persist_if_due();
  std::string printed = ::testing::internal::GetCapturedStderr();

  std::string expected = "Session recovery state could not be saved: could not persist daemon session record: "
                         "No such file or directory";
  EXPECT_EQ(printed, "corvandel daemon: " + expected + "\n");
  EXPECT_EQ(session->info().recovery_error, expected);
  // A failed write must not count as done: the output stays dirty and can be tried again.
  EXPECT_TRUE(session->with_output([](session::Output& output) { return output.dirty; }));

  // Records go only into the folder the store opened, never into one made
  // in its place: a later good write is another session's.
  fs::create_directories(store->records_dir());
  EXPECT_FALSE(session->persist());
  // Opens a fresh store on the same path. Sessions made from here on use it, while the first
  // session keeps the store it was given.
  store = std::make_shared<const RecordStore>(*RecordStore::open(DaemonPaths::in_dir(dir.path() / "daemon")));
  auto later = make();
  later->recovery_error(expected);
  later->append("y");
  ASSERT_TRUE(later->persist()) << "the new folder is another store's";
  EXPECT_EQ(later->info().recovery_error, expected) << "a later good write does not clear it";
}

TEST_F(SessionTest, BindingReplacementKeepsOwnershipAndExactIdentity) {
  ProviderSessionBinding current = exact_binding(cwd, "native-1");
  auto session = make(current, terminal::TerminalTarget::agent(model::AgentName::Codex));
  session->recovery_error("stale");

  // Same native session but a token of its own, so ownership is what refuses it.
  ProviderSessionBinding foreign = exact_binding(cwd, "native-1");
  auto refused = session->set_provider(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "Refusing to replace native binding ownership");

  ProviderSessionBinding other_session = exact_binding(cwd, "native-2");
  // With the owner's token copied in, the ownership check passes and the identity check is
  // reached: once with another native id, once with an origin that is no longer exact.
  other_session.token = current.token;
  ProviderSessionBinding not_exact = current;
  not_exact.origin.value = desktop_handoff::Origin::Untracked{"lost"};
  for (const auto& offered : {other_session, not_exact}) {
    auto changed = session->set_provider(offered);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().full_message(), "Refusing to replace exact native session identity");
  }
  // A refused offer leaves the binding as it was.
  EXPECT_EQ(session->provider()->origin, current.origin);

  ProviderSessionBinding refreshed = current;
  // Details such as the title may change as long as token and native id stay. Accepting the offer
  // also clears the earlier recovery error and writes the binding to the record.
  std::get<desktop_handoff::Origin::Exact>(refreshed.origin.value).session.title = "new title";
  ASSERT_TRUE(session->set_provider(refreshed));
  SessionInfo info = session->info();
  EXPECT_FALSE(info.recovery_error);
  ASSERT_TRUE(info.native_session);
  EXPECT_EQ(info.native_session->id, "native-1");
  EXPECT_EQ(stored(*session)->binding->token, current.token);
}

TEST_F(SessionTest, ForgottenSessionWritesNothingAnyMore) {
  auto session = make();
  ASSERT_TRUE(session->persist());
  ASSERT_TRUE(session->forget());
  EXPECT_FALSE(fs::exists(record_path(*session)));
  // After forget, persist still reports success but does nothing, so a late write from any path,
  // the stop below included, cannot bring the record back.
  ASSERT_TRUE(session->persist());
  session->terminate();
  EXPECT_FALSE(fs::exists(record_path(*session)));
}

TEST_F(SessionTest, StopOfAnInterruptedSessionIsRefusedAndOfAnEndedOneChangesNothingElse) {
  auto interrupted = make();
  // The state is set by hand, since no call in these tests leads to Interrupted. The session holds
  // no process here, so a stop could not be confirmed.
  interrupted->with_output(
      [](session::Output& output) { output.state.value = SessionState::Interrupted{"daemon restarted"}; });
  auto refused = interrupted->stop_owned();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(),
            "Cannot confirm Stop: daemon ownership was lost. Check the original process before resuming or "
            "forgetting this interrupted session");

  auto exited = started("exit 2");
  wait_until([&] { return settled(*exited); });
  SessionInfo before = exited->info();
  // Removing the record shows that the stop writes it again, even though the state stays Exited
  // with code 2.
  fs::remove(record_path(*exited));
  ASSERT_TRUE(exited->stop_owned());
  EXPECT_EQ(exited->info().state, before.state);
  EXPECT_FALSE(exited->resize(80, 24)) << "the process handle was released";
  EXPECT_TRUE(fs::exists(record_path(*exited)));
}

}  // namespace
}  // namespace corvandel::daemon
