/*
 * Puts a LocalMachine through starts, stops, sleeps, checkpoints, turns and tool output, and
 * checks the state it ends in, the error it returns and the events it sends out. machine_in brings
 * a new machine to a starting state. A SessionHeard is mostly attached only after that set-up, so
 * it records what the tested step emits, and label() flattens the events into strings that can be
 * compared in order. The table test covers single operations from four starting states; the tests
 * after it cover sequences, where labels, open work and checkpoints carry over from one call to
 * the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/workspace/machine/endpoint_session.h"
#include "core/workspace/machine/machine.h"

namespace corvandel::machine {
namespace {

// "session:up", "meter:active", "turnStarted", …: enough to tell the
// events of one operation apart.
std::string label(const MachineEvent& event) {
  // The event holds one alternative at a time, so at most one suffix is added: a SessionEvent
  // gives "session:up", while a checkpoint stays plain "checkpoint".
  std::string out(kind(event));
  if (const auto* session = std::get_if<SessionEvent>(&event)) out += ":" + std::string(name(session->state));
  if (const auto* meter = std::get_if<MeterEvent>(&event)) out += ":" + std::string(name(meter->activity));
  return out;
}

// The listener captures this object's address, so the recorder has to stay where it is while the
// machine can still emit. Whole events are kept rather than labels, so that a test can also take
// one out with std::get and look at its fields.
struct SessionHeard {
  std::vector<MachineEvent> events;
  Listener listener() {
    return [this](const MachineEvent& event) { events.push_back(event); };
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(label(event));
    return out;
  }
};

// Up and UpWithWork both report SessionState::Up. They are kept apart because open work makes stop
// and sleep fail.
enum class From { Down, Up, UpWithWork, Sleeping };

// Uses EXPECT_TRUE because the ASSERT macros return without a value and would not compile in a
// function that returns a machine. A set-up step that fails is therefore reported, but the test
// runs on.
LocalMachine machine_in(From from) {
  LocalMachine machine;
  if (from == From::Down) return machine;
  EXPECT_TRUE(machine.start());
  if (from == From::UpWithWork) {
    EXPECT_TRUE(machine.begin_turn_in("t1", "codex", "/p"));
  }
  if (from == From::Sleeping) {
    EXPECT_TRUE(machine.sleep());
  }
  return machine;
}

using Op = std::function<Result<void>(LocalMachine&)>;

// Drops the value and keeps the error, so operations with different result types fit the one Op
// signature and the table can still compare messages.
template <class T>
Result<void> discard(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  return {};
}

const Op kStart = [](LocalMachine& m) { return discard(m.start()); };
const Op kStop = [](LocalMachine& m) { return discard(m.stop()); };
const Op kSleep = [](LocalMachine& m) { return discard(m.sleep()); };
const Op kWake = [](LocalMachine& m) { return discard(m.wake()); };
const Op kCheckpoint = [](LocalMachine& m) { return discard(m.checkpoint()); };
const Op kBeginOther = [](LocalMachine& m) { return m.begin_turn_in("t2", "claude", "/q"); };
// Uses the thread of machine_in's turn, "t1", but another agent and folder. The refusal the table
// expects thus hangs on the thread, not on the labels.
const Op kBeginSame = [](LocalMachine& m) { return m.begin_turn_in("t1", "claude", "/q"); };

// A null error marks a row that must succeed. Rows that must fail name the message and leave
// events empty, since a refused operation is silent.
struct Transition {
  const char* name;
  From from;
  Op op;
  SessionState after;
  std::vector<std::string> events;  // when it succeeds
  const char* error = nullptr;      // when it fails
};

TEST(LocalMachine, StateTable) {
  // In the rows that succeed, a meter follows only where the session state or the activity
  // changes. Starting a machine that is up, or stopping one that is down, repeats the session
  // event alone, and a second turn adds no meter because the machine is already active. Starting a
  // sleeping machine gives the same events as waking it.
  const Transition table[] = {
      {"down start", From::Down, kStart, SessionState::Up, {"session:up", "meter:idle"}},
      {"down stop", From::Down, kStop, SessionState::Down, {"session:down"}},
      {"down sleep", From::Down, kSleep, SessionState::Down, {}, "Start the machine first"},
      {"down wake", From::Down, kWake, SessionState::Down, {}, "The machine is not asleep"},
      {"down checkpoint", From::Down, kCheckpoint, SessionState::Down, {}, "Start the machine first"},
      {"down begin", From::Down, kBeginOther, SessionState::Down, {}, "Start the machine first"},
      {"up start", From::Up, kStart, SessionState::Up, {"session:up"}},
      {"up stop", From::Up, kStop, SessionState::Down, {"session:down", "meter:idle"}},
      {"up sleep", From::Up, kSleep, SessionState::Sleeping, {"session:sleeping", "meter:idle"}},
      {"up wake", From::Up, kWake, SessionState::Up, {}, "The machine is not asleep"},
      {"up checkpoint", From::Up, kCheckpoint, SessionState::Up, {"checkpoint"}},
      {"up begin", From::Up, kBeginOther, SessionState::Up, {"turnStarted", "meter:active"}},
      {"working start", From::UpWithWork, kStart, SessionState::Up, {"session:up"}},
      {"working stop",
       From::UpWithWork,
       kStop,
       SessionState::Up,
       {},
       "Stop the running turn before stopping the machine"},
      {"working sleep", From::UpWithWork, kSleep, SessionState::Up, {}, "Wait for the turn to finish before sleeping"},
      {"working checkpoint", From::UpWithWork, kCheckpoint, SessionState::Up, {"checkpoint"}},
      {"working begin another", From::UpWithWork, kBeginOther, SessionState::Up, {"turnStarted"}},
      {"working begin same thread", From::UpWithWork, kBeginSame, SessionState::Up, {}, "A turn is already running"},
      {"sleeping start", From::Sleeping, kStart, SessionState::Up, {"session:up", "meter:idle"}},
      {"sleeping stop", From::Sleeping, kStop, SessionState::Down, {"session:down", "meter:idle"}},
      {"sleeping sleep", From::Sleeping, kSleep, SessionState::Sleeping, {}, "The machine is asleep"},
      {"sleeping wake", From::Sleeping, kWake, SessionState::Up, {"session:up", "meter:idle"}},
      {"sleeping checkpoint", From::Sleeping, kCheckpoint, SessionState::Sleeping, {}, "The machine is asleep"},
      {"sleeping begin", From::Sleeping, kBeginOther, SessionState::Sleeping, {}, "The machine is asleep"},
  };
  for (const Transition& row : table) {
    // A new machine for each row keeps one row's outcome from reaching the next. The runner and
    // the amount of open work are read before the operation, and the listener comes last so that
    // the set-up events are not heard.
    LocalMachine machine = machine_in(row.from);
    std::string runner = machine.runner_id();
    std::size_t work = machine.open_work().size();
    SessionHeard heard;
    machine.listen(heard.listener());
    Result<void> outcome = row.op(machine);
    EXPECT_EQ(machine.state(), row.after) << row.name;
    // A refused operation must leave no trace: same open work, no events, and the state named in
    // the row. The ASSERT lines end the whole table at the first wrong outcome, while the EXPECT
    // lines let the later rows run.
    if (row.error != nullptr) {
      ASSERT_FALSE(outcome) << row.name;
      EXPECT_EQ(outcome.error().message(), row.error) << row.name;
      EXPECT_TRUE(heard.events.empty()) << row.name;
      EXPECT_EQ(machine.open_work().size(), work) << row.name;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().message();
    EXPECT_EQ(heard.labels(), row.events) << row.name;
    // Only a start from down makes a new runner.
    EXPECT_EQ(machine.runner_id() != runner, std::string(row.name) == "down start") << row.name;
  }
}

TEST(LocalMachine, StartFromDownForgetsWorkAndLabelsButKeepsCheckpoints) {
  LocalMachine machine;
  ASSERT_TRUE(machine.start());
  ASSERT_TRUE(machine.begin_turn_in("t1", "codex", "/p"));
  // Taken while the turn runs. The turn then has to end before stop(), which refuses while work is
  // open.
  std::string checkpoint = machine.checkpoint().value();
  ASSERT_TRUE(machine.end_turn("t1", "codex", true));
  ASSERT_TRUE(machine.stop());
  std::string old_runner = machine.runner_id();

  SessionSummary started = machine.start().value();
  EXPECT_NE(started.runner_id, old_runner);
  EXPECT_EQ(machine.project_root(), "");
  EXPECT_EQ(machine.agent(), "");
  // Attached after the second start, so only the restore is heard. The checkpoint made under the
  // old runner is still found under the new one.
  SessionHeard heard;
  machine.listen(heard.listener());
  EXPECT_EQ(machine.restore(checkpoint).value().state, SessionState::Up);
  EXPECT_EQ(heard.labels(), std::vector<std::string>{"checkpoint"});
}

TEST(LocalMachine, MeterCarriesTheSessionLabelsAndOpenWork) {
  LocalMachine machine;
  ASSERT_TRUE(machine.start());
  SessionHeard heard;
  machine.listen(heard.listener());
  ASSERT_TRUE(machine.begin_turn_in("t1", "codex", "/p"));
  // Index 0 is turnStarted and index 1 the meter, the order of the "up begin" row in the table.
  const auto& meter = std::get<MeterEvent>(heard.events.at(1));
  EXPECT_EQ(meter.runner_id, machine.runner_id());
  EXPECT_EQ(meter.project_root, "/p");
  EXPECT_EQ(meter.agent, "codex");
  EXPECT_EQ(meter.open_agent_work, 1u);
  EXPECT_GT(meter.at_ms, 0);
}

TEST(LocalMachine, EndingTurnsHandsTheLabelsBackAndMetersOnlyTheLast) {
  LocalMachine machine;
  ASSERT_TRUE(machine.start());
  ASSERT_TRUE(machine.begin_turn_in("t1", "codex", "/first"));
  ASSERT_TRUE(machine.begin_turn_in("t2", "claude", "/second"));
  EXPECT_EQ(machine.agent(), "claude");
  SessionHeard heard;
  machine.listen(heard.listener());

  // Work goes from two turns to one, so the machine stays active and no meter is due. The labels
  // fall back to those of t1, which is still open.
  ASSERT_TRUE(machine.end_turn("t2", "claude", true));
  EXPECT_EQ(heard.labels(), std::vector<std::string>{"turnFinished"});
  EXPECT_EQ(machine.agent(), "codex");
  EXPECT_EQ(machine.project_root(), "/first");

  // The last open turn ends here, so meter:idle follows its turnFinished. The false must come
  // through as ok in the second event.
  ASSERT_TRUE(machine.end_turn("t1", "codex", false));
  EXPECT_EQ(heard.labels(), (std::vector<std::string>{"turnFinished", "turnFinished", "meter:idle"}));
  EXPECT_FALSE(std::get<TurnFinished>(heard.events[1]).ok);

  // A thread without open work still hears its end, without a meter.
  ASSERT_TRUE(machine.end_turn("t9", "grok", true));
  EXPECT_EQ(heard.labels().back(), "turnFinished");
  // Four events are three turnFinished and the one meter:idle from before. The agent label still
  // moves to "grok", although t9 had no work to close.
  EXPECT_EQ(heard.events.size(), 4u);
  EXPECT_EQ(machine.agent(), "grok");
}

TEST(LocalMachine, BeginWithoutFolderKeepsTheProjectAndTakesTheAgent) {
  LocalMachine machine;
  ASSERT_TRUE(machine.start());
  ASSERT_TRUE(machine.begin_turn_in("t1", "codex", "/p"));
  ASSERT_TRUE(machine.end_turn("t1", "codex", true));
  // The two empty arguments are treated differently: the empty folder leaves "/p" in place, while
  // the empty agent replaces "codex".
  ASSERT_TRUE(machine.begin_turn_in("t2", "", ""));
  EXPECT_EQ(machine.project_root(), "/p");
  EXPECT_EQ(machine.agent(), "");
  // The endpoint's own begin puts the current project into the turn.
  ASSERT_TRUE(endpoint::start_turn(machine, "t3", "claude", ""));
  EXPECT_EQ(machine.open_work().back().project_root, "/p");
}

TEST(LocalMachine, RestoreWhileDownComesUpSilentlyAndStopThenMetersIdle) {
  LocalMachine machine;
  ASSERT_TRUE(machine.start());
  std::string id = machine.checkpoint().value();
  ASSERT_TRUE(machine.stop());
  SessionHeard heard;
  machine.listen(heard.listener());
  // The machine comes up with a checkpoint event alone, without session:up or a meter. The unknown
  // id on the next line fails and adds no event, which is why the final list holds just three
  // labels.
  EXPECT_EQ(machine.restore(id).value().state, SessionState::Up);
  EXPECT_EQ(machine.restore("nope").error().message(), "No checkpoint nope");
  ASSERT_TRUE(machine.stop());
  EXPECT_EQ(heard.labels(), (std::vector<std::string>{"checkpoint", "session:down", "meter:idle"}));
}

TEST(LocalMachine, ToolUsesInOutputOpenWorkOnceAndMeterBeforeTheirToolEvent) {
  LocalMachine machine;
  ASSERT_TRUE(machine.start());
  // This turn is begun and ended only to leave "codex" and "/p" behind as labels. The tool lines
  // below name neither, so the work they open has to take both from the machine.
  ASSERT_TRUE(machine.begin_turn_in("t0", "codex", "/p"));
  ASSERT_TRUE(machine.end_turn("t0", "codex", true));
  SessionHeard heard;
  machine.listen(heard.listener());
  const std::string line = R"({"type":"tool_use","name":"Bash","input":{"command":"ls"}})";
  // The first line opens work for t1 and gives the meter and a tool event. The second finds that
  // work open and gives only a tool event. The third is not JSON and is passed over without an
  // event.
  machine.observe_line("t1", line);
  machine.observe_line("t1", line);
  machine.observe_line("t1", "not json {");
  EXPECT_EQ(heard.labels(), (std::vector<std::string>{"meter:active", "tool", "tool"}));
  ASSERT_EQ(machine.open_work().size(), 1u);
  EXPECT_EQ(machine.open_work()[0].agent, "codex");
  EXPECT_EQ(machine.open_work()[0].project_root, "/p");
  const auto& tool = std::get<ToolEvent>(heard.events[1]);
  EXPECT_EQ(tool.detail, "ls");
  EXPECT_EQ(tool.action, ToolAction::Command);
  EXPECT_EQ(tool.activity, Activity::Active);
}

TEST(LocalMachine, OutputIsReadOnlyWhileUp) {
  LocalMachine machine;
  SessionHeard heard;
  machine.listen(heard.listener());
  // The same line is offered while down, asleep and up, so only the state can explain why just the
  // last one is heard.
  const std::string line = R"({"type":"exec_command_end","call_id":"c1","stdout":"done"})";
  machine.observe_line("t1", line);
  ASSERT_TRUE(machine.start());
  ASSERT_TRUE(machine.sleep());
  machine.observe_line("t1", line);
  ASSERT_TRUE(machine.wake());
  // Start, sleep and wake have already been heard, so the count is taken here and the output must
  // add exactly one. Finished output opens no work, unlike a tool use.
  std::size_t before = heard.events.size();
  machine.observe_line("t1", line);
  ASSERT_EQ(heard.events.size(), before + 1);
  const auto& output = std::get<ToolOutput>(heard.events.back());
  EXPECT_EQ(output.tool_id, "c1");
  EXPECT_EQ(output.text, "done");
  EXPECT_TRUE(output.snapshot);
  EXPECT_TRUE(output.done);
  EXPECT_TRUE(machine.open_work().empty());
}

TEST(LocalMachine, NotesWorkInEveryStateAndChangeNothing) {
  LocalMachine machine;
  SessionHeard heard;
  machine.listen(heard.listener());
  // The machine is never started: notes are passed to listeners even while it is down, one event
  // for each call and in call order.
  machine.note_handoff("t", "claude", "codex");
  machine.note_limit_switch("t", "claude", "codex");
  machine.note_pty("s1", PtySource::Agent);
  machine.note_pty("s2", PtySource::Human);
  machine.note_approval_requested(ApprovalRequested{"a", std::nullopt, "r", "codex", "Bash", "ls"});
  machine.note_approval_resolved("a", false, true);
  machine.note_approval_resolved("b", true, true);
  machine.note_gate(events::GateReport{"t", "/p", "make", "abc", "d", "log", 5, gate::GateStatus::Keep});
  EXPECT_EQ(heard.labels(), (std::vector<std::string>{"handoff", "limitSwitch", "pty", "pty", "approvalRequested",
                                                      "approvalResolved", "approvalResolved", "gate"}));
  // The source decides the activity: an agent's terminal counts as active, a person's as idle.
  EXPECT_EQ(std::get<PtyEvent>(heard.events[2]).activity, Activity::Active);
  EXPECT_EQ(std::get<PtyEvent>(heard.events[3]).activity, Activity::Idle);
  // Remember counts only with an allow.
  EXPECT_EQ(std::get<ApprovalResolved>(heard.events[5]).decision, ApprovalDecision::Deny);
  EXPECT_FALSE(std::get<ApprovalResolved>(heard.events[5]).remember);
  EXPECT_TRUE(std::get<ApprovalResolved>(heard.events[6]).remember);
  EXPECT_EQ(machine.state(), SessionState::Down);
}

TEST(LocalMachine, AListenerThatThrowsLosesOnlyItsEvent) {
  LocalMachine machine;
  int heard = 0;
  machine.listen([&](const MachineEvent&) {
    // Counted before the throw, so 2 stands for session:up and meter:idle. The second call shows
    // that the listener stays attached after the first exception, and start() still succeeds.
    ++heard;
    throw std::runtime_error("window gone");
  });
  ASSERT_TRUE(machine.start());
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(machine.state(), SessionState::Up);
}

}  // namespace
}  // namespace corvandel::machine
