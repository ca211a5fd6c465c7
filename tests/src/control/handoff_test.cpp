// A chat handed to another agent through the desktop's control socket, as
// an agent's "handoff" tool call reaches it: the handoff is prepared in the
// chat's project (a git repository of the test's own) and the window, here
// the test answering its requests, starts the target in a new chat.
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/work/chat_handoff/chat_handoff.h"
#include "core/work/ledger/ledger.h"
#include "src/control/control.h"
#include "tests/src/entry/desktop_fixture.h"
#include "tests/support/control_client.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::control {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ControlClient;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using nlohmann::json;

// The test plays the window's part. handoff_later sends the tool call on a second thread,
// answer_start_chat picks up the request it causes and replies, and ledger_lines reads what the
// handoff left in the project. The call stays blocked until the reply arrives, so a test that
// expects a start must answer before it calls get() on the future.
class ControlHandoff : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(desktop_.start(), std::nullopt); }
  // TearDown runs before the fixture's members are destroyed, so the app is shut down while the
  // desktop and the repository still exist.
  void TearDown() override { shutdown(desktop_.app()); }

  fs::path home() const { return desktop_.path("home") / ".corvandel"; }
  fs::path chat_file(const std::string& id) const { return desktop_.data_dir() / "chats" / (id + ".json"); }
  fs::path project() const { return repo_.root(); }

  // The call on a thread of its own: it waits for the window.
  std::future<json> handoff_later(json params) {
    // launch::async forces a real thread. A deferred call would run only inside get(), and
    // answer_start_chat would wait for a request that had not been sent. The future also joins the
    // thread when it is destroyed, which keeps the captured `this` valid.
    return std::async(std::launch::async, [this, params = std::move(params)] {
      ControlClient client(home() / "control.sock");
      // The connection presents the home's control token before it makes the call. EXPECT is
      // enough here, since a fatal assertion could not leave a lambda that returns a value.
      EXPECT_EQ(client.hello(corvandel::testing::control_token(home())), R"({"kind":"ok"})");
      return client.call(1, "handoff", params);
    });
  }

  // The window's side: the next "start_chat" request, answered with
  // `reply`; its payload.
  json answer_start_chat(const json& reply) {
    // A null request means "not seen yet", both for the wait below and for the check that keeps
    // the first control event of a batch. An event without a payload leaves it null, so the wait
    // goes on.
    json request;
    corvandel::testing::wait_until([&] {
      for (json& line : desktop_.take_lines()) {
        if (request.is_null() && line.value("event", "") == "corvandel://control") request = line["payload"];
      }
      return !request.is_null();
    });
    // Indexing a null json turns it into an object with a null member, so if no request came this
    // line reports a failure and does not throw.
    EXPECT_EQ(request["kind"], "start_chat") << request.dump();
    json args = reply;
    // The reply carries the request's own id, which ties it to the waiting call. Callers therefore
    // pass just a "result" or an "error".
    args["id"] = request["id"];
    EXPECT_EQ(desktop_.call("control_reply", args)["ok"], true);
    return request["payload"];
  }

  // A Codex chat in the project: a request, a tool call and a reply.
  void write_chat(const std::string& id, const json& items, const json& more = json::object()) const {
    json chat{{"id", id},       {"title", "Parser"}, {"agent", "codex"}, {"model", "gpt-5-codex"},
              {"mode", "edit"}, {"projectPath", project().string()},     {"sessionId", "thread-1"},
              {"createdAt", 1}, {"updatedAt", 2},    {"items", items}};
    // `more` replaces top-level keys of the same name and leaves the others, so {"agent": null}
    // takes the agent away while the items stay.
    chat.update(more);
    write_file(chat_file(id), chat.dump(), 0600);
  }
  // The user text holds a key-shaped word, there to be redacted: the first test expects it to be
  // gone from the prompt and the result to report redactions.
  static json worked_items() {
    return json::array({{{"kind", "user"}, {"text", "Refactor the parser with key sk-abcdefghijklmnopqrstuvwxyz0123"}},
                        {{"kind", "tool"}, {"label", "Bash"}, {"detail", "make test"}},
                        {{"kind", "text"}, {"text", "Changed the parser.\nNext: run the tests"}}});
  }

  // Reads the project's ledger from disk in file order. A missing file counts as no entries, which
  // is what a refused handoff must leave, and a line that does not parse throws from value() and
  // fails the test.
  std::vector<ledger::LedgerEntry> ledger_lines() const {
    std::vector<ledger::LedgerEntry> entries;
    const fs::path file = ledger::ledger_path(project());
    if (!fs::exists(file)) return entries;
    const std::string text = read_file(file);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      // The newline is left out of the parsed text and skipped by the next step, so "x\n" gives
      // one entry and no empty second one.
      entries.push_back(ledger::parse_line(text.substr(start, end - start)).value());
      start = end + 1;
    }
    return entries;
  }

  entry::testing::Desktop desktop_;
  corvandel::testing::GitRepo repo_;
};

