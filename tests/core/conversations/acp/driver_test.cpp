/*
 * Plays the agent's side of an ACP conversation against Driver, which takes parsed messages and
 * returns its outputs as values, so no process or pipe is needed. Driver::start gives the driver
 * and its first outputs, and handle gives what follows from each message: something to send, an
 * event to show, a permission to ask for, or the end. Outputs are turned into lines of text and
 * compared in order with tables of scripts. Requests are numbered from 1 as the driver sends them,
 * so the ids in a script depend on the steps before.
 */
#include "core/conversations/acp/driver.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::acp {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// An output as one line: "send <json>", "event <json>",
// "permission <id> <params>" or "done".
std::string line_of(const Output& output) {
  // std::visit needs an overload for each alternative, so a new kind of output does not compile
  // until it is given a text here.
  struct Show {
    std::string operator()(const Output::Send& send) const { return "send " + util::to_compact(send.message); }
    std::string operator()(const Output::Event& event) const { return "event " + util::to_compact(event.event); }
    std::string operator()(const Output::Permission& permission) const {
      return "permission " + util::to_compact(permission.id) + " " + util::to_compact(permission.params);
    }
    std::string operator()(const Output::Done&) const { return "done"; }
  };
  return std::visit(Show{}, output.action);
}

// Keeps the order of the outputs, so a note that should come before a request is checked as such.
Lines lines_of(const std::vector<Output>& outputs) {
  Lines lines;
  for (const Output& output : outputs) lines.push_back(line_of(output));
  return lines;
}

// One message of the agent and what the driver must answer to it.
struct Exchange {
  std::string incoming;
  // Empty when the message must be ignored.
  Lines expected;
};

struct Script {
  const char* name;
  TurnRequest turn;
  std::vector<Exchange> exchanges;
  // What the driver reports after the last exchange. It is true in the scripts where the prompt
  // got a result, and stays false where the prompt failed or was not answered, even if the driver
  // ended with "done".
  bool prompt_done = false;
};

// Keys stand in alphabetical order here and in the texts below, because nlohmann::json sorts them.
// New expected lines must be written the same way.
const std::string kInitialize =
    R"(send {"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":)"
    R"({"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"corvandel",)"
    R"("version":"0.10.2"},"protocolVersion":1}})";

// The id is a parameter because it moves: 2 when this follows the handshake, 3 after a failed load
// or a first refused attempt. The servers are inserted as raw JSON.
std::string new_session(int id, const std::string& servers = "[]") {
  return R"(send {"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"session/new","params":)"
         R"({"cwd":"/w","mcpServers":)" + servers + "}}";
}

// Dumping the text as JSON adds the quotes and escapes, so the blank line between a recap and the
// prompt appears as \n\n in escaped form, as in the driver's output.
std::string prompt(int id, const std::string& session, const std::string& text = "hi") {
  return R"(send {"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"session/prompt","params":)"
         R"({"prompt":[{"text":)" + json(text).dump() + R"(,"type":"text"}],"sessionId":")" + session + R"("}})";
}

std::string session_event(const std::string& session) {
  return R"(event {"acp":"session","sessionId":")" + session + R"("})";
}

std::string error_event(const std::string& message) {
  return R"(event {"acp":"error","message":)" + json(message).dump() + "}";
}

std::string note(const std::string& text) { return R"(event {"acp":"note","text":)" + json(text).dump() + "}"; }

// The value is raw JSON, which lets a script answer with null as well as with an object.
std::string result(int id, const std::string& value) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + value + "}";
}

std::string failure(int id, const std::string& error) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":)" + error + "}";
}

// Its session id "s" matches none of the sessions in which it is shown, such as s1 or old, so the
// driver passes updates on without comparing the id.
const std::string kUpdate = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s",)"
                            R"("update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}}})";
// Only the inner update is passed on; the session id around it is dropped.
const std::string kUpdateEvent =
    R"(event {"acp":"update","update":{"content":{"text":"x"},"sessionUpdate":"agent_message_chunk"}})";
// Also what a prompt's result without a stop reason leads to: a null result is reported as
// end_turn.
const std::string kDone = R"(event {"acp":"done","stopReason":"end_turn"})";

