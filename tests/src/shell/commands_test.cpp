/*
 * Sends commands through the shell and checks the JSON lines that come back. A call has to pass
 * the permission table, then the name lookup, then the reading of its parameters in declared
 * order, before its body runs. Most tests use the commands built by Commands::table through a
 * Harness; the others build a small table of their own, some directly on HeadlessApp. There the
 * output is complete only after settle has run the queued answers.
 */
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/shell/command_args.h"
#include "tests/src/shell/shell_fixture.h"

namespace corvandel::shell {
namespace {

using nlohmann::json;
using testing::Harness;

struct TokenState {
  std::string token = "0123abcd";
};
// ShellCommands manages a TokenState but no ControlState, so a command that asks for this type
// fails before its body.
struct ControlState {};

struct Turn {
  std::string agent;
  std::string prompt;
};

// TRY returns the reader's error at the first bad field, so a turn without an agent answers
// "missing field `agent`" and the prompt is not looked at.
Result<Turn> read_turn(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct ChatTurn"));
  Turn turn;
  turn.agent = TRY(reader.required<std::string>("agent"));
  turn.prompt = TRY(reader.required<std::string>("prompt"));
  return turn;
}

// Test commands shaped like the application's, counting the bodies that ran.
struct Commands {
  // Atomic, so a count stays correct whichever thread runs a body.
  std::atomic<int> resized{0};
  std::atomic<int> control_ran{0};

