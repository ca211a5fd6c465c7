// Exchanges with a raw loopback engine in this process: the exact bytes it
// receives and what the bridge makes of its canned replies.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/engine/engine.h"
#include "src/engine_mcp/mcp.h"
#include "src/engine_wire/wire.h"
#include "tests/support/loopback_engine.h"

namespace corvandel::engine {
namespace {

using nlohmann::json;
using corvandel::testing::http_reply;
using corvandel::testing::LoopbackEngine;

// A loopback engine that holds its reply until the test lets it go.
class HeldEngine {
 public:
  // The handler captures this and blocks on the engine's thread until release(), so a caller is
  // connected and its request read, yet it sees no reply byte before then.
  HeldEngine()
      : engine_([this](const std::string&) {
          std::unique_lock lock(mutex_);
          // The predicate lets a release that comes before the request count as well: released_ is
          // already true and the wait returns at once instead of sleeping for a notice that has
          // passed.
          changed_.wait(lock, [&] { return released_; });
          return http_reply(200, R"({"done":true})");
        }) {}
  // Lets a handler still in its wait go before the members are destroyed; with no release it would
  // have nobody left to wake it. A test that ends early on a failed ASSERT is covered too.
  ~HeldEngine() { release(); }
  HeldEngine(const HeldEngine&) = delete;
  HeldEngine& operator=(const HeldEngine&) = delete;

