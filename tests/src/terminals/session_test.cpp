// A tab's threads and the main thread's reads over a local program in a
// pseudo-terminal (no daemon): the order of its events, its close, and what
// the window sees at the end.
#include "src/terminals/session.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/spend/limit_history/limit_history.h"
#include "core/terminal/terminal/pty_command.h"
#include "src/state/window_registry.h"
#include "tests/support/test_support.h"

namespace corvandel::terminals {
namespace {

namespace fs = std::filesystem;
using Refusal = tl::unexpected<std::string>;

// One id is enough for all the tests, since each test, or each round of a loop, makes its own
// manager.
constexpr const char* kTab = "6f1c1a52-8f0e-4c43-9a55-1c1d8a0b7e21";

// The window's main thread, run by a thread of the test's own.
class MainLoop {
 public:
  // The queue is made on the loop's own thread and handed back through the promise, so the
  // constructor returns only once main_thread() has something to give. The thread uses `made` by
  // reference from this stack frame, and the wait in queue.get() keeps that frame in place until
  // the queue has been published.
  MainLoop() {
    std::promise<std::shared_ptr<shell::TaskQueue>> made;
    std::future<std::shared_ptr<shell::TaskQueue>> queue = made.get_future();
    thread_ = std::thread([this, &made] {
      auto queue = std::make_shared<shell::TaskQueue>();
      made.set_value(queue);
      while (!stopped_) queue->run_next();
    });
    queue_ = queue.get();
  }
  // Stopping is itself a task: stopped_ is written on the loop's thread, between two of its own
  // reads, so it needs neither a lock nor an atomic. Tasks are still being run until that one has
  // its turn, and the join then waits for the loop to leave.
  ~MainLoop() {
    queue_->post([this] { stopped_ = true; });
    thread_.join();
  }
  std::shared_ptr<shell::MainThread> main_thread() const { return queue_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::shared_ptr<shell::TaskQueue> queue_;
  bool stopped_ = false;  // the loop's own
  std::thread thread_;
};

// Collects a tab's events from whichever thread sends them. Both lists grow together under mutex_,
// so senders_[i] is the thread that sent events_[i].
class Events {
 public:
  // The returned function keeps a pointer to this object, which therefore has to outlive every
  // thread that may still send. The lock is released before the notification, so that a woken
  // waiter can take it at once.
  EventSink sink() {
    return [this](const TerminalEvent& event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        senders_.push_back(std::this_thread::get_id());
      }
      arrived_.notify_all();
    };
  }
  // Counts all the exits since this object was made, not new ones, so an exit that came before the
  // call satisfies it immediately. A tab that is closed sends two of them.
  void wait_for_exits(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return exits_locked() >= count; });
  }
  // The output so far once it holds `text`, and which thread sent the
  // event that completed it.
  std::pair<std::string, std::thread::id> wait_for_output(const std::string& text) {
    std::unique_lock lock(mutex_);
    std::string shown;
    std::thread::id sender;
    // Each wake-up starts again from the first event, because the text may be split over chunks.
    // The scan stops at the chunk that completes it: for "ty" from one thread and "ped" from
    // another, `sender` ends up as the second thread. Later output is left out of `shown`.
    arrived_.wait(lock, [&] {
      shown.clear();
      for (std::size_t i = 0; i < events_.size() && shown.find(text) == std::string::npos; ++i) {
        if (const auto* output = std::get_if<TerminalOutput>(&events_[i])) {
          shown += output->data;
          sender = senders_[i];
        }
      }
      return shown.find(text) != std::string::npos;
    });
    return {shown, sender};
  }
  std::vector<TerminalEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // The caller holds mutex_; taking it here as well would lock it twice on one thread.
  std::size_t exits_locked() const {
    std::size_t exits = 0;
    for (const auto& event : events_) exits += std::holds_alternative<TerminalExit>(event) ? 1 : 0;
    return exits;
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<TerminalEvent> events_;
  std::vector<std::thread::id> senders_;
};

// Gives each test a running main loop, a manager and an event collector, and ends the tab's
// threads before any of the three is destroyed.
class TabSession : public ::testing::Test {
 protected:
  // The shutdown comes first, because a manager that has shut down takes no new session, so none
  // can appear while the threads are being joined. Tests that have already done both steps run
  // through them a second time here.
  void TearDown() override {
    manager_->shutdown();
    manager_->tab_threads()->stop_and_join();
  }