// With no arguments this asks for a new session. resume names a session to reopen, recap is text
// to send along if that fails, and exact forbids any other session in its place.
TurnRequest turn(std::optional<std::string> resume = std::nullopt, std::optional<std::string> recap = std::nullopt,
                 bool exact = false) {
  return TurnRequest{"/w", "auto", "hi", {}, std::move(resume), std::move(recap), exact};
}

void run(const Script& script) {
  // Adds the script's name to each failure, since the scripts of a table share these lines.
  SCOPED_TRACE(script.name);
  auto [driver, outputs] = Driver::start(script.turn);
  // The first output is the same whatever the turn asks for; resuming and servers matter only once
  // the agent has told its capabilities.
  EXPECT_EQ(lines_of(outputs), Lines{kInitialize});
  for (const Exchange& exchange : script.exchanges) {
    // One driver handles the whole script, so each answer depends on the exchanges before it.
    EXPECT_EQ(lines_of(driver.handle(json::parse(exchange.incoming))), exchange.expected) << exchange.incoming;
  }
  EXPECT_EQ(driver.prompt_done(), script.prompt_done);
}

// A session is loaded only if one is to be resumed and the agent reports loadSession as true; the
// string "yes" does not count. Otherwise, or if loading fails, a new session is opened and any
// recap is put before the prompt with a blank line between. An exact turn ends with an error
// instead, before the prompt is sent, also when the agent answers with another session id.
TEST(AcpDriver, SessionPathsFromHandshakeToStopReason) {
  // Updates that arrive while this request is open are the old conversation being replayed and are
  // not shown. Once it is answered, or has failed and a new session is being opened, updates are
  // shown again.
  const std::string load_old =
      R"(send {"id":2,"jsonrpc":"2.0","method":"session/load","params":{"cwd":"/w","mcpServers":[],"sessionId":"old"}})";
  // Follow the ids in the refused reload: initialize is 1, the failed load 2, the new session 3,
  // so the prompt is 4 where the plain path has 3. After "done" further messages give nothing, as
  // the first script's last two exchanges show.
  const Script scripts[] = {
      {"new session",
       turn(),
       {{result(1, "{}"), {new_session(2)}},
        {kUpdate, {kUpdateEvent}},
        {result(2, R"({"sessionId":"s1"})"), {session_event("s1"), prompt(3, "s1")}},
        {kUpdate, {kUpdateEvent}},
        {result(3, R"({"stopReason":"max_tokens"})"),
         {note("The agent stopped: ran out of tokens"), R"(event {"acp":"done","stopReason":"max_tokens"})", "done"}},
        {kUpdate, {}},
        {result(3, "{}"), {}}},
       true},
      {"reopened session: the replay is not shown",
       turn("old"),
       {{result(1, R"({"agentCapabilities":{"loadSession":true}})"), {load_old}},
        {kUpdate, {}},
        {result(2, "{}"), {session_event("old"), prompt(3, "old")}},
        {kUpdate, {kUpdateEvent}},
        {result(3, R"({"stopReason":"refusal"})"),
         {note("The agent stopped: refused"), R"(event {"acp":"done","stopReason":"refusal"})", "done"}}},
       true},
      {"reopened exact session came back as another",
       turn("old", std::nullopt, true),
       {{result(1, R"({"agentCapabilities":{"loadSession":true}})"), {load_old}},
        {result(2, R"({"sessionId":"other"})"),
         {error_event("The agent returned a different session. The prompt was not sent."), "done"}}}},
      {"cannot reload, recap goes with the prompt",
       turn("old", "so far"),
       {{result(1, R"({"agentCapabilities":{"loadSession":false}})"),
         {note("This agent can't reopen its previous session, so Corvandel sent it a recap of this chat."),
          new_session(2)}},
        {result(2, R"({"sessionId":"s2"})"), {session_event("s2"), prompt(3, "s2", "so far\n\nhi")}},
        {result(3, R"({"stopReason":"max_turn_requests"})"),
         {note("The agent stopped: reached its request limit for this turn"),
          R"(event {"acp":"done","stopReason":"max_turn_requests"})", "done"}}},
       true},
      {"cannot reload, no recap",
       turn("old"),
       {{result(1, "{}"), {new_session(2)}},
        {result(2, R"({"sessionId":"s2"})"), {session_event("s2"), prompt(3, "s2")}},
        {result(3, "null"), {kDone, "done"}}},
       true},
      {"cannot reload an exact session",
       turn("old", "so far", true),
       {{result(1, R"({"agentCapabilities":{"loadSession":"yes"}})"),
         {error_event("This agent cannot reopen the exact session. Start a new chat or update its CLI."), "done"}}}},
      {"reload refused: a new session with the recap",
       turn("old", "so far"),
       {{result(1, R"({"agentCapabilities":{"loadSession":true}})"), {load_old}},
        {failure(2, R"({"code":-32000,"message":"gone"})"),
         {note("This agent can't reopen its previous session, so Corvandel sent it a recap of this chat."),
          new_session(3)}},
        {kUpdate, {kUpdateEvent}},
        {result(3, R"({"sessionId":"s3"})"), {session_event("s3"), prompt(4, "s3", "so far\n\nhi")}}}},
      {"reload refused for an exact session",
       turn("old", std::nullopt, true),
       {{result(1, R"({"agentCapabilities":{"loadSession":true}})"), {load_old}},
        {failure(2, R"({"code":1,"message":"gone"})"),
         {error_event("Could not reopen the exact session: gone. The prompt was not sent."), "done"}}}},
      {"no session id",
       turn(),
       {{result(1, "{}"), {new_session(2)}},
        {result(2, R"({"sessionId":5})"), {error_event("The agent did not return a session id"), "done"}}}},
      {"prompt fails without a message",
       turn(),
       {{result(1, "{}"), {new_session(2)}},
        {result(2, R"({"sessionId":"s"})"), {session_event("s"), prompt(3, "s")}},
        {failure(3, R"({"code":5,"message":null})"), {error_event("ACP Prompt failed: request failed"), "done"}}}},
      {"initialize fails",
       turn(),
       {{failure(1, R"({"code":-32000,"message":"no"})"), {error_event("ACP Initialize failed: no"), "done"}}}},
      {"responses that answer nothing",
       turn(),
       {{R"({"id":"1","result":{}})", {}},
        {R"({"id":-1,"result":{}})", {}},
        {R"({"id":1.0,"result":{}})", {}},
        {R"({"id":9,"result":{}})", {}},
        {R"({"result":{}})", {}},
        {R"({"method":7,"id":1,"result":{}})", {new_session(2)}},
        {result(1, "{}"), {}}}},
  };
  // The last script answers with ids that match no open request: the string "1", -1, 1.0, an
  // unknown 9 and none at all. A method that is not a string does not make a message a request, so
  // that one still counts as the answer to id 1, and a second answer to the same id is ignored.
  for (const Script& script : scripts) run(script);
}