  std::uint16_t port() const { return engine_.port(); }
  void release() {
    {
      // The flag changes under the mutex, so the handler cannot find it false and then miss the
      // notice before it sleeps. The lock is given up before notify_all, so the woken thread can
      // take it at once.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Goes to true once and stays there: after one release every later request is answered without a
  // wait.
  bool released_ = false;
  // Last: its thread waits on the members above.
  LoopbackEngine engine_;
};

// Each read may wait 30 s, with no health asked in between.
const wire::Wait kLongWait{std::chrono::seconds(30)};

// The bytes a probe must send, header order included, since they are compared as one string.
// Unlike the calls below, a probe carries no Authorization header; Content-Length: 0 is sent
// although there is no body.
std::string health_request(std::uint16_t port) {
  return "GET /v0/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Healthy takes both status 200 and a JSON object whose ok is the boolean true; further members do
// no harm. The string "true", the number 1, an object inside an array and a 503 with the right
// body all fall to Answered. So does an SSH banner, which is no HTTP at all: something on the port
// spoke.
TEST(EngineProbe, HealthyOnlyFor200WithOkTrue) {
  struct Case {
    std::string reply;
    Probe outcome;
  };
  for (const Case& c : std::vector<Case>{
           {testing::kHealthy, Probe::Healthy},
           {http_reply(200, R"({"ok":true,"version":"1"})"), Probe::Healthy},
           {http_reply(200, R"({"ok":"true"})"), Probe::Answered},
           {http_reply(200, R"({"ok":1})"), Probe::Answered},
           {http_reply(200, R"([{"ok":true}])"), Probe::Answered},
           {http_reply(503, R"({"ok":true})"), Probe::Answered},
           {http_reply(200, "ok"), Probe::Answered},
           {"SSH-2.0-OpenSSH_9.2\r\n", Probe::Answered},
       }) {
    // A new engine for each case keeps the request list to this probe alone. The handler refers to
    // c, which outlives the engine within the loop body.
    LoopbackEngine engine([&](const std::string&) { return c.reply; });
    EXPECT_EQ(probe(engine.port()), c.outcome) << c.reply;
    EXPECT_EQ(engine.wait_for_requests(1), std::vector<std::string>{health_request(engine.port())});
  }
  // With no listener the connection itself fails, which is told apart from a listener that gives a
  // wrong answer.
  EXPECT_EQ(probe(corvandel::testing::free_port()), Probe::Closed);
}

// The error side of call() is for having no usable reply; a 401 is still a value, with its status
// and its parsed body, and the caller must look at the status itself.
TEST(EngineCall, SendsTheRequestAndTakesAnyStatusAsAResult) {
  LoopbackEngine engine([](const std::string& request) {
    if (request.starts_with("POST")) return http_reply(401, R"({"error":"unauthorized"})");
    return http_reply(200, R"({"projects":[{"id":"p1"}]})");
  });
  auto listed = wire::call(engine.port(), "GET", "/v0/projects", "tok_1", std::nullopt, kLongWait);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body, json::parse(R"({"projects":[{"id":"p1"}]})"));

  auto refused = wire::call(engine.port(), "POST", "/v0/tasks", "tok_1", json{{"title", "t"}}, kLongWait);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, (json{{"error", "unauthorized"}}));

  std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n";
  // Both requests, in the order of the calls. The GET has no body, so it has no Content-Type and a
  // length of 0; the POST adds Content-Type and counts the 13 bytes of {"title":"t"}.
  EXPECT_EQ(engine.requests(),
            (std::vector<std::string>{
                "GET /v0/projects HTTP/1.1\r\n" + host +
                    "Accept: application/json\r\nConnection: close\r\nAuthorization: Bearer tok_1\r\n"
                    "Content-Length: 0\r\n\r\n",
                "POST /v0/tasks HTTP/1.1\r\n" + host +
                    "Accept: application/json\r\nConnection: close\r\nAuthorization: Bearer tok_1\r\n"
                    "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"title\":\"t\"}",
            }));
}

// Three different failures give the same kUnreachable, so a caller cannot tell from the error
// which one it met.
TEST(EngineCall, NoEngineAMalformedReplyOrATimeOutCannotReachIt) {
  auto unreachable = tl::unexpected<std::string>(wire::kUnreachable);
  EXPECT_EQ(wire::call(corvandel::testing::free_port(), "GET", "/v0/x", "t", std::nullopt, kLongWait), unreachable);
  {
    // The head is complete, but its status line does not begin with "HTTP/1.", so parse_reply
    // refuses it whatever the body holds.
    LoopbackEngine engine([](const std::string&) { return std::string("HTTP/2 200\r\n\r\n{}"); });
    EXPECT_EQ(wire::call(engine.port(), "GET", "/v0/x", "t", std::nullopt, kLongWait), unreachable);
  }
  // An engine that holds its reply until the caller has given up.
  HeldEngine silent;
  // This Wait has a limit of 100 ms and no question to ask. The reply is released only by silent's
  // destructor at the end of the test, so nothing but the limit can end the call.
  EXPECT_EQ(wire::call(silent.port(), "GET", "/v0/x", "t", std::nullopt, wire::Wait{std::chrono::milliseconds(100)}),
            unreachable);
}

// While a reply is slow to come the engine is asked after each pause
// whether it still answers: as long as it does the reply is waited for
// (a request may rightly take its time); once it does not, the wait ends
// at once and names the engine.
TEST(EngineCall, ASlowReplyIsWaitedForWhileTheEngineAnswersAndASilentEngineIsNamed) {
  constexpr std::chrono::milliseconds kPause{20};
  {
    HeldEngine slow;
    int asked = 0;
    // The third question releases the reply, after roughly 3 x 20 ms, far inside the 30 s limit. A
    // call that gave up after the first pause, or never asked, would not get this reply.
    auto reply = wire::call(slow.port(), "GET", "/v0/x", "t", std::nullopt,
                            wire::Wait{std::chrono::seconds(30), kPause, [&] {
                                         if (++asked == 3) slow.release();
                                         return true;
                                       }});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, (json{{"done", true}}));
    // At least 3, not exactly 3: another pause may run out between the release and the arrival of
    // the reply.
    EXPECT_GE(asked, 3);
  }
  HeldEngine stopped;
  // The first question is answered with false, so the call ends with the sentence that names the
  // port, not with the kUnreachable of a plain time-out.
  EXPECT_EQ(wire::call(stopped.port(), "GET", "/v0/x", "t", std::nullopt,
                       wire::Wait{std::chrono::seconds(30), kPause, [] { return false; }}),
            tl::unexpected(wire::not_answering(stopped.port())));
}

// The reply is the 19 bytes of the head plus kMaxReplyBytes of x, so it is 19 bytes over the
// limit. Reaching the limit is no error: converse keeps the first kMaxReplyBytes and leaves the
// rest.
TEST(EngineConverse, ReadsTheFirst16MiBOfALongerReply) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  LoopbackEngine engine([&](const std::string&) { return head + std::string(wire::kMaxReplyBytes, 'x'); });
  auto stream = wire::connect(engine.port());
  ASSERT_TRUE(stream);
  // converse takes the stream over by move and returns the raw bytes without judging them;
  // parse_reply is a separate step.
  auto reply = wire::converse(std::move(*stream), "GET /v0/big HTTP/1.1\r\n\r\n", kLongWait);
  ASSERT_TRUE(reply) << reply.error().full_message();
  EXPECT_EQ(reply->size(), wire::kMaxReplyBytes);
  auto parsed = wire::parse_reply(*reply);
  ASSERT_TRUE(parsed);
  // A run of x is not JSON, so the body is null while the reply still counts as well formed.
  EXPECT_EQ(parsed->body, nullptr);
}

// A valid request with the shortest bearer allowed, cvjt_ and 8 characters. The two empty braces
// leave the session id and the protocol version unset, which is not the same as empty: an empty
// string is refused below.
mcp::McpRequest mcp_request() { return {"cvjt_abcdefgh", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, {}}; }

// Each case changes one field of a valid request, so a refusal can only come from that field. The
// cases sit on both sides of each limit: a bearer of 5 + 8 = 13 to 5 + 256 = 261 bytes, a session
// id of 1 to 256 printable ASCII bytes with the space allowed, and a body of up to kMaxBody bytes.
TEST(McpRelay, FormRulesRefuseBeforeAnyConnection) {
  struct Case {
    std::string what;
    std::function<void(mcp::McpRequest&)> change;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"13-byte bearer", [](auto&) {}, true},
      {"261-byte bearer", [](auto& r) { r.bearer = "cvjt_" + std::string(256, 'A'); }, true},
      {"bearer of - and _", [](auto& r) { r.bearer = "cvjt_-_-_-_-Z9"; }, true},
      {"12-byte bearer", [](auto& r) { r.bearer = "cvjt_abcdefg"; }, false},
      {"262-byte bearer", [](auto& r) { r.bearer = "cvjt_" + std::string(257, 'A'); }, false},
      {"other prefix", [](auto& r) { r.bearer = "cvjx_abcdefgh"; }, false},
      {"prefix in capitals", [](auto& r) { r.bearer = "CVJT_abcdefgh"; }, false},
      {"dot in bearer", [](auto& r) { r.bearer = "cvjt_abcd.efgh"; }, false},
      {"equals in bearer", [](auto& r) { r.bearer = "cvjt_abcdefgh="; }, false},
      {"256-byte session id with a space", [](auto& r) { r.session_id = std::string(255, '~') + " "; }, true},
      {"empty session id", [](auto& r) { r.session_id = ""; }, false},
      {"257-byte session id", [](auto& r) { r.session_id = std::string(257, 'a'); }, false},
      {"tab in session id", [](auto& r) { r.session_id = "a\tb"; }, false},
      {"DEL in session id", [](auto& r) { r.session_id = "a\x7F"; }, false},
      {"non-ASCII session id", [](auto& r) { r.session_id = "caf\xC3\xA9"; }, false},
      {"protocol version", [](auto& r) { r.protocol_version = "2025-06-18"; }, true},
      {"empty protocol version", [](auto& r) { r.protocol_version = ""; }, false},
      {"line break in protocol version", [](auto& r) { r.protocol_version = "1\r\nX: y"; }, false},
      {"256 KiB body", [](auto& r) { r.body = std::string(mcp::kMaxBody, ' '); }, true},
      {"256 KiB and one byte", [](auto& r) { r.body = std::string(mcp::kMaxBody + 1, ' '); }, false},
  };
  LoopbackEngine engine([](const std::string&) { return http_reply(200, "{}"); });
  std::size_t relayed = 0;
  for (const Case& c : cases) {
    mcp::McpRequest request = mcp_request();
    c.change(request);
    auto reply = mcp::relay_mcp(engine.port(), request);
    if (c.accepted) {
      ++relayed;
      EXPECT_TRUE(reply) << c.what << ": " << reply.error();
    } else {
      // kRefused, not kUnreachable: the engine is up and listening here, so the two errors must
      // stay distinct.
      EXPECT_EQ(reply, tl::unexpected<std::string>(mcp::kRefused)) << c.what;
    }
  }
  // One connection per accepted call, in order: a refused one made none.
  EXPECT_EQ(engine.wait_for_requests(relayed).size(), relayed);
  for (const std::string& request : engine.requests()) EXPECT_TRUE(request.starts_with("POST /v0/mcp HTTP/1.1\r\n"));
}