  // Runs `script` in a tab the way a launch does: reserve the id, spawn the program, then turn the
  // two into a session. A failure at any step comes back as its text, and the later steps are not
  // tried. The program starts in a terminal of 80 by 24.
  tl::expected<void, std::string> start(const std::string& script) {
    auto reservation = manager_->reserve_in(terminal::TerminalTarget::shell(), kTab, std::nullopt);
    if (!reservation) return Refusal(reservation.error());
    auto spawned = terminal::PtyProcess::spawn(terminal::PtyCommand::program("/bin/sh", {"-c", script}),
                                               fs::temp_directory_path(), 80, 24);
    if (!spawned) return Refusal(spawned.error().full_message());
    return start_session(*reservation, TabStart{std::move(spawned->first), std::move(spawned->second),
                                                loop_.main_thread(), events_.sink(), std::nullopt, std::nullopt,
                                                std::nullopt});
  }

  MainLoop loop_;
  std::shared_ptr<state::TerminalManager> manager_ =
      std::make_shared<state::TerminalManager>(fs::temp_directory_path());
  Events events_;
};

// Joins the output chunks and skips other events. Where one chunk ends and the next begins depends
// on how the reads fall, so tests compare the joined bytes and not single chunks.
std::string output_of(const std::vector<TerminalEvent>& events) {
  std::string bytes;
  for (const auto& event : events) {
    if (const auto* output = std::get_if<TerminalOutput>(&event)) bytes += output->data;
  }
  return bytes;
}

TEST_F(TabSession, EveryChunkComesBeforeTheExitAndNothingAfter) {
  // The shell's printf gets the octal escapes and writes the bytes 0x01 and 0xFF. The second is
  // not valid UTF-8 in any position, so the comparison below also shows that output travels as raw
  // bytes.
  ASSERT_TRUE(start("printf 'one '; printf 'two\\001\\377'; exit 3"));
  events_.wait_for_exits(1);
  // The threads are joined before the events are copied. An event sent after the exit would then
  // be in the copy, as its last element, and fail the check on back().
  manager_->shutdown();
  manager_->tab_threads()->stop_and_join();

  std::vector<TerminalEvent> events = events_.all();
  ASSERT_FALSE(events.empty());
  const auto* exit = std::get_if<TerminalExit>(&events.back());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3u);
  EXPECT_FALSE(exit->detached);
  // Nine bytes: four for "one ", three for "two" and the two escapes.
  EXPECT_EQ(output_of(events), std::string("one two\x01\xff", 9));
}

TEST_F(TabSession, CloseGivesTheWaitersExitThenADetachedOne) {
  // With exec, cat takes the shell's place as the tab's process. It waits for input for as long as
  // its terminal is open, so the end seen here is brought about by the close.
  ASSERT_TRUE(start("exec cat"));
  ASSERT_TRUE(manager_->close(kTab, events_.sink()));

  // Nothing is waited for here: both exits must have been sent by the time close() returns.
  std::vector<TerminalEvent> events = events_.all();
  ASSERT_GE(events.size(), 2u);
  // Counted from the end, as output may have come before the two exits.
  const auto* waiter = std::get_if<TerminalExit>(&events[events.size() - 2]);
  const auto* closed = std::get_if<TerminalExit>(&events.back());
  ASSERT_NE(waiter, nullptr);
  ASSERT_NE(closed, nullptr);
  EXPECT_FALSE(waiter->detached);
  EXPECT_TRUE(closed->detached);
  EXPECT_EQ(closed->code, waiter->code);
  EXPECT_FALSE(closed->close_binding);
  // The id is free again, and a second close finds nothing.
  EXPECT_FALSE(manager_->closing(kTab));
  EXPECT_EQ(manager_->close(kTab, events_.sink()), Refusal("Terminal session is no longer available in this window"));
  // Reserving the same id succeeds only if the close took the old tab out of the manager.
  EXPECT_TRUE(manager_->reserve_in(terminal::TerminalTarget::shell(), kTab, std::nullopt));
}

