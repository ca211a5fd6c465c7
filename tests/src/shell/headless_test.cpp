/*
 * Runs the shell without a display and checks the exact JSON lines it writes for the requests it
 * is given. Requests come through a pipe or a Harness, reach the handlers in a CommandTable, and
 * their answers share one output with the events sent to windows, so the order of lines is part of
 * what is checked. The ShellMainThread tests use the TaskQueue alone, with pipes as the
 * descriptors it waits on. Several tests depend on one step being held back until another has
 * happened, so their statements cannot be reordered freely.
 */
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "src/shell/command_args.h"
#include "tests/src/shell/shell_fixture.h"

namespace corvandel::shell {
namespace {

using nlohmann::json;
using testing::Harness;

// json::parse throws on malformed text, so each line of output must be one whole JSON document.
std::vector<json> lines_of(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Request lines on a pipe, as the harness's standard input carries them.
util::Pipe input_of(const std::string& text) {
  auto pipe = util::make_pipe();
  EXPECT_TRUE(pipe);
  // Nothing reads the pipe yet, so the text must fit in its buffer or a blocking write would never
  // return.
  EXPECT_TRUE(util::write_all(pipe->write.get(), text.data(), text.size()));
  return std::move(*pipe);
}

TEST(ShellHeadless, RunAnswersEveryLineUntilACommandExitsWhileTheInputStaysOpen) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandTable table;
  add_sync(table, "app_ping", params(), [] { return "pong"; });
  // The answer cannot come before release is set, which happens only after run has returned. That
  // keeps one request unanswered at the moment of the exit.
  add_async(table, "slow_ping", params(), [released] {
    released.wait();
    return "late pong";
  });
  add_sync(table, "quit_app", params(app()), [](App& app) { app.exit(3); });
  std::ostringstream out;
  // allow_main needs the table while it is still filled, so the context is built before the table
  // is moved into the builder.
  Context context{AppInfo{"dev.corvandel.test", "Corvandel", "0.10.2"}, {}, testing::allow_main(table)};
  auto headless = HeadlessApp::build(AppBuilder().invoke_handler(std::move(table)), context, out);
  ASSERT_TRUE(headless);
  // The write end stays open: the reader still waits when the exit comes.
  util::Pipe input = input_of(
      "{\"id\":1,\"cmd\":\"slow_ping\"}\n"
      "\n"
      "{\"id\":2,\"cmd\":\"app_ping\"}\n"
      "not json\n"
      "{\"id\":3,\"window\":\"main\",\"cmd\":\"quit_app\"}\n"
      "{\"id\":4,\"cmd\":\"app_ping\"}\n");
  std::vector<int> exits;
  int status = (*headless)->run(input.read.get(), [&](App&, const RunEvent& event) { exits.push_back(event.exit_code); });
  release.set_value();
  EXPECT_EQ(status, 3);
  EXPECT_EQ(exits, std::vector<int>{3});
  auto lines = lines_of(out.str());
  // The exit ends the run before the late answer and the last request.
  ASSERT_EQ(lines.size(), 3u) << out.str();
  // slow_ping is still waiting, so the answer with id 2 comes first. The blank line gets no
  // answer, and the line that is not JSON gets one whose id is null.
  EXPECT_EQ(lines[0], (json{{"id", 2}, {"ok", true}, {"result", "pong"}}));
  EXPECT_EQ(lines[1]["id"], nullptr);
  EXPECT_EQ(lines[2], (json{{"id", 3}, {"ok", true}, {"result", nullptr}}));
}

TEST(ShellHeadless, RunWaitsForTheLastAnswerAtTheEndOfInput) {
  util::Pipe input = input_of("{\"id\":1,\"cmd\":\"slow_ping\"}\n");
  CommandTable table;
  // Answers only after the input has been closed.
  add_async(table, "slow_ping", params(), [&input] {
    // Closing the write end from inside the command makes the end of input arrive while the answer
    // is still owed. A run that stopped at the end of input alone would leave the output empty.
    input.write.reset();
    return "late pong";
  });
  std::ostringstream out;
  Context context{AppInfo{}, {}, testing::allow_main(table)};
  auto headless = HeadlessApp::build(AppBuilder().invoke_handler(std::move(table)), context, out);
  ASSERT_TRUE(headless);
  EXPECT_EQ((*headless)->run(input.read.get(), nullptr), 0);
  EXPECT_EQ(out.str(), "{\"id\":1,\"ok\":true,\"result\":\"late pong\"}\n");
}

// Close guards as the menu module builds them: a hook holds the close of a
// guarded window back and tells its page instead.
TEST(ShellHeadless, WindowEventHooksRunInOrderAndMayHoldACloseBack) {
  std::vector<std::string> seen;
  bool guarded = true;
  AppBuilder builder;
  builder
      .on_window_event([&](App& app, WindowEvent& event) {
        seen.push_back("first " + event.window()->label());
        if (event.kind() == WindowEventKind::CloseRequested && guarded) {
          event.prevent_close();
          app.emit_to(event.window()->label(), "close-requested", json());
        }
      })
      .on_window_event([&](App&, WindowEvent& event) {
        seen.push_back(event.kind() == WindowEventKind::Destroyed ? "destroyed" : "second");
      });
  CommandTable table;
  add_sync(table, "close_window", params(calling_window()), [](const WindowPtr& window) -> Outcome<void> {
    auto closed = window->close();
    if (!closed) return Failure(closed.error().message());
    return {};
  });
  Harness harness(std::move(table), std::move(builder));

  auto lines = harness.send(R"({"id":1,"cmd":"close_window"})");
  // The hook emits its event inside close(), while the command is still running, so the event line
  // precedes the answer. A close that was held back still counts as a success for its caller.
  EXPECT_EQ(lines, (std::vector<json>{{{"event", "close-requested"}, {"window", "main"}, {"payload", nullptr}},
                                      {{"id", 1}, {"ok", true}, {"result", nullptr}}}));
  EXPECT_NE(harness.app().window("main"), nullptr);

  guarded = false;
  ASSERT_TRUE(harness.app().window("main")->close());
  EXPECT_EQ(harness.app().window("main"), nullptr);
  // The first close gives "first main" and "second", so preventing it does not stop the later
  // hook. The unguarded close gives the same pair for the request, then "first main" and
  // "destroyed" as both hooks hear of the window's end.
  EXPECT_EQ(seen, (std::vector<std::string>{"first main", "second", "first main", "second", "first main", "destroyed"}));
}

TEST(ShellHeadless, EventsReachTheWindowsTheyAreSentTo) {
  CommandTable table;
  add_sync(table, "notify_event", params(app()), [](App& app) {
    // emit_to answers whether the label belongs to a window: true for main, false for nobody,
    // which also leaves no line in the output.
    bool to_main = app.emit_to("main", "menu-action", json{{"key", "cmd-s"}});
    bool to_nobody = app.emit_to("nobody", "menu-action", json{{"key", "cmd-s"}});
    app.emit("corvandel://approvals", json::array());
    return json{to_main, to_nobody};
  });
  Harness harness(std::move(table));
  EXPECT_EQ(harness.send(R"({"id":1,"cmd":"notify_event"})"),
            (std::vector<json>{
                {{"event", "menu-action"}, {"window", "main"}, {"payload", {{"key", "cmd-s"}}}},
                {{"event", "corvandel://approvals"}, {"window", "main"}, {"payload", json::array()}},
                {{"id", 1}, {"ok", true}, {"result", {true, false}}},
            }));
}

// The main thread waits on its input and its queue at once: a task posted
// from another thread ends the wait as the input's bytes do.
TEST(ShellMainThread, AWaitOnInputEndsWithATaskOrWithInput) {
  TaskQueue queue;
  auto input = util::make_pipe();
  ASSERT_TRUE(input);
  // Needs no atomic: the posted task runs inside run_next_or_readable, so this thread alone writes
  // and reads the flag.
  bool ran = false;
  std::thread poster([&] { queue.post([&] { ran = true; }); });
  while (!ran) EXPECT_FALSE(queue.run_next_or_readable(input->read.get()));
  poster.join();

  ASSERT_TRUE(util::write_all(input->write.get(), "x", 1));
  EXPECT_TRUE(queue.run_next_or_readable(input->read.get()));
}

// A watched descriptor is served by the thread that runs the queue, until
// its watch answers false or is dropped; a watch added from another thread
// wakes a wait already under way, and may outlive the queue.
TEST(ShellMainThread, AWatchIsServedOnTheMainThreadUntilItAnswersFalseOrIsDropped) {
  // Held by pointer so that the queue can be destroyed at the end while watch still exists.
  auto queue = std::make_unique<TaskQueue>();
  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe);
  int calls = 0;
  std::unique_ptr<Watch> watch;
  std::thread adder([&] {
    watch = queue->watch_readable(pipe->read.get(), [&] {
      char byte;
      // Takes a single byte per call, so two bytes written together need two calls to be drained.
      EXPECT_EQ(::read(pipe->read.get(), &byte, 1), 1);
      EXPECT_TRUE(queue->is_current());
      // Leaves run_next a task to run once the byte has been read.
      queue->post([] {});
      // The first call gives 1 < 2 and keeps the watch; the second gives 2 < 2 and ends it.
      return ++calls < 2;
    });
    ASSERT_TRUE(util::write_all(pipe->write.get(), "x", 1));
  });
  // Must come before the join, so that the wait can already be under way when the watch is added.
  // The join then makes the other thread's write to watch visible here.
  queue->run_next();
  adder.join();
  EXPECT_EQ(calls, 1);

