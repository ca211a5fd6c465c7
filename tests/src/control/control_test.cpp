// The desktop's control plane in-process: the application as the harness
// builds it, a client on its control socket, and the test as the window's
// front end (reading the events, answering with commands).
#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/maint_tools.h"
#include "core/control/receipts/receipts.h"
#include "src/control/approve.h"
#include "src/control/control.h"
#include "tests/src/entry/desktop_fixture.h"
#include "tests/support/control_client.h"
#include "tests/support/test_support.h"

namespace corvandel::control {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ControlClient;
using corvandel::testing::write_file;
using entry::testing::Desktop;
using nlohmann::json;

// The desktop with its control socket, seen from a client and the window.
class ControlPlane : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a desktop that did not start.
  void SetUp() override { ASSERT_EQ(desktop_.start(), std::nullopt); }
  // The test about quitting has already called shutdown by then, so a second call must do no harm.
  void TearDown() override { shutdown(desktop_.app()); }

  fs::path home() const { return desktop_.path("home") / ".corvandel"; }
  fs::path chats() const { return desktop_.data_dir() / "chats"; }
  ControlState& state() { return *desktop_.app().state<ControlState>(); }

  // Opens a new connection and passes the token handshake, which has to come before any call.
  std::unique_ptr<ControlClient> client() {
    auto made = std::make_unique<ControlClient>(home() / "control.sock");
    EXPECT_EQ(made->hello(corvandel::testing::control_token(home())), R"({"kind":"ok"})");
    return made;
  }

  // A call on a thread of its own, for calls that wait for the window.
  std::future<json> call_later(std::uint64_t id, std::string method, json params = nullptr) {
    // The thread uses a connection of its own, so the test's thread stays free to play the window.
    // A future from std::async waits in its destructor, so a call that is never answered would
    // hold up the end of the test.
    return std::async(std::launch::async, [this, id, method = std::move(method), params = std::move(params)] {
      return client()->call(id, method, params);
    });
  }

  // Runs the window's side until an event matches, and returns it.
  json next_event(const std::string& name, const std::function<bool(const json&)>& match = {}) {
    json found;
    corvandel::testing::wait_until([&] {
      // Taking the lines uses them up: events that do not match, and those after the match in the
      // same batch, are gone for later waits. Tests therefore have to wait for events in the order
      // they arrive.
      for (json& line : desktop_.take_lines()) {
        if (found.is_null() && line.value("event", "") == name && (!match || match(line["payload"]))) found = line;
      }
      return !found.is_null();
    });
    return found["payload"];
  }