TEST(AcpDriver, McpServersOfferedByTheAgentsHttpSupport) {
  TurnRequest with_servers = turn();
  // HTTP servers stand on both sides of the local one, so the lists below also show that dropping
  // some of them, or none, keeps the order.
  with_servers.mcp_servers = {json{{"type", "http"}, {"name", "a"}}, json{{"name", "b"}, {"type", "stdio"}},
                              json{{"type", "http"}, {"name", "c"}}};
  const std::string stdio_only = R"([{"name":"b","type":"stdio"}])";
  const std::string all = R"([{"name":"a","type":"http"},{"name":"b","type":"stdio"},{"name":"c","type":"http"}])";
  // Counts the two HTTP servers, a and c, that the agent is not offered.
  const std::string skipped = note("Skipped 2 HTTP MCP server(s): this agent supports only local (stdio) servers.");
  // A capability that is not mentioned counts as missing, so an empty result to initialize also
  // skips the HTTP servers. If the agent refuses the session, the driver tries once more with an
  // empty server list under a new id, and a second refusal ends the turn. A demand to sign in ends
  // it at once, since leaving out the servers would not help.
  const Script scripts[] = {
      {"no http support",
       with_servers,
       {{result(1, R"({"agentCapabilities":{"mcpCapabilities":{"http":false}}})"), {skipped, new_session(2, stdio_only)}}}},
      {"http support",
       with_servers,
       {{result(1, R"({"agentCapabilities":{"mcpCapabilities":{"http":true}}})"), {new_session(2, all)}}}},
      {"refused servers: one retry without them",
       with_servers,
       {{result(1, "{}"), {skipped, new_session(2, stdio_only)}},
        {failure(2, R"({"code":-32603,"message":"bad server"})"),
         {note("Started without MCP servers: bad server"), new_session(3)}},
        {failure(3, R"({"code":-32603,"message":"still bad"})"),
         {error_event("ACP OpenSession failed: still bad"), "done"}}}},
      {"sign-in needed: no retry",
       with_servers,
       {{result(1, "{}"), {skipped, new_session(2, stdio_only)}},
        {failure(2, R"({"code":-32000,"message":"Authentication required"})"),
         {error_event("Sign in to this agent in its own CLI first (Authentication required)"), "done"}}}},
  };
  for (const Script& script : scripts) run(script);
}