TEST_F(TabSession, ATabThatEndedClosesWithoutWaiting) {
  ASSERT_TRUE(start("exit 5"));
  // Ensures that the program is gone and its own exit sent before the close, so the code 5 in the
  // closing event has to come from what the ended tab remembered.
  events_.wait_for_exits(1);
  ASSERT_TRUE(manager_->close(kTab, events_.sink()));
  auto events = events_.all();
  const auto* closed = std::get_if<TerminalExit>(&events.back());
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->code, 5u);
  EXPECT_TRUE(closed->detached);
}

TEST_F(TabSession, KeysReachTheProgramAndResizesItsTerminal) {
  // The script stops at `read` until a line arrives, which fixes the order: the resize below is in
  // force before stty asks for the size.
  ASSERT_TRUE(start("read line; stty size; echo \"got $line\""));
  // A size of zero is accepted and raised to one, which is why stty reports "1 1" further down.
  ASSERT_TRUE(manager_->resize(kTab, 0, 0));
  auto input = manager_->input(kTab);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->send("hello\n"));
  events_.wait_for_exits(1);
  std::string shown = output_of(events_.all());
  // The terminal turns each newline into "\r\n" and may also echo the typed "hello" first, so the
  // expected text is searched for within the output and not compared with all of it.
  EXPECT_NE(shown.find("1 1\r\ngot hello"), std::string::npos) << shown;
  // An ended tab stays registered until it is closed.
  EXPECT_TRUE(manager_->resize(kTab, 70, 20));
  EXPECT_EQ(manager_->input("other").error(), "Terminal session is no longer available in this window");
}

// A key's echo reaches the window from the main thread's own read: no
// thread of the tab's hands it over.
TEST_F(TabSession, TheMainThreadReadsTheOutputOfARunningTab) {
  // Once stty has switched off the terminal's echo, typed text comes back through cat's own write.
  ASSERT_TRUE(start("stty -echo; exec cat"));
  auto input = manager_->input(kTab);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->send("typed\n"));
  auto [shown, sender] = events_.wait_for_output("typed");
  // The tab's threads have ids of their own, so a chunk handed over by one of them would fail
  // here.
  EXPECT_EQ(sender, loop_.id()) << shown;
}

// At the window's end the main thread is busy joining the tabs' threads:
// the exit waiter reads what is left itself, all of it and in order,
// without the drain notice.
TEST(TabOutputs, TheExitWaiterReadsTheRestWhileTheMainThreadIsBusy) {
  // Tasks posted to this queue stay in it, which stands for a main thread that has no time to
  // read.
  auto idle = std::make_shared<shell::TaskQueue>();  // never run
  auto manager = std::make_shared<state::TerminalManager>(fs::temp_directory_path());
  Events events;
  auto reservation = manager->reserve_in(terminal::TerminalTarget::shell(), kTab, std::nullopt);
  ASSERT_TRUE(reservation);
  // Less than the terminal holds, so that the program ends unread.
  auto spawned = terminal::PtyProcess::spawn(
      terminal::PtyCommand::program("/bin/sh", {"-c", "i=0; while [ $i -lt 100 ]; do echo line-$i; i=$((i+1)); done"}),
      fs::temp_directory_path(), 80, 24);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(start_session(*reservation, TabStart{std::move(spawned->first), std::move(spawned->second), idle,
                                                   events.sink(), std::nullopt, std::nullopt, std::nullopt}));
  events.wait_for_exits(1);
  manager->shutdown();
  manager->tab_threads()->stop_and_join();

  std::string expected;
  // Ten lines of 8 bytes and ninety of 9, with "\r\n" counted, make 890 bytes. The exact
  // comparison below fails on a lost chunk, a swapped one or an added notice.
  for (int i = 0; i < 100; ++i) expected += "line-" + std::to_string(i) + "\r\n";
  std::vector<TerminalEvent> seen = events.all();
  EXPECT_EQ(output_of(seen), expected);
  EXPECT_TRUE(std::holds_alternative<TerminalExit>(seen.back()));
}