  // The lambdas that count capture this, so the Commands object has to outlive every app that can
  // still run the table.
  CommandTable table() {
    CommandTable table;
    // The body returns nothing, which the caller sees as a null result.
    add_sync(table, "resize_terminal",
             params(calling_window(), arg<std::string>("sessionId"), arg<std::uint16_t>("cols"),
                    arg<std::uint16_t>("rows")),
             [this](const WindowPtr&, const std::string&, std::uint16_t, std::uint16_t) { ++resized; });
    add_async(table, "dev_servers_probe", params(arg<std::vector<std::uint16_t>>("ports")),
              [](std::vector<std::uint16_t> ports) { return ports; });
    // Absent values are turned into explicit nulls, so a test can see what the body received for
    // both keys.
    add_sync(table, "cost_cap_set", params(optional_arg<double>("session"), optional_arg<double>("day")),
             [](std::optional<double> session, std::optional<double> day) {
               return json{{"session", session ? json(*session) : json()}, {"day", day ? json(*day) : json()}};
             });
    add_sync(table, "preview_token", params(state<TokenState>()), [](TokenState& state) { return state.token; });
    add_sync(table, "approvals_pending", params(state<ControlState>()), [this](ControlState&) { ++control_ran; });
    add_async(table, "chat_run", params(arg("turn", read_turn), channel("onEvent")),
              [](Turn turn, Channel events) -> Outcome<void> {
                events.send(json{{"kind", "started"}, {"agent", turn.agent}});
                return {};
              });
    add_sync(table, "set_workspace_root", params(arg<std::string>("path")),
             [](const std::string&) -> Outcome<void> { return Failure("Choose a project first"); });
    // The error has a cause and an added context. The answer carries the context alone, "Local
    // engine did not start", and not "connection refused".
    add_async(table, "engine_start", params(), []() -> Result<int> {
      return fail(Error::msg("connection refused").context("Local engine did not start"));
    });
    // The return type is spelled out because a body that just throws would be deduced as void. The
    // exception's text becomes the error answer.
    add_async(table, "troubleshooting_report", params(), []() -> int { throw std::runtime_error("boom"); });
    // Answers twice on purpose: the first answer, 1, is the one that counts.
    add_sync(table, "quit_app", params(responder()), [](const Responder& answer) {
      answer.resolve_json("1");
      answer.resolve_json("2");
    });
    // Drops its responder without answering, and the caller then gets kNoAnswerText instead of
    // waiting forever.
    add_async(table, "machine_request", params(responder()), [](Responder) {});
    add_sync(table, "services_list", params(path_arg("root"), optional_path_arg("cwd")),
             [](const std::string& root, const std::optional<std::string>& cwd) {
               // Two values in braces make a JSON array, here the root followed by the cwd or
               // null.
               return json{root, cwd ? json(*cwd) : json()};
             });
    return table;
  }
};

class ShellCommands : public ::testing::Test {
 protected:
  // commands_ is declared before harness_, because the table is built from it here. It is also
  // destroyed after harness_, so the captured this stays valid as long as the harness exists.
  ShellCommands() : harness_(commands_.table(), AppBuilder().manage(std::make_shared<TokenState>())) {}
  Commands commands_;
  Harness harness_;
};

struct ArgCase {
  std::string cmd;
  json args;
  std::string error;
};

TEST_F(ShellCommands, ArgumentErrorsNameTheKeyAndTheCommandAndTheBodyDoesNotRun) {
  const json turn = {{"agent", "codex"}, {"prompt", "hi"}};
  // A u16 ends at 65535, so 70000 and -1 are invalid values, while "80" and 80.5 are invalid types
  // even though they look close to a number that fits. List elements are counted from 0, so in
  // {80, 70000} the bad one is element 1. The string "/tmp/a\0b" is built with its length of 8,
  // since it would otherwise be cut at the NUL before the command saw it.
  const std::vector<ArgCase> cases = {
      {"resize_terminal", {{"sessionId", "s"}, {"cols", 70000}, {"rows", 24}},
       "invalid args `cols` for command `resize_terminal`: invalid value: integer `70000`, expected u16"},
      {"resize_terminal", {{"sessionId", "s"}, {"cols", -1}, {"rows", 24}},
       "invalid args `cols` for command `resize_terminal`: invalid value: integer `-1`, expected u16"},
      {"resize_terminal", {{"sessionId", "s"}, {"cols", "80"}, {"rows", 24}},
       "invalid args `cols` for command `resize_terminal`: invalid type: string \"80\", expected u16"},
      {"resize_terminal", {{"sessionId", "s"}, {"cols", 80.5}, {"rows", 24}},
       "invalid args `cols` for command `resize_terminal`: invalid type: floating point `80.5`, expected u16"},
      // Null is missing; the first parameter that fails is the one named.
      {"resize_terminal", {{"sessionId", nullptr}, {"cols", 70000}},
       "invalid args `sessionId` for command `resize_terminal`: missing required key"},
      // Arguments that are no object are refused whole, never read as none.
      {"resize_terminal", json::array({1, 2}),
       "invalid args for command `resize_terminal`: invalid type: sequence, expected a map of named arguments"},
      {"preview_token", nullptr,
       "invalid args for command `preview_token`: invalid type: null, expected a map of named arguments"},
      {"preview_token", "{}",
       "invalid args for command `preview_token`: invalid type: string \"{}\", expected a map of named arguments"},
      // A path cut at a NUL byte would name another file.
      {"services_list", {{"root", std::string("/tmp/a\0b", 8)}},
       "invalid args `root` for command `services_list`: invalid value: string \"/tmp/a\\u0000b\", expected a path "
       "without NUL bytes"},
      {"services_list", {{"root", "/tmp"}, {"cwd", std::string("\0", 1)}},
       "invalid args `cwd` for command `services_list`: invalid value: string \"\\u0000\", expected a path without "
       "NUL bytes"},
      {"services_list", {{"root", 5}}, "invalid args `root` for command `services_list`: invalid type: integer `5`, expected a string"},
      {"dev_servers_probe", json::object(), "invalid args `ports` for command `dev_servers_probe`: missing required key"},
      {"dev_servers_probe", {{"ports", {80, 70000}}},
       "invalid args `ports` for command `dev_servers_probe`: element 1: invalid value: integer `70000`, expected u16"},
      {"chat_run", {{"turn", {{"prompt", "x"}}}, {"onEvent", {{"__channel", 1}}}},
       "invalid args `turn` for command `chat_run`: missing field `agent`"},
      {"chat_run", {{"turn", turn}, {"onEvent", 5}},
       "invalid args `onEvent` for command `chat_run`: invalid type: integer `5`, expected a channel"},
      {"chat_run", {{"turn", turn}, {"onEvent", {{"id", 1}}}},
       "invalid args `onEvent` for command `chat_run`: invalid value: map, expected a channel"},
      {"chat_run", {{"turn", turn}, {"onEvent", {{"__channel", -3}}}},
       "invalid args `onEvent` for command `chat_run`: invalid value: map, expected a channel"},
      {"approvals_pending", json::object(), "state `ControlState` not registered for command `approvals_pending`"},
  };
  for (const ArgCase& c : cases) {
    json answer = harness_.call(c.cmd, c.args);
    EXPECT_EQ(answer["ok"], false) << c.args;
    EXPECT_EQ(answer["error"], c.error) << c.args;
  }
  // No case above may reach its body, so both counters have to be untouched at the end of the
  // loop.
  EXPECT_EQ(commands_.resized, 0);
  EXPECT_EQ(commands_.control_ran, 0);
}

TEST_F(ShellCommands, ReadsOptionalAndExtraKeysAndAnswersResults) {
  EXPECT_EQ(harness_.call("resize_terminal", {{"sessionId", "s"}, {"cols", 80}, {"rows", 24}, {"extra", true}}),
            (json{{"id", 1}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(commands_.resized, 1);
  // The null session and the absent day both reach the body as an empty optional.
  EXPECT_EQ(harness_.call("cost_cap_set", {{"session", nullptr}})["result"], (json{{"session", nullptr}, {"day", nullptr}}));
  EXPECT_EQ(harness_.call("cost_cap_set", {{"day", 2.5}})["result"], (json{{"session", nullptr}, {"day", 2.5}}));
  EXPECT_EQ(harness_.call("preview_token", {{"ignored", 1}})["result"], "0123abcd");
  EXPECT_EQ(harness_.call("dev_servers_probe", {{"ports", {5173, 1420}}})["result"], json({5173, 1420}));
  EXPECT_EQ(harness_.call("services_list", {{"root", "/tmp/a b"}})["result"], json({"/tmp/a b", nullptr}));
  // Without any arguments, a command reads every one as absent.
  EXPECT_EQ(harness_.send(R"({"id":9,"cmd":"preview_token"})"), (std::vector<json>{{{"id", 9}, {"ok", true}, {"result", "0123abcd"}}}));
}

TEST_F(ShellCommands, EveryCallGetsExactlyOneAnswer) {
  // Four ways for a call to go wrong: a returned failure, an error with context, a thrown
  // exception and a responder that is dropped.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"set_workspace_root", "Choose a project first"},
      {"engine_start", "Local engine did not start"},
      {"troubleshooting_report", "boom"},
      {"machine_request", std::string(kNoAnswerText)},
  };
  for (const auto& [cmd, text] : failures) {
    // All four get a path because set_workspace_root requires one; the others ignore keys they do
    // not read.
    json answer = harness_.call(cmd, {{"path", "/x"}});
    EXPECT_EQ(answer["ok"], false) << cmd;
    EXPECT_EQ(answer["error"], text) << cmd;
  }
  EXPECT_EQ(harness_.call("quit_app")["result"], 1);
}

TEST_F(ShellCommands, RefusesWhatThePermissionTableDoesNotAllow) {
  // The same command answers for the default caller, so this refusal comes from calling as
  // "settings".
  EXPECT_EQ(harness_.call("preview_token", json::object(), "settings")["error"],
            "Command preview_token not allowed by ACL");
  // Names are compared exactly: a capital letter or a trailing space makes another name. The name
  // is repeated unchanged in the text, which is why the next message has two spaces before "not".
  EXPECT_EQ(harness_.call("Preview_token")["error"], "Command Preview_token not allowed by ACL");
  EXPECT_EQ(harness_.call("preview_token ")["error"], "Command preview_token  not allowed by ACL");
  EXPECT_EQ(harness_.call("")["error"], "Command  not allowed by ACL");
}

TEST(ShellCommandTable, APermittedNameMissingFromTheTableIsNotFound) {
  CommandTable table;
  PermissionTable permissions = testing::allow_main(table);
  // The name is allowed but never added to the table, so the call gets past the permission check
  // and fails at the lookup. That is how "not found" is told apart from "not allowed".
  permissions.allow("ghost", Grant{{"main"}, {}, true, {}});
  std::ostringstream out;
  Context context{AppInfo{"dev.corvandel.test", "Corvandel", "0.10.2"}, {}, permissions};
  auto headless = HeadlessApp::build(AppBuilder().invoke_handler(std::move(table)), context, out);
  // A failed build has no app to dereference, so the test has to stop here.
  ASSERT_TRUE(headless);
  (*headless)->handle_line(R"({"id":7,"cmd":"ghost","args":{}})");
  (*headless)->handle_line(R"({"id":8,"cmd":"ghost","args":{}}, 1)");
  (*headless)->handle_line(R"({"cmd":"ghost"})");
  (*headless)->settle();
  std::istringstream written(out.str());
  std::vector<json> lines;
  for (std::string line; std::getline(written, line);) lines.push_back(json::parse(line));
  // The lines are indexed below, so a wrong count ends the test first.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (json{{"id", 7}, {"ok", false}, {"error", "Command ghost not found"}}));
  // Lines that carry no usable id are still answered, once each.
  EXPECT_EQ(lines[1]["id"], nullptr);
  // The second line ends in ", 1" after the object, which makes it invalid JSON. Its id 8 is
  // therefore not used, and the answer carries a null id.
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_EQ(lines[2], (json{{"id", nullptr}, {"ok", false}, {"error", "missing field `id`"}}));
}

TEST(ShellCommandTable, ANameAddedTwiceFailsTheBuild) {
  CommandTable table;
  add_sync(table, "quit_app", params(), [] {});
  // Adding the name again raises nothing here; the mistake is reported when the app is built.
  add_sync(table, "quit_app", params(), [] {});
  std::ostringstream out;
  auto headless = HeadlessApp::build(AppBuilder().invoke_handler(std::move(table)), Context{}, out);
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().message(), "command `quit_app` registered twice");
}

TEST(ShellCommandTable, KnowsTheArgumentKeysEachCommandReads) {
  Commands commands;
  const CommandTable table = commands.table();
  using Keys = std::vector<std::string>;
  // Window, state and responder parameters read no key; every other kind does, in order.
  EXPECT_EQ(table.arg_keys("resize_terminal"), (Keys{"sessionId", "cols", "rows"}));
  EXPECT_EQ(table.arg_keys("cost_cap_set"), (Keys{"session", "day"}));
  EXPECT_EQ(table.arg_keys("chat_run"), (Keys{"turn", "onEvent"}));
  EXPECT_EQ(table.arg_keys("services_list"), (Keys{"root", "cwd"}));
  // An empty list means no keys were found, whether the command reads none or, like "nope" below,
  // does not exist.
  EXPECT_EQ(table.arg_keys("preview_token"), Keys{});
  EXPECT_EQ(table.arg_keys("machine_request"), Keys{});
  EXPECT_EQ(table.arg_keys("nope"), Keys{});
}

TEST(ShellCommandTable, ResultsKeepTheRecordsKeyOrder) {
  CommandTable table;
  // An ordered_json keeps its keys as inserted. The plain json type sorts them, which would put
  // "alpha" first.
  add_sync(table, "machine_usage", params(), [] { return nlohmann::ordered_json{{"zeta", 1}, {"alpha", 2}}; });
  std::ostringstream out;
  // The permissions are taken from the table before the next line moves it away.
  Context context{AppInfo{}, {}, testing::allow_main(table)};
  auto headless = HeadlessApp::build(AppBuilder().invoke_handler(std::move(table)), context, out);
  ASSERT_TRUE(headless);
  (*headless)->handle_line(R"({"id":1,"cmd":"machine_usage"})");
  (*headless)->settle();
  // Compares the raw text, because parsing it into the sorting json type would hide a change of
  // order.
  EXPECT_EQ(out.str(), "{\"id\":1,\"ok\":true,\"result\":{\"zeta\":1,\"alpha\":2}}\n");
}

TEST(ShellAsyncCommands, RunOnThePoolAndAnswerOnTheMainThread) {
  // Declared before the harness, because the body keeps a reference to it and runs on another
  // thread.
  std::promise<std::thread::id> body_thread;
  CommandTable table;
  add_async(table, "onboarding_agent_auth", params(), [&] {
    body_thread.set_value(std::this_thread::get_id());
    return 42;
  });
  Harness harness(std::move(table));
  harness.headless().handle_line(R"({"id":1,"cmd":"onboarding_agent_auth"})");
  // Getting the future waits until the body has started, so the check for an empty output below is
  // made with the command already running.
  EXPECT_NE(body_thread.get_future().get(), std::this_thread::get_id());
  // The pool thread only queues the answer; the page sees it once the main
  // thread (this one) runs its queue.
  EXPECT_TRUE(harness.take_lines().empty());
  harness.headless().settle();
  EXPECT_EQ(harness.take_lines(), (std::vector<json>{{{"id", 1}, {"ok", true}, {"result", 42}}}));
}

TEST(ShellChannels, MessagesFromManyThreadsArriveInSendOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  CommandTable table;
  add_async(table, "machine_subscribe", params(channel("onEvent")), [](Channel events) {
    std::mutex order;
    int next = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // One lock covers both taking the number and sending it. Without it a thread could take
          // 5, be paused, and send it after another thread's 6, and the check for ascending
          // numbers would fail.
          std::lock_guard lock(order);
          events.send(json(next++));
        }
      });
    }
    // The senders use order, next and events by reference, so they have to finish before the body
    // returns. The join also puts the command's answer after the last message.
    for (auto& sender : senders) sender.join();
  });
  Harness harness(std::move(table));
  auto lines = harness.send(R"({"id":1,"cmd":"machine_subscribe","args":{"onEvent":{"__channel":9}}})");
  // 4 threads with 250 messages each give 1000 lines, and the command's own answer makes 1001.
  ASSERT_EQ(lines.size(), kThreads * kEach + 1u);
  for (int i = 0; i < kThreads * kEach; ++i) {
    EXPECT_EQ(lines[i], (json{{"channel", 9}, {"message", i}})) << i;
  }
  EXPECT_EQ(lines.back(), (json{{"id", 1}, {"ok", true}, {"result", nullptr}}));
}

TEST(ShellChannels, ASendToAClosedWindowReportsFailure) {
  auto queue = std::make_shared<TaskQueue>();
  // The empty weak_ptr acts as a window that is already gone.
  Channel orphan(3, std::weak_ptr<Window>(), queue);
  EXPECT_FALSE(orphan.send(json("x")));
  // The failed send must not leave a task behind, so the queue has nothing to run.
  EXPECT_EQ(queue->run_pending(), 0u);
}

}  // namespace
}  // namespace corvandel::shell