  ASSERT_TRUE(util::write_all(pipe->write.get(), "yz", 2));
  queue->run_next();
  EXPECT_EQ(calls, 2);
  // Answered false: "z" waits unread.
  EXPECT_FALSE(queue->run_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(calls, 2);

  int dropped_calls = 0;
  // The unread "z" keeps the descriptor readable, so this watch would be called on the next wait
  // if dropping it did not remove it.
  std::unique_ptr<Watch> dropped = queue->watch_readable(pipe->read.get(), [&] { return ++dropped_calls > 0; });
  dropped.reset();
  EXPECT_FALSE(queue->run_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(dropped_calls, 0);
  queue.reset();
}

TEST(ShellHeadless, SetupFailureIsReported) {
  AppBuilder builder;
  builder.setup([](App& app) -> Result<void> {
    // Windows marked create_at_start must exist before the setup hook runs; otherwise this other
    // message would reach the check below.
    if (!app.window("main")) return fail("main window missing");
    return fail(Error::msg("disk full").context("opening recent-projects.json"));
  });
  std::ostringstream out;
  Context context;
  context.windows.push_back(WindowConfig{.label = "main", .create_at_start = true});
  context.windows.push_back(WindowConfig{.label = "later"});
  auto headless = HeadlessApp::build(std::move(builder), context, out);
  ASSERT_TRUE(headless);
  auto setup = (*headless)->setup();
  ASSERT_FALSE(setup);
  // The context is put in front of the message it wraps, joined by a colon.
  EXPECT_EQ(setup.error().full_message(), "opening recent-projects.json: disk full");
  EXPECT_EQ((*headless)->app().window("later"), nullptr);
}

}  // namespace
}  // namespace corvandel::shell