TEST(AcpDriver, AgentRequestsAreAnsweredOrPutToTheUser) {
  const std::string options = R"([{"kind":"allow_once","optionId":"a1"},{"kind":"reject_once","optionId":"r1"}])";
  // The id is raw JSON, so a string id is passed with its quotes. The answer must repeat it in the
  // same type for the agent to match it.
  auto permission = [&](const std::string& id, const std::string& kind) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"session/request_permission","params":{"toolCall":)"
                                              R"({"kind":")" + kind + R"(","title":"t"},"options":)" + options + "}}";
  };
  auto answer = [](const std::string& id, const std::string& outcome) {
    return R"(send {"id":)" + id + R"(,"jsonrpc":"2.0","result":{"outcome":)" + outcome + "}}";
  };
  // The driver picks an option by its kind and answers with its optionId, here a1 for allow_once
  // and r1 for reject_once.
  const std::string allow = R"({"optionId":"a1","outcome":"selected"})";
  const std::string reject = R"({"optionId":"r1","outcome":"selected"})";

  struct Case {
    const char* mode;
    std::string incoming;
    Lines expected;
  };
  // In full mode the driver allows execute by itself; auto allows an edit but rejects execute; ask
  // hands the request to the user with its params, or null if there are none. Without options
  // there is nothing to select, so the answer is cancelled. A request for an unsupported method
  // gets an error even in full mode, while an unknown notification, having no id to answer, and a
  // batch in an array get nothing.
  const Case cases[] = {
      {"full", permission("3", "execute"), {answer("3", allow)}},
      {"auto", permission("3", "execute"), {answer("3", reject)}},
      {"auto", permission("\"p\"", "edit"), {answer("\"p\"", allow)}},
      {"auto", R"({"id":4,"method":"session/request_permission","params":{"toolCall":{"kind":"read"}}})",
       {answer("4", R"({"outcome":"cancelled"})")}},
      {"ask", permission("\"p-1\"", "read"),
       {R"(permission "p-1" {"options":)" + options + R"(,"toolCall":{"kind":"read","title":"t"}})"}},
      {"ask", R"({"id":null,"method":"session/request_permission"})", {"permission null null"}},
      {"full", R"({"id":5,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})",
       {R"(send {"error":{"code":-32601,"message":"fs/read_text_file is not supported by Corvandel"},)"
        R"("id":5,"jsonrpc":"2.0"})"}},
      {"full", R"({"method":"session/other","params":{}})", {}},
      {"full", R"([{"method":"session/update","params":{}}])", {}},
  };
  for (const auto& c : cases) {
    TurnRequest request = turn();
    request.mode = c.mode;
    // Each case has a new driver whose initialize is still unanswered, so these requests are
    // handled without waiting for a session.
    auto [driver, start] = Driver::start(request);
    EXPECT_EQ(lines_of(driver.handle(json::parse(c.incoming))), c.expected) << c.mode << " " << c.incoming;
  }

  auto [driver, start] = Driver::start(turn());
  // No option chosen is answered as cancelled. The driver was not asked about this id before, so
  // it answers whatever id it is given and relies on the caller to pass the right one.
  EXPECT_EQ(lines_of(driver.answer_permission("p-1", std::nullopt)),
            Lines{R"(send {"id":"p-1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"});
  // A numeric id has to stay a number in the answer.
  EXPECT_EQ(lines_of(driver.answer_permission(12, "a1")), Lines{answer("12", allow)});
}

}  // namespace
}  // namespace corvandel::acp