TEST_F(TabSession, AWindowThatClosedMeanwhileGetsNoTab) {
  auto reservation = manager_->reserve_in(terminal::TerminalTarget::shell(), kTab, std::nullopt);
  ASSERT_TRUE(reservation);
  auto spawned = terminal::PtyProcess::spawn(terminal::PtyCommand::program("/bin/sh", {"-c", "exec cat"}),
                                             fs::temp_directory_path(), 80, 24);
  ASSERT_TRUE(spawned);
  // Kept before spawned->first is moved away, so that the child's fate can still be asked for
  // after the refusal.
  std::shared_ptr<terminal::PtyChild> child = spawned->first.child;
  // Falls between the spawn and the start of the session, when the program already runs but the
  // manager has no session for it yet.
  manager_->shutdown();
  EXPECT_EQ(start_session(*reservation, TabStart{std::move(spawned->first), std::move(spawned->second),
                                                  loop_.main_thread(), events_.sink(), std::nullopt, std::nullopt,
                                                  std::nullopt}),
            Refusal("Project window closed while launching terminal"));
  EXPECT_FALSE(manager_->running(kTab));
  // try_wait() does not block, so a status here means that the child had already ended when
  // start_session returned. A refused start must not leave its program running.
  auto ended = child->try_wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value());
  EXPECT_TRUE(events_.all().empty());
}

// An agent tab sends "agent-limit" after the chunk that showed the limit. A
// tab backed by a daemon session leaves the history record to that
// session, which sees the same output: one limit, one record.
TEST(AgentTab, ALimitIsSentAfterItsChunkAndRecordedOnce) {
  for (bool managed : {false, true}) {
    // Each round gets a new project and home, so the record of the unmanaged round cannot be
    // counted in the managed one. The variable is set before the manager is made and points into
    // the temporary folder.
    corvandel::testing::TempDir project;
    corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (project / "home").string());
    MainLoop loop;
    auto manager = std::make_shared<state::TerminalManager>(project.path());
    Events events;
    auto reservation = manager->reserve_in(terminal::TerminalTarget::agent(model::AgentName::Claude), kTab,
                                           std::nullopt);
    ASSERT_TRUE(reservation);
    auto spawned = terminal::PtyProcess::spawn(
        terminal::PtyCommand::program("/bin/sh", {"-c", "printf 'Claude AI usage limit reached\\n'"}),
        project.path(), 80, 24);
    ASSERT_TRUE(spawned);
    std::optional<std::string> daemon_session;
    if (managed) daemon_session = "0b7e6f1c-8f0e-4c43-9a55-1c1d8a0b7e21";
    ASSERT_TRUE(start_session(*reservation, TabStart{std::move(spawned->first), std::move(spawned->second),
                                                     loop.main_thread(), events.sink(), std::nullopt, daemon_session,
                                                     std::nullopt}));
    events.wait_for_exits(1);
    manager->shutdown();
    manager->tab_threads()->stop_and_join();

    std::vector<TerminalEvent> seen = events.all();
    auto limit = std::find_if(seen.begin(), seen.end(),
                              [](const auto& event) { return std::holds_alternative<AgentLimit>(event); });
    ASSERT_NE(limit, seen.end()) << "managed=" << managed;
    // A limit in first place would have no chunk before it, and the `limit - 1` below would step
    // outside the list.
    ASSERT_NE(limit, seen.begin());
    EXPECT_TRUE(std::holds_alternative<TerminalOutput>(*(limit - 1)));
    auto records = limit_history::read_all(project.path());
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), managed ? 0u : 1u);
  }
}

TEST(PtyOutputControl, OutputNotReadToTheEndGetsTheDrainNoticeAndNothingAfterTheExit) {
  for (bool drained : {true, false}) {
    // The control is used here without a tab. A full read sends the exit alone; an incomplete one
    // sends the notice and then the exit. After finish(), deliver() must return false and leave
    // its callback uncalled, or "late" would raise the count to 2 or 3.
    PtyOutputControl control;
    std::vector<std::string> sent;
    EventSink sink = [&](const TerminalEvent& event) { sent.push_back(terminal_event_json(event)); };
    control.finish(drained, sink, TerminalExit{"s", 0, false, std::nullopt});
    EXPECT_FALSE(control.deliver([&] { sent.push_back("late"); }));
    ASSERT_EQ(sent.size(), drained ? 1u : 2u);
    if (!drained) {
      EXPECT_EQ(sent[0], terminal_event_json(TerminalOutput{"s", std::string(drain_notice())}));
    }
    EXPECT_NE(sent.back().find("terminal-exit"), std::string::npos);
  }
}

TEST(TabLog, OptionalNumbersAreWrittenAsSomeOrNone) {
  EXPECT_EQ(optional_number(42), "Some(42)");
  EXPECT_EQ(optional_number(std::nullopt), "None");
}

}  // namespace
}  // namespace corvandel::terminals