  // The first request the window hears added that matches.
  json next_added(const std::function<bool(const json&)>& match = {}) {
    // The match is stored from inside the predicate, because next_event returns the whole change,
    // which may carry several added requests.
    json found;
    next_event("corvandel://approvals", [&](const json& change) {
      for (const json& added : change["added"]) {
        if (!match || match(added)) {
          found = added;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until the window has heard that the requests of these ids went.
  void next_removed(std::set<std::string> ids) {
    // The set is a copy that shrinks as events come in, so the removals may arrive in one event or
    // spread over several. The wait ends when no id is left.
    next_event("corvandel://approvals", [&](const json& change) {
      for (const json& id : change["removed"]) ids.erase(id.get<std::string>());
      return ids.empty();
    });
  }

  // Waits for the bridge request of that kind and answers it.
  json answer_bridge(const std::string& kind, const json& reply_args) {
    json request = next_event("corvandel://control", [&](const json& p) { return p["kind"] == kind; });
    json args = reply_args;
    args["id"] = request["id"];
    EXPECT_EQ(desktop_.call("control_reply", args)["ok"], true);
    return request["payload"];
  }

  std::vector<receipts::Receipt> receipts() { return *receipts::read_all(home() / "connector-receipts.jsonl"); }

  Desktop desktop_;
};

// Fields in more replace the defaults of the same name, so a test can move a chat to another
// project or add a limit.
json chat(const std::string& id, std::uint64_t updated, const json& more = json::object()) {
  json record{{"id", id}, {"title", "T " + id}, {"agent", "claude"}, {"projectPath", "/p"}, {"updatedAt", updated}};
  record.update(more);
  return record;
}

TEST_F(ControlPlane, ChatsAreListedWithTheWindowsRunningIdsAndTheWaitingApprovals) {
  write_file(chats() / "a.json", chat("a", 1).dump());
  write_file(chats() / "b.json", chat("b", 3, {{"limit", json::object()}}).dump());
  write_file(chats() / "c.json", chat("c", 2).dump());
  write_file(chats() / "d.json", chat("d", 4, {{"projectPath", "/q"}}).dump());
  write_file(chats() / "bad.json", R"({"id":"other"})");
  // Submitted straight to the queue, so chat c has an approval waiting without a client that
  // blocks on it.
  approvals::ApprovalRequest waiting;
  waiting.tool_name = "Bash";
  waiting.chat_id = "c";
  state().context.queue->submit(waiting);

  auto listed = call_later(1, "list_chats", {{"project", "/p"}});
  EXPECT_EQ(answer_bridge("running_ids", {{"result", {"a", "c", 7}}}), json::object());
  // One id that is not a text: the window's list counts for nothing.
  json rows = listed.get()["result"];
  EXPECT_EQ(rows["desktop"], true);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const json& row : rows["chats"]) seen.emplace_back(row["id"], row["status"]);
  // The newest chat comes first, by updatedAt 3, 2 and 1, and d is left out because it belongs to
  // /q. Chat a is idle although the window named it, since the 7 in the list voids the whole
  // answer.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"b", "limited"}, {"c", "needs_approval"}, {"a", "idle"}}));
  // The id inside this record differs from its file name, and listing takes the file out of its
  // place.
  EXPECT_FALSE(fs::exists(chats() / "bad.json"));

  // A limit of 0 still gives one row. Of the running chats a and d, d is the newer with updatedAt
  // 4, so it is the one returned.
  auto running = call_later(2, "list_chats", {{"status", "running"}, {"limit", 0}});
  answer_bridge("running_ids", {{"result", {"a", "d"}}});
  rows = running.get()["result"]["chats"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "d");

  auto status = call_later(3, "chat_status", {{"chat_id", "c"}});
  answer_bridge("running_ids", {{"result", {"c"}}});
  json answer = status.get()["result"];
  // A waiting approval outranks running in the status, while the running field still reports the
  // window's answer on its own.
  EXPECT_EQ(answer["status"], "needs_approval");
  EXPECT_EQ(answer["running"], true);
  EXPECT_EQ(answer["pendingApproval"]["toolName"], "Bash");
  // Fixes the number of fields, so one added to or dropped from the answer is noticed here.
  EXPECT_EQ(answer.size(), 16u);
}

// These calls are made on the test's own thread with nobody answering for the window, so the
// errors must come from checks made before the window is asked.
TEST_F(ControlPlane, ChatMethodsNameWhatIsMissing) {
  write_file(chats() / "a.json", chat("a", 1, {{"items", {{{"kind", "user"}, {"text", "hello"}}}}}).dump());
  auto c = client();
  EXPECT_EQ(c->call(1, "chat_status", {{"chat_id", ""}})["error"],
            (json{{"code", "invalid_params"}, {"message", "chat_id is required"}}));
  EXPECT_EQ(c->call(2, "get_transcript", {{"chat_id", "zz"}})["error"],
            (json{{"code", "not_found"}, {"message", "no chat zz"}}));
  // The text is five bytes and max_bytes is 1, yet the message comes back whole. The answer also
  // marks its content as untrusted.
  EXPECT_EQ(c->call(3, "get_transcript", {{"chat_id", "a"}, {"max_bytes", 1}})["result"],
            json::parse(R"({"chat_id":"a","messages":[{"role":"user","text":"hello"}],"untrusted":true})"));
  EXPECT_EQ(c->call(4, "send_prompt", {{"prompt", ""}, {"project", "/p"}})["error"]["message"], "prompt is required");
  EXPECT_EQ(c->call(5, "send_prompt", {{"prompt", "go"}})["error"]["message"], "chat_id or project is required");
  EXPECT_EQ(c->call(6, "handoff", {{"chat_id", "a"}})["error"],
            (json{{"code", "invalid_params"}, {"message", "target_agent is required"}}));
}

TEST_F(ControlPlane, ToolsWithoutAWindowAnswerThroughTheControlSocket) {
  auto c = client();
  EXPECT_EQ(c->call(1, "get_receipts", {{"chat_id", "a"}})["result"],
            (json{{"handoffs", json::array()}, {"receipts", json::array()}}));
  const json arguments = {{"job_id", "j1"}};
  // What this tool answers depends on the machine, so the same call is made directly and the
  // socket must give the same result or the same error message.
  const auto direct = mcp_server::maint_tools::serve_local(protocol::Method::GetJob, arguments);
  const json reply = c->call(2, "get_job", arguments);
  if (direct) {
    EXPECT_EQ(reply["result"], *direct);
  } else {
    EXPECT_EQ(reply["error"]["message"], direct.error().message);
  }
}

TEST_F(ControlPlane, ToolsTheWindowDoesNotAnswerGoToTheToolsThatNeedNoWindow) {
  const fs::path project = desktop_.path("home") / "proj";
  fs::create_directories(project);
  write_file(chats() / "b.json", chat("b", 2, {{"projectPath", project.string()}}).dump());
  auto c = client();
  // Nobody plays the window here, so the answer comes from the fallback, and desktop is false to
  // say so.
  json listed = c->call(1, "list_projects")["result"];
  EXPECT_EQ(listed["desktop"], false);
  const json entry = {{"name", "proj"}, {"path", project.string()}, {"available", true}};
  // The list may hold other projects, so the entry is searched for instead of comparing the whole
  // list. It is known only through the projectPath of the saved chat.
  EXPECT_NE(std::find(listed["projects"].begin(), listed["projects"].end(), entry), listed["projects"].end())
      << listed.dump();
}

TEST_F(ControlPlane, TheWindowsAnswerOrErrorGoesBackUnchanged) {
  auto sent = call_later(1, "send_prompt", {{"prompt", "go"}, {"project", "/p"}, {"worktree", "true"}, {"x", 1}});
  // The window receives a fixed set of fields: those not given become null, the unknown x is
  // dropped, and worktree is false because the text "true" is not a boolean.
  EXPECT_EQ(answer_bridge("send_prompt", {{"result", {{"chatId", "new"}}}}),
            (json{{"agent", nullptr}, {"chatId", nullptr}, {"project", "/p"}, {"prompt", "go"}, {"worktree", false}}));
  EXPECT_EQ(sent.get()["result"], (json{{"chatId", "new"}}));

  auto stopped = call_later(2, "stop_run", {{"chat_id", "c1"}});
  // When a reply carries both a result and an error, the error wins and reaches the client with
  // the code internal.
  EXPECT_EQ(answer_bridge("stop_run", {{"result", 1}, {"error", "no such run"}}), (json{{"chatId", "c1"}}));
  EXPECT_EQ(stopped.get()["error"], (json{{"code", "internal"}, {"message", "no such run"}}));

  auto nothing = call_later(3, "stop_run", {{"chat_id", "c1"}});
  // A reply with neither field still ends the wait and counts as a null result.
  answer_bridge("stop_run", json::object());
  EXPECT_EQ(nothing.get()["result"], nullptr);
}

TEST_F(ControlPlane, AWindowThatIsGoneOrSilentEndsTheRequest) {
  // A separate bridge with a wait of one millisecond, so the timeout is reached quickly without
  // changing the bridge the desktop uses.
  Bridge quick(std::chrono::milliseconds(1));
  auto silent = quick.request(desktop_.app(), "send_prompt", json::object());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), (protocol::ControlError{protocol::ErrorCode::Timeout,
                                                    "the Corvandel window did not answer send_prompt"}));
  // The event was sent before the wait ran out, so its id can still be used to try a late reply.
  json late = next_event("corvandel://control");
  quick.reply(late["id"], json(1));  // dropped: nobody waits

  // Clears the earlier events, so that the last check sees only what is sent after the window is
  // gone.
  desktop_.take_lines();
  ASSERT_TRUE(desktop_.app().windows().remove("main"));
  // With no window the request fails with a different error from the timeout, and no event is
  // sent.
  EXPECT_EQ(quick.request(desktop_.app(), "stop_run", json::object()).error(), protocol::ControlError::not_running());
  for (const json& line : desktop_.take_lines()) EXPECT_FALSE(line.contains("event")) << line;
}

TEST_F(ControlPlane, NoApprovalIsDecidedOverTheSocketButTheWindowDecidesAndLeavesAReceipt) {
  auto requested = call_later(1, "request_approval",
                              {{"tool_name", "Bash"}, {"chat_id", "c1"}, {"input", {{"command", "rm -rf build"}}}});
  // Waiting for the event makes sure the request is in the queue before the test acts on it.
  json pending = next_added();
  const std::string id = pending["id"];
  // The call names no source, so this is the default.
  EXPECT_EQ(pending["source"], "claude");
  EXPECT_EQ(pending["expiresAt"], pending["createdAt"].get<std::uint64_t>() + 600);

  // The window's own chat runs ask too: neither request is the agents' to
  // decide, allow or deny.
  approvals::ApprovalRequest chat_run;
  chat_run.tool_name = "Edit";
  chat_run.run_id = "r7";
  const std::string desktop_id = state().context.queue->submit(chat_run).id;
  auto c = client();
  const json refused = {{"code", "denied"},
                        {"message", "approvals are decided by the user, in the Corvandel window or on a paired phone; "
                                    "an agent cannot decide one"}};
  std::uint64_t call_id = 2;
  // Four attempts, allow and deny for each of the two requests, so the refusal depends neither on
  // who asked nor on the decision.
  for (const std::string& target : {id, desktop_id}) {
    for (const char* decision : {"allow", "deny"}) {
      EXPECT_EQ(c->call(call_id++, "approve_permission", {{"request_id", target}, {"decision", decision}})["error"],
                refused)
          << target << " " << decision;
    }
  }
  // The refused attempts changed nothing: both requests still wait and no receipt was written.
  EXPECT_EQ(state().context.queue->pending().size(), 2u);
  EXPECT_TRUE(receipts().empty());

  json decided = desktop_.call("approvals_decide", {{"requestId", id}, {"decision", "allow"}, {"remember", true}});
  // The answer's own id is copied into the expected value, so only the other fields are really
  // compared.
  EXPECT_EQ(decided, (json{{"id", decided["id"]}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(requested.get()["result"], (json{{"decision", "allow"}, {"reason", nullptr}, {"request_id", id}}));
  // A decision is final: a second one for the same request is an error and leaves no receipt, as
  // the count of two below shows.
  EXPECT_EQ(desktop_.call("approvals_decide", {{"requestId", id}, {"decision", "deny"}})["error"],
            "approval " + id + " is not pending");
  EXPECT_EQ(desktop_.call("approvals_decide", {{"requestId", desktop_id}, {"decision", "deny"}})["ok"], true);

  std::vector<receipts::Receipt> written = receipts();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].client, "desktop");
  // The detail is the chat's id when the request has one. The second request has only a run id, so
  // its receipt carries r7.
  EXPECT_EQ(written[0].detail, "c1");
  // The receipt names the tool but leaves out the input, so the command does not reach the log.
  EXPECT_EQ(written[0].args, (json{{"decision", "allow"}, {"request_id", id}, {"tool_name", "Bash"}}));
  EXPECT_EQ(written[1].detail, "r7");

  // Remembered for the chat: answered at once, nothing queued.
  EXPECT_EQ(c->call(20, "request_approval", {{"tool_name", "Bash"}, {"chat_id", "c1"}})["result"],
            (json{{"decision", "allow"}, {"remembered", true}}));
  EXPECT_TRUE(state().context.queue->pending().empty());
}

TEST_F(ControlPlane, AnApprovalWhoseAskerHangsUpIsDropped) {
  std::string id;
  {
    ControlClient asker(home() / "control.sock");
    ASSERT_EQ(asker.hello(corvandel::testing::control_token(home())), R"({"kind":"ok"})");
    // Sent raw because call would wait for a reply that is not coming. The end of the block
    // destroys the client and closes the connection while the request is still waiting.
    asker.send_raw(json{{"kind", "call"}, {"id", 1}, {"method", "request_approval"}, {"params", {{"tool_name", "Bash"}}}}
                       .dump() +
                   "\n");
    id = next_added()["id"];
  }
  // The hang-up is noticed on another thread, so the queue may be checked only after the removal
  // has been announced.
  next_removed({id});
  EXPECT_TRUE(state().context.queue->pending().empty());
}

TEST_F(ControlPlane, AskingIsBoundedInSizeAndCount) {
  auto c = client();
  // The limit applies to the JSON form: 262144 letters plus the two quotes around them make 262146
  // bytes, just over it.
  const std::string large(approve::kMaxInputBytes, 'x');
  EXPECT_EQ(c->call(1, "request_approval", {{"tool_name", "Write"}, {"input", large}})["error"],
            (json{{"code", "invalid_params"},
                  {"message", "input is 262146 bytes of JSON; an approval's input may have at most 262144"}}));
  approvals::ApprovalRequest waiting;
  waiting.tool_name = "Bash";
  waiting.chat_id = "c9";
  // Fills the chat's share directly in the queue, without opening 16 blocked connections. The next
  // request over the socket is the 17th.
  for (std::size_t i = 0; i < approvals::Limits{}.per_chat; ++i) state().context.queue->submit(waiting);
  EXPECT_EQ(c->call(2, "request_approval", {{"tool_name", "Bash"}, {"chat_id", "c9"}})["error"],
            (json{{"code", "busy"},
                  {"message", "16 approvals already wait for chat c9, the most one chat may have; decide or let some "
                              "expire first"}}));
  // The refused request was not queued and pushed none of the waiting ones out.
  EXPECT_EQ(state().context.queue->pending().size(), approvals::Limits{}.per_chat);
}

TEST_F(ControlPlane, PendingApprovalsAreListedAPageAtATime) {
  std::vector<std::string> ids;
  for (const char* tool : {"A", "B", "C", "D", "E"}) {
    approvals::ApprovalRequest waiting;
    waiting.tool_name = tool;
    ids.push_back(state().context.queue->submit(waiting).id);
  }
  // The queue's order: oldest first, then by id.
  std::vector<std::string> expected;
  // Read from the queue instead of the submission order, since requests made at the same moment
  // are ordered by id.
  for (const auto& request : state().context.queue->pending()) expected.push_back(request.id);
  auto c = client();
  std::vector<std::string> listed;
  json params = {{"limit", 2}};
  std::uint64_t call_id = 1;
  while (true) {
    json page = c->call(call_id++, "list_pending_approvals", params)["result"];
    EXPECT_EQ(page["total"], 5);
    EXPECT_LE(page["approvals"].size(), 2u);
    for (const json& request : page["approvals"]) listed.push_back(request["id"]);
    if (page["next_cursor"].is_null()) break;
    // The cursor is handed back exactly as it was received; the client does not build one itself.
    params["cursor"] = page["next_cursor"];
  }
  EXPECT_EQ(listed, expected);
  // Five requests at two a page take three calls, of 2, 2 and 1, so the counter that began at 1
  // ends at 4.
  EXPECT_EQ(call_id, 4u);
  EXPECT_EQ(c->call(9, "list_pending_approvals")["result"]["approvals"].size(), 5u);

  // One text has no colon and the other has nothing before it. Both are refused, not treated as a
  // start from the first page.
  for (const json& bad : {json{{"cursor", "nonsense"}}, json{{"cursor", ":x"}}}) {
    EXPECT_EQ(c->call(10, "list_pending_approvals", bad)["error"],
              (json{{"code", "invalid_params"}, {"message", "cursor is not one that list_pending_approvals gave"}}));
  }
  for (const char* method : {"list_pending_approvals", "list_chats"}) {
    EXPECT_EQ(c->call(11, method, json::array({1}))["error"],
              (json{{"code", "invalid_params"}, {"message", "params must be an object"}}))
        << method;
  }
}

TEST_F(ControlPlane, AFailedReceiptLeavesTheDecisionStanding) {
  fs::create_directories(home() / "connector-receipts.jsonl");  // a folder where the log should be
  approvals::ApprovalRequest request;
  request.tool_name = "Bash";
  const std::string id = state().context.queue->submit(request).id;
  EXPECT_EQ(desktop_.call("approvals_decide", {{"requestId", id}, {"decision", "deny"}})["ok"], true);
  // The wait returns at once because the request is already decided, and it shows that the denial
  // was kept although its receipt could not be written.
  EXPECT_EQ(state().context.queue->wait(id).decision, approvals::Decision::Deny);
}

// Each request is seen in the queue before the next step, so both are surely waiting when the
// shutdown begins.
TEST_F(ControlPlane, QuittingDeniesWhatWaitsAndRemovesTheSocketFiles) {
  auto first = call_later(1, "request_approval", {{"tool_name", "Bash"}});
  const std::string first_id = next_added()["id"];
  auto second = call_later(2, "request_approval", {{"tool_name", "Edit"}});
  const std::string second_id = next_added()["id"];
  shutdown(desktop_.app());
  // Pointers are used because a future cannot be copied into the list.
  for (auto* waiting : {&first, &second}) {
    EXPECT_EQ(waiting->get()["result"]["reason"], "Corvandel quit before a decision");
  }
  next_removed({first_id, second_id});
  EXPECT_FALSE(fs::exists(home() / "control.sock"));
  EXPECT_FALSE(fs::exists(home() / "control.token"));
  // Commands from the window still work after the control plane has shut down, and they find an
  // empty queue.
  EXPECT_EQ(desktop_.call("approvals_pending")["result"], json::array());
}

}  // namespace
}  // namespace corvandel::control