// The request body has odd spacing on purpose: parsing it and writing it out again would lose the
// spaces and fail the comparison. The reply's header names come in mixed case and the session id
// with spaces around it, yet s-42 is returned. It differs from the s-41 sent, so an echo of the
// request would show.
TEST(McpRelay, PostsTheMessageUnchangedAndReturnsTheRawAnswer) {
  const std::string stream_body = "event: message\ndata: {\"id\":1}\xFF\n\n";
  LoopbackEngine engine([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nMCP-SESSION-ID:  s-42 \r\nContent-Length: " +
           std::to_string(stream_body.size()) + "\r\n\r\n" + stream_body;
  });
  mcp::McpRequest request = mcp_request();
  request.body = "{ \"jsonrpc\": \"2.0\" ,\"id\":1 }";
  request.session_id = "s-41";
  request.protocol_version = "2025-06-18";
  auto reply = mcp::relay_mcp(engine.port(), request);
  ASSERT_TRUE(reply) << reply.error();
  // The byte FF is not valid UTF-8, and dump() throws on such a string by default, so reply_json
  // has to put U+FFFD (EF BF BD) in its place first. The keys keep this order instead of being
  // sorted, which the plain json type would do.
  EXPECT_EQ(mcp::reply_json(*reply).dump(),
            R"({"status":200,"body":"event: message\ndata: {\"id\":1})"
            "\xEF\xBF\xBD"
            R"(\n\n","content_type":"text/event-stream","session_id":"s-42"})");
  // The headers differ from those of wire::call: Authorization comes right after Host, and Accept
  // also names text/event-stream. The two optional MCP headers stand before Content-Length.
  EXPECT_EQ(engine.requests(),
            std::vector<std::string>{"POST /v0/mcp HTTP/1.1\r\n"
                                     "Host: 127.0.0.1:" +
                                     std::to_string(engine.port()) +
                                     "\r\n"
                                     "Authorization: Bearer cvjt_abcdefgh\r\n"
                                     "Content-Type: application/json\r\n"
                                     "Accept: application/json, text/event-stream\r\n"
                                     "Connection: close\r\n"
                                     "Mcp-Session-Id: s-41\r\n"
                                     "MCP-Protocol-Version: 2025-06-18\r\n"
                                     "Content-Length: " +
                                     std::to_string(request.body.size()) + "\r\n\r\n" + request.body});
}

// A 404 is passed on as a reply, not as an error. It has no Content-Length, so the body is all
// that follows the head, and the two absent headers become JSON null, not empty strings.
TEST(McpRelay, AnErrorStatusIsAReplyAndMissingHeadersAreNull) {
  LoopbackEngine engine([](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\n\r\nno such session"); });
  auto reply = mcp::relay_mcp(engine.port(), mcp_request());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(mcp::reply_json(*reply).dump(),
            R"({"status":404,"body":"no such session","content_type":null,"session_id":null})");
  EXPECT_EQ(mcp::relay_mcp(corvandel::testing::free_port(), mcp_request()), tl::unexpected<std::string>(wire::kUnreachable));
}

}  // namespace
}  // namespace corvandel::engine
