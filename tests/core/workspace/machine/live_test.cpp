// The process-wide session behind the free functions: each test starts
// with no live machine, in a process of its own.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "core/workspace/machine/endpoint_session.h"
#include "core/workspace/machine/machine.h"
#include "tests/support/test_support.h"

namespace corvandel::machine {
namespace {

// Collects the events a listener is given, as JSON text in order of arrival.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> texts;
  // The returned function holds a pointer to this object, so the object must stay alive for as
  // long as the listener can be called.
  Listener listener() {
    return [this](const MachineEvent& event) {
      std::lock_guard lock(mutex);
      texts.push_back(to_json_text(event));
    };
  }
};

// Run alone, a test's process is its own: the listener must not outlive
// the test's.
class LiveMachine : public ::testing::Test {
 protected:
  // Clears the listener by passing an empty one. The result is dropped on purpose: with no live
  // session listen fails, and then there is nothing to clear.
  void TearDown() override { (void)listen(nullptr); }
};

// Walks one process through three stages: no session at all, a session that exists but is down,
// and a started one. The order matters, since each stage changes process-wide state that the next
// one builds on.
TEST_F(LiveMachine, NothingIsLiveUntilEnsureOrStart) {
  corvandel::testing::in_own_process([&] {
    const std::string kStartFirst = "Start the machine first";
    EXPECT_EQ(stop().error().message(), kStartFirst);
    EXPECT_EQ(checkpoint().error().message(), kStartFirst);
    EXPECT_EQ(end_turn("t", "codex", true).error().message(), kStartFirst);
    EXPECT_EQ(note_pty("s1", PtySource::Agent).error().message(), kStartFirst);
    EXPECT_EQ(listen([](const MachineEvent&) {}).error().message(), kStartFirst);
    // Global needs no setup of its own and reaches the same process-wide session as the free
    // functions, so it fails with the same message.
    endpoint::Global global;
    EXPECT_EQ(global.begin_turn("t", "codex", "").error().message(), kStartFirst);
    // The fire-and-forget ones do nothing.
    observe_stdout("t", R"({"type":"tool_use","name":"bash"})");
    note_approval_resolved("a", true, true);

    // Subscribing creates the session, down and silent.
    Heard heard;
    // Unlike the free listen above, which fails when nothing is live, this one succeeds.
    ASSERT_TRUE(global.listen(heard.listener()));
    EXPECT_TRUE(heard.texts.empty());
    // An existing session that is down gives the same message as no session, so callers can't tell
    // the two apart by the text.
    EXPECT_EQ(global.sleep().error().message(), kStartFirst);
    EXPECT_EQ(global.begin_turn("t", "codex", "").error().message(), kStartFirst);
    SessionSummary started = global.start().value();
    ASSERT_TRUE(global.begin_turn("t1", "codex", "/p"));
    ASSERT_TRUE(global.note(endpoint::PtyNote{PtySource::Agent, "s1"}));
    global.end_turn("t1", "codex", true);
    // Start, turn, pty note and turn end give seven events in all. Those at 0, 2, 4 and 5 are
    // checked in full; the others count only through the total and the positions, so one more
    // event anywhere shifts the indices and fails the test.
    ASSERT_EQ(heard.texts.size(), 7u);
    EXPECT_EQ(heard.texts[0],
              R"({"kind":"session","runnerId":")" + started.runner_id + R"(","machineKind":"local","state":"up"})");
    EXPECT_EQ(heard.texts[2], R"({"kind":"turnStarted","threadId":"t1","agent":"codex"})");
    EXPECT_EQ(heard.texts[4], R"({"kind":"pty","sessionId":"s1","source":"agent","activity":"active"})");
    EXPECT_EQ(heard.texts[5], R"({"kind":"turnFinished","threadId":"t1","agent":"codex","ok":true})");
  });
}

TEST_F(LiveMachine, EndpointTurnsBeginInTheCurrentProjectWhenGivenNone) {
  corvandel::testing::in_own_process([&] {
    ASSERT_TRUE(start());
    endpoint::Global global;
    ASSERT_TRUE(global.begin_turn("t1", "codex", "/p"));
    // Ends the first turn before the second begins. The next check finds no open work, so the
    // project used for t2 can't come from a turn that is still running.
    global.end_turn("t1", "codex", true);
    ASSERT_TRUE(with_live([](LocalMachine& machine) -> Result<void> {
      EXPECT_TRUE(machine.open_work().empty());
      return {};
    }));
    // With an empty project the turn takes "/p", the project of the turn before it, as the check
    // of open_work below shows.
    ASSERT_TRUE(global.begin_turn("t2", "claude", ""));
    // The same thread and agent can't begin twice. The refused call must leave the first turn as
    // it was, which is why one entry with "/p" is still found afterwards.
    EXPECT_EQ(global.begin_turn("t2", "claude", "").error().message(), "A turn is already running");
    ASSERT_TRUE(with_live([](LocalMachine& machine) -> Result<void> {
      EXPECT_EQ(machine.open_work().at(0).project_root, "/p");
      return {};
    }));
    // Stopping is refused while t2 is open; it does not end the turn by itself.
    EXPECT_EQ(global.stop().error().message(), "Stop the running turn before stopping the machine");
    global.end_turn("t2", "claude", true);
  });
}

TEST_F(LiveMachine, ApprovalsOfTheControlPlaneReachTheListener) {
  corvandel::testing::in_own_process([&] {
    // Links the approval queue and the gate notes to the machine's listener. Without it the
    // submit, decide and note_gate calls below would not be heard.
    connect_control_plane();
    ASSERT_TRUE(ensure());
    Heard heard;
    // Subscribes after ensure, so the list holds only what follows: one request, one decision and
    // one gate report.
    ASSERT_TRUE(listen(heard.listener()));
    control::approvals::Queue queue;
    control::approvals::ApprovalRequest request;
    request.source = "claude";
    request.chat_id = "c1";
    request.tool_name = "Bash";
    // Three spaces and a line break, each of which must arrive as a single space: the summary
    // reads "ls -la .".
    request.input = {{"command", "ls   -la\n."}};
    auto submitted = queue.submit(request);
    // Decided before anyone waits, so the wait on the next line, made on this same thread, finds
    // the answer ready instead of blocking.
    ASSERT_TRUE(queue.decide(submitted.id, {control::approvals::Decision::Allow, true, std::nullopt}));
    EXPECT_EQ(queue.wait(submitted.id).decision, control::approvals::Decision::Allow);
    note_gate(events::GateReport{"t", "/p", "make", "abc", "d", "", 7, gate::GateStatus::Crash});
    // Both hooks are process-wide. They are emptied before the local queue and listener go away.
    control::approvals::set_machine_notes({});
    gate::set_gate_note(nullptr);

    ASSERT_EQ(heard.texts.size(), 3u);
    // run_id was never set on the request, so it is written as null, while chat_id comes through
    // as "c1".
    EXPECT_EQ(heard.texts[0],
              R"({"kind":"approvalRequested","id":")" + submitted.id +
                  R"(","chatId":"c1","runId":null,"source":"claude","toolName":"Bash","inputSummary":"ls -la ."})");
    EXPECT_EQ(heard.texts[1],
              R"({"kind":"approvalResolved","id":")" + submitted.id + R"(","decision":"allow","remember":true})");
    EXPECT_EQ(heard.texts[2], R"({"kind":"gate","threadId":"t","projectRoot":"/p","command":"make","commit":"abc",)"
                              R"("status":"crash","durationMs":7,"description":"d","logTail":""})");
  });
}

}  // namespace
}  // namespace corvandel::machine