TEST_F(ControlHandoff, TheWindowStartsTheTargetInANewChatWithThePreparedHandoff) {
  write_chat("chat-1", worked_items());
  // The bytes are taken before the call, so that the last check can show the source chat was not
  // rewritten.
  const std::string before = read_file(chat_file("chat-1"));
  auto answer = handoff_later({{"chat_id", "chat-1"}, {"target_agent", "opencode"}, {"note", "mind the cache"}});
  const json start = answer_start_chat({{"result", {{"chatId", "new-1"}, {"title", "whatever"}}}});

  EXPECT_EQ(start["project"], project().string());
  EXPECT_EQ(start["agent"], "opencode");
  EXPECT_EQ(start["shown"], "Continued from codex via handoff");
  EXPECT_EQ(start["handoffFrom"], (json{{"chatId", "chat-1"}, {"agent", "codex"}}));
  // The prompt is the preamble, an empty line, then the handoff document with its table of origin
  // and the user's note.
  const std::string prompt = start["prompt"];
  EXPECT_TRUE(prompt.starts_with(std::string(chat_handoff::kPromptPreamble) + "\n\n# CORVANDEL handoff\n")) << prompt;
  EXPECT_NE(prompt.find("| From | Codex |\n| Session | thread-1 |"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("## Note from the user\n\nmind the cache\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("sk-abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << prompt;
  // The window shows it: it names the window's controls, not a flag.
  EXPECT_EQ(prompt.find("--include-transcript"), std::string::npos) << prompt;

  // The future is read only after the window has answered; the result joins the window's new chat
  // id with the ledger entry's id and path.
  const json result = answer.get()["result"];
  const std::vector<ledger::LedgerEntry> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The entry still says prepared although the window has already reported a new chat.
  EXPECT_EQ(lines[0].status, ledger::LedgerStatus::prepared());
  EXPECT_EQ(lines[0].target_agent, "opencode");
  EXPECT_EQ(result["chat_id"], "new-1");
  EXPECT_EQ(result["ledger_id"], lines[0].id);
  EXPECT_EQ(result["handoff_path"], lines[0].handoff_path);
  EXPECT_EQ(result["fidelity"], "partial");
  ASSERT_TRUE(result["redactions"].is_object()) << result.dump();
  EXPECT_FALSE(result["redactions"].empty()) << result.dump();
  // The 2 skips the two newlines after the preamble; what remains of the prompt must equal the
  // handoff file byte for byte.
  EXPECT_EQ(read_file(lines[0].handoff_path), prompt.substr(chat_handoff::kPromptPreamble.size() + 2));
  // The source chat is left as it was.
  EXPECT_EQ(read_file(chat_file("chat-1")), before);
}

// The window's error text reaches the caller unchanged under the code "internal". The failed start
// does not undo the preparation: the ledger entry and its handoff file both remain.
TEST_F(ControlHandoff, AWindowThatFailsIsToldAsItIsAndThePreparedHandoffStays) {
  write_chat("c", worked_items());
  auto answer = handoff_later({{"chat_id", "c"}, {"target_agent", "claude"}});
  answer_start_chat({{"error", "agent and prompt are required"}});
  EXPECT_EQ(answer.get()["error"], (json{{"code", "internal"}, {"message", "agent and prompt are required"}}));
  const std::vector<ledger::LedgerEntry> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, ledger::LedgerStatus::prepared());
  EXPECT_TRUE(fs::exists(lines[0].handoff_path));
}

// Each case breaks one condition and must be refused before the window is involved. Nobody answers
// a start_chat request here, so one sent by mistake would leave the call waiting.
TEST_F(ControlHandoff, ARefusedHandoffAsksNoWindowAndWritesNothing) {
  struct Case {
    std::string what;
    json items;
    json params;
    json error;
  };
  const std::vector<Case> cases = {
      {"no target", worked_items(), {{"chat_id", "c"}},
       {{"code", "invalid_params"}, {"message", "target_agent is required"}}},
      {"no chat id", worked_items(), {{"target_agent", "claude"}},
       {{"code", "invalid_params"}, {"message", "chat_id is required"}}},
      {"no such chat", worked_items(), {{"chat_id", "other"}, {"target_agent", "claude"}},
       {{"code", "not_found"}, {"message", "no chat other"}}},
      {"the source agent itself", worked_items(), {{"chat_id", "c"}, {"target_agent", "codex"}},
       {{"code", "invalid_params"}, {"message", std::string(chat_handoff::kSameAgent)}}},
      {"only tool items", json::array({{{"kind", "tool"}, {"label", "Bash"}, {"detail", "ls"}}}),
       {{"chat_id", "c"}, {"target_agent", "claude"}},
       {{"code", "invalid_params"}, {"message", "this chat has no messages to hand off yet"}}},
  };
  for (const Case& c : cases) {
    write_chat("c", c.items);
    // Events from earlier are dropped first, so the check after the call sees this case's own
    // lines.
    desktop_.take_lines();
    EXPECT_EQ(handoff_later(c.params).get()["error"], c.error) << c.what;
    for (const json& line : desktop_.take_lines()) EXPECT_NE(line.value("event", ""), "corvandel://control") << c.what;
    // The cases share one repository, so an entry written by an earlier case would show up here
    // too.
    EXPECT_TRUE(ledger_lines().empty()) << c.what;
  }
  // A chat without its agent names none to hand off from.
  write_chat("c", worked_items(), {{"agent", nullptr}});
  // The null agent is reported as an empty quoted name. Only the start of the message is compared,
  // which leaves its remaining words free to change.
  const json refused = handoff_later({{"chat_id", "c"}, {"target_agent", "claude"}}).get()["error"];
  EXPECT_EQ(refused["code"], "invalid_params");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("unknown agent \"\"")) << refused;
  EXPECT_TRUE(ledger_lines().empty());
}

}  // namespace
}  // namespace corvandel::control
