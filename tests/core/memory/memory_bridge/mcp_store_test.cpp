/*
 * Runs mcp_store against local HTTP servers with scripted replies and checks both what it returns
 * and the requests it sends. A Behaviour describes the replies, answer turns it into responses by
 * JSON-RPC method, and McpServer ties one Behaviour to an HttpPeer whose recorded requests the
 * tests read back. A complete search or save is four requests in a fixed order: initialize,
 * notifications/initialized, tools/call and, if the server issued a session id, DELETE. Tests that
 * need stalled, endless or broken bodies bring their own handler, some through
 * tool_call_answered_by, which leaves the other steps to answer.
 */
#include "core/memory/memory_bridge/mcp_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "http_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_bridge {
namespace {

using nlohmann::json;
using corvandel::testing::HttpPeer;
using corvandel::testing::RecordedRequest;

// Compared as text and not as parsed JSON, so key order, spacing and the client version all count.
// The keys are in alphabetical order because that is how nlohmann::json dumps an object.
constexpr const char* kInitializeBody =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"corvandel","version":"0.10.2"},"protocolVersion":"2025-11-25"}})";
// A notification carries no id, so the server owes it a status but no JSON-RPC reply.
constexpr const char* kInitializedBody = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A memory server as the tests need it: each answer can be changed.
struct Behaviour {
  // Applies to the initialize reply as well as to the tool call's, so the client has to read
  // events from its first request on.
  bool event_stream = false;
  // With nullopt the initialize reply has no Mcp-Session-Id header at all, which differs from
  // sending an empty one.
  std::optional<std::string> session_id = "session-7";
  int initialize_status = 200;
  // Status for notifications/initialized. The store accepts 202 here, while a plain 200 is refused
  // further down.
  int ready_status = 202;
  int call_status = 200;
  // What the server claims in its initialize reply, whatever version the client proposed.
  std::string version = "2025-11-25";
  json tool_result = {{"content", json::array({{{"type", "text"}, {"text", "recalled note"}}})}};
  // The tool call's whole reply body, in place of one built from tool_result.
  std::optional<std::string> call_body;
};

// The id is written as a number. The store numbers initialize 1 and the tool call 2, so a reply
// under another id, or under "2" as a string, does not match.
std::string reply_to(int id, const json& result) {
  return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).dump();
}

// Chooses the reply by JSON-RPC method. Whatever is neither initialize nor the readiness
// notification is answered as the tool call, so search and save share one branch.
void answer(const Behaviour& behaviour, const httplib::Request& request, httplib::Response& response) {
  // A DELETE has an empty body, which json::parse would throw on, so it has to leave before the
  // next line.
  if (request.method == "DELETE") return;
  std::string method = json::parse(request.body).value("method", "");
  std::string body;
  if (method == "initialize") {
    response.status = behaviour.initialize_status;
    if (behaviour.session_id) response.set_header("Mcp-Session-Id", *behaviour.session_id);
    body = reply_to(1, {{"protocolVersion", behaviour.version}, {"capabilities", json::object()}});
  } else if (method == "notifications/initialized") {
    response.status = behaviour.ready_status;
    // Leaves before the body is set, so the notification gets a bare status even when event_stream
    // is on.
    return;
  } else {
    response.status = behaviour.call_status;
    // call_body goes out exactly as written, which lets a case send broken JSON or bad UTF-8. It
    // is still wrapped as an event below if event_stream is set.
    body = behaviour.call_body ? *behaviour.call_body : reply_to(2, behaviour.tool_result);
  }
  if (behaviour.event_stream) {
    // The empty line after the data ends the event; without it a reader would still be waiting for
    // more lines.
    response.set_content("event: message\ndata: " + body + "\n\n", "text/event-stream");
  } else {
    response.set_content(body, "application/json");
  }
}

// The peer's handler holds `this` and reads behaviour when a request comes in, so the object has
// to stay at one address for as long as the peer serves.
struct McpServer {
  explicit McpServer(Behaviour b = {})
      : behaviour(std::move(b)), peer([this](const httplib::Request& q, httplib::Response& r) { answer(behaviour, q, r); }) {}
  // Declared before peer on purpose: it is built before the server can call the handler, and
  // destroyed only after the server is gone.
  Behaviour behaviour;
  HttpPeer peer;

  // Gives one word per request in order of arrival: the JSON-RPC method for a POST, the HTTP
  // method for others. A whole session therefore ends in "DELETE", and bodies without JSON are not
  // parsed.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const RecordedRequest& request : peer.requests()) {
      out.push_back(request.method == "POST" ? json::parse(request.body).value("method", "") : request.method);
    }
    return out;
  }
};

// The "ok: " prefix keeps a returned text from being mistaken for an error message, so one string
// comparison covers both outcomes.
std::string error_of(const Result<std::string>& result) { return result ? "ok: " + *result : result.error().message(); }

TEST(McpStore, SearchRunsOneSessionWithExactMessagesAndHeaders) {
  Behaviour behaviour;
  // Older than the 2025-11-25 the client proposes, so the header check at the end can pass only if
  // the store repeats the server's version and not its own.
  behaviour.version = "2025-06-18";
  McpServer server(behaviour);
  corvandel::testing::ScopedEnv credential("CORVANDEL_TEST_MEMORY_KEY", "key-123");
  // The second argument is the name of an environment variable, not the key. The store looks the
  // key up and sends it as a Bearer token.
  auto store = mcp_store(server.peer.url(), "CORVANDEL_TEST_MEMORY_KEY");

  auto found = store->search("what did we decide");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, "recalled note");

  auto requests = server.peer.requests();
  // An ASSERT, because the lines below index up to requests[3].
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, kInitializeBody);
  EXPECT_EQ(requests[1].body, kInitializedBody);
  EXPECT_EQ(requests[2].body,
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"query":"what did we decide"},"name":"search"}})");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].body, "");
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.path, "/mcp");
    EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(request.header("Authorization"), "Bearer key-123");
    // Content-Type has to be present on the three POSTs and absent on the DELETE, which has no
    // body to describe.
    EXPECT_EQ(request.has_header("Content-Type"), request.method == "POST");
    if (request.method == "POST") {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
  }
  // The session id and the agreed version come out of the initialize reply, so the first request
  // cannot carry them yet.
  EXPECT_FALSE(requests[0].has_header("Mcp-Session-Id"));
  EXPECT_FALSE(requests[0].has_header("Mcp-Protocol-Version"));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "session-7");
    EXPECT_EQ(requests[i].header("Mcp-Protocol-Version"), "2025-06-18");
  }
}

TEST(McpStore, SaveSendsTitleAndTextAndCutsSearchQueriesToAThousandCharacters) {
  McpServer server;
  auto store = mcp_store(server.peer.url(), std::nullopt);
  // Each call opens and ends its own session of four requests. The save is requests 0 to 3 and the
  // search 4 to 7, which puts their tool calls at 2 and 6.
  ASSERT_TRUE(store->save("session note", "Use «ICU» for terms"));
  std::string long_query;
  // é takes two bytes in UTF-8, so the query is 1,500 characters but 3,000 bytes. A limit that
  // counted bytes would keep only 500 characters and fail the check below.
  for (int i = 0; i < 1500; ++i) long_query += "é";
  ASSERT_TRUE(store->search(long_query));

  auto requests = server.peer.requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[2].body,
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"Use «ICU» for terms","title":"session note"},"name":"save"}})");
  std::string sent = json::parse(requests[6].body)["params"]["arguments"]["query"];
  EXPECT_EQ(sent, long_query.substr(0, 2000));  // 1,000 two-byte characters
  // No variable name was given, so no request may carry a credential.
  for (const RecordedRequest& request : requests) EXPECT_FALSE(request.has_header("Authorization"));
}

TEST(McpStore, ServerWithoutSessionIdGetsNeitherTheHeaderNorADelete) {
  Behaviour behaviour;
  behaviour.session_id = std::nullopt;
  McpServer server(behaviour);
  ASSERT_TRUE(mcp_store(server.peer.url(), std::nullopt)->search("anything"));
  // With no session id there is no session to end, so the run stops after the tool call.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
  for (const RecordedRequest& request : server.peer.requests()) EXPECT_FALSE(request.has_header("Mcp-Session-Id"));
}

TEST(McpStore, EventStreamRepliesSkipNotificationsAndOtherIds) {
  // A progress notification with the same id, a reply to another id, a
  // comment, a reply split over two data lines with CRLF line ends.
  HttpPeer stream([](const httplib::Request& request, httplib::Response& response) {
    // The guard keeps json::parse away from a request without a body.
    std::string method = request.method == "POST" ? json::parse(request.body).value("method", "") : "";
    if (method == "notifications/initialized") {
      response.status = 202;
      return;
    }
    if (method == "initialize") {
      // A bare data line with no event name is a complete event too. The version is a third one
      // that the store accepts, and no session id is sent.
      response.set_content("data: " + reply_to(1, {{"protocolVersion", "2025-03-26"}}) + "\n\n", "text/event-stream");
      return;
    }
    // In an event stream a line that starts with a colon is a comment and carries no data.
    std::string events = ": keep-alive\r\n";
    // Has the awaited id 2 but also a method and no result, so matching on the id alone would stop
    // here.
    events += "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"notifications/progress\"}\r\n\r\n";
    // If the store took the first reply it saw, the search would return "wrong".
    events += "data: " + reply_to(3, {{"content", json::array({{{"text", "wrong"}}})}}) + "\n\n";
    // The space after "data:" is optional. The two data lines of this event are joined with a line
    // feed, which JSON allows between members, so neither half parses alone but the whole does.
    events += "data:{\"jsonrpc\":\"2.0\",\"id\":2,\n";
    events += "data: \"result\":{\"content\":[{\"type\":\"text\",\"text\":\"from the stream\"}]}}\r\n\r\n";
    // The charset parameter must not keep the reply from being recognised as an event stream.
    response.set_content(events, "text/event-stream; charset=utf-8");
  });
  auto found = mcp_store(stream.url(), std::nullopt)->search("query");
  EXPECT_EQ(error_of(found), "ok: from the stream");
}

TEST(McpStore, ToolResultTexts) {
  struct Case {
    const char* name;
    json result;
    const char* text;
  };
  // The texts in content come first, then the result's own text, then its results. A content text
  // that is itself a JSON object is unwrapped: of {"text":"x"}, {"content":"y"}, "z" and 5, the
  // first three give a line each and the number is skipped, hence "x\ny\nz". An array, or an
  // object whose results are empty, is returned as it was written.
  const Case cases[] = {
      {"content texts one per line, items without text skipped",
       {{"content", json::array({{{"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}})}},
       "a\nb"},
      {"plain prose unchanged", {{"content", json::array({{{"text", "We chose SQLite."}}})}}, "We chose SQLite."},
      {"JSON text with results",
       {{"content", json::array({{{"text", R"({"results":[{"text":"x"},{"content":"y"},"z",5]})"}}})}},
       "x\ny\nz"},
      {"JSON text with a text member", {{"content", json::array({{{"text", R"({"text":"inner"})"}}})}}, "inner"},
      {"JSON text after a byte-order mark and white space",
       {{"content", json::array({{{"text", "\xEF\xBB\xBF \r\n\t{\"text\":\"inner\"}"}}})}},
       "inner"},
      {"a JSON array stays as it is", {{"content", json::array({{{"text", R"([{"text":"x"}])"}}})}},
       R"([{"text":"x"}])"},
      {"JSON text with empty results stays as it is",
       {{"content", json::array({{{"text", R"({"results":[]})"}}})}},
       R"({"results":[]})"},
      {"no content text: the result's text", {{"content", json::array()}, {"text", "fallback"}}, "fallback"},
      {"no text at all: the result's results",
       {{"content", json::array()}, {"results", json::array({{{"text", "r1"}}, "r2"})}},
       "r1\nr2"},
      {"isError false is success", {{"content", json::array({{{"text", "ok"}}})}, {"isError", false}}, "ok"},
  };
  for (const Case& c : cases) {
    Behaviour behaviour;
    behaviour.tool_result = c.result;
    McpServer server(behaviour);
    EXPECT_EQ(error_of(mcp_store(server.peer.url(), std::nullopt)->search("q")), std::string("ok: ") + c.text)
        << c.name;
  }
}

// What went wrong, and which requests the store made before it gave up.
TEST(McpStore, ServersThatLieOrRefuse) {
  using Methods = std::vector<std::string>;
  // The requests of a run that got as far as the tool call. The DELETE belongs to it even when the
  // call fails, because the session was already open.
  const Methods full = {"initialize", "notifications/initialized", "tools/call", "DELETE"};
  // Each change edits a default Behaviour, so a case differs from a good server only in what it
  // sets.
  struct Case {
    const char* name;
    std::function<void(Behaviour&)> change;
    const char* error;
    Methods methods;
  };
  // Status codes fall into two groups here: 400, 404 and 500 read as unavailable, while an
  // unexpected success such as 201 reads as rejected. A failed initialize ends the run with no
  // DELETE, even though the reply carried a session id; once the readiness notification has gone
  // out, the session is ended whatever follows. The byte \xff cannot occur in UTF-8, and it is
  // reported as a failed read and not as invalid JSON.
  const Case cases[] = {
      {"initialize fails with 500", [](Behaviour& b) { b.initialize_status = 500; }, "memory backend unavailable",
       {"initialize"}},
      {"initialize answered 201", [](Behaviour& b) { b.initialize_status = 201; }, "memory backend rejected request",
       {"initialize"}},
      {"session id with a space", [](Behaviour& b) { b.session_id = "bad id"; }, "invalid memory backend session id",
       {"initialize"}},
      {"unknown protocol version", [](Behaviour& b) { b.version = "2024-11-05"; },
       "unsupported memory backend protocol version", {"initialize"}},
      {"readiness answered 200", [](Behaviour& b) { b.ready_status = 200; }, "memory backend rejected initialization",
       {"initialize", "notifications/initialized", "DELETE"}},
      {"readiness answered 400", [](Behaviour& b) { b.ready_status = 400; }, "memory backend unavailable",
       {"initialize", "notifications/initialized", "DELETE"}},
      {"tool call answered 404", [](Behaviour& b) { b.call_status = 404; }, "memory backend unavailable", full},
      {"tool call answered 202", [](Behaviour& b) { b.call_status = 202; }, "memory backend rejected request", full},
      {"reply id is the string \"2\"",
       [](Behaviour& b) { b.call_body = R"({"jsonrpc":"2.0","id":"2","result":{"content":[]}})"; },
       "memory backend returned no successful matching reply", full},
      {"reply with an error",
       [](Behaviour& b) { b.call_body = R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"no"}})"; },
       "memory backend returned no successful matching reply", full},
      {"reply that is not JSON", [](Behaviour& b) { b.call_body = "<html>"; }, "memory backend returned invalid JSON",
       full},
      {"reply that is not UTF-8", [](Behaviour& b) { b.call_body = "{\"a\":\"\xff\"}"; },
       "could not read the memory backend", full},
      {"no content array", [](Behaviour& b) { b.tool_result = {{"text", "x"}}; }, "memory tool failed", full},
      {"isError true",
       [](Behaviour& b) { b.tool_result = {{"content", json::array()}, {"isError", true}}; }, "memory tool failed",
       full},
      {"event stream without the reply",
       [](Behaviour& b) {
         // The event has id 2 but is no reply, so the stream runs out while the store is still
         // looking. The message therefore lacks the "successful" of the plain JSON cases.
         b.event_stream = true;
         b.call_body = R"({"jsonrpc":"2.0","id":2,"method":"notifications/message"})";
       },
       "memory backend returned no matching reply", full},
      {"event stream line that is not UTF-8",
       [](Behaviour& b) {
         b.event_stream = true;
         // \xc3 opens a two-byte character, but the quote after it cannot be its second byte.
         b.call_body = "{\"x\":\"\xc3\"}";
       },
       "could not read the memory backend", full},
  };
  for (const Case& c : cases) {
    Behaviour behaviour;
    c.change(behaviour);
    McpServer server(behaviour);
    EXPECT_EQ(error_of(mcp_store(server.peer.url(), std::nullopt)->search("q")), c.error) << c.name;
    // Shows where the store gave up, which the message alone does not: "memory backend
    // unavailable" occurs both at initialize and at the tool call.
    EXPECT_EQ(server.methods(), c.methods) << c.name;
  }
}

TEST(McpStore, UnusableCredentialFailsBeforeAnyRequest) {
  McpServer server;
  // A blank inside, an empty value, a non-ASCII letter and, with nullopt, a variable that is not
  // set. All four give the same message, which does not quote the value.
  for (std::optional<std::string> value : {std::optional<std::string>("two words"), std::optional<std::string>(""),
                                           std::optional<std::string>("caf\xc3\xa9"), std::optional<std::string>()}) {
    corvandel::testing::ScopedEnv credential("CORVANDEL_TEST_MEMORY_KEY", value);
    EXPECT_EQ(error_of(mcp_store(server.peer.url(), "CORVANDEL_TEST_MEMORY_KEY")->search("q")),
              "memory backend credential is unavailable");
  }
  // One server is shared by the four rounds, so this covers them together: the credential is
  // checked before anything is sent.
  EXPECT_TRUE(server.peer.requests().empty());
}

TEST(McpStore, RedirectIsNotFollowed) {
  McpServer target;
  HttpPeer redirecting([&target](const httplib::Request&, httplib::Response& response) {
    // 307 asks the client to repeat the same POST elsewhere. The target is a good server, so
    // following the redirect would make the search succeed and the error check fail.
    response.set_redirect(target.peer.url(), 307);
  });
  EXPECT_EQ(error_of(mcp_store(redirecting.url(), std::nullopt)->search("q")), "memory backend rejected request");
  // One request means neither a retry nor a DELETE after the refused initialize.
  EXPECT_EQ(redirecting.requests().size(), 1u);
  EXPECT_TRUE(target.peer.requests().empty());
}

TEST(McpStore, EnvironmentProxyIsNotUsed) {
  McpServer server;
  // If the store went through this proxy, it would see the 502 and the proxy would have a request
  // on record.
  HttpPeer proxy([](const httplib::Request&, httplib::Response& response) { response.status = 502; });
  corvandel::testing::ScopedEnv http_proxy("http_proxy", proxy.url(""));
  corvandel::testing::ScopedEnv all_proxy("ALL_PROXY", proxy.url(""));
  // Both spellings are cleared so that an exemption for local addresses in the surrounding
  // environment cannot let the test pass by itself.
  corvandel::testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  corvandel::testing::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  EXPECT_EQ(error_of(mcp_store(server.peer.url(), std::nullopt)->search("q")), "ok: recalled note");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(McpStore, UnreachableServerIsUnavailable) {
  std::string url;
  {
    // Lives only long enough to give an address. After the block nothing is meant to listen there,
    // so the connection itself fails.
    HttpPeer gone([](const httplib::Request&, httplib::Response&) {});
    url = gone.url();
  }
  EXPECT_EQ(error_of(mcp_store(url, std::nullopt)->search("q")), "memory backend unavailable");
}

// A well-behaved server whose tool call the test answers itself.
HttpPeer::Handler tool_call_answered_by(std::function<void(httplib::Response&)> reply) {
  return [reply = std::move(reply)](const httplib::Request& request, httplib::Response& response) {
    // The method is tested first so that a DELETE, with its empty body, never reaches json::parse.
    if (request.method == "POST" && json::parse(request.body).value("method", "") == "tools/call") {
      reply(response);
    } else {
      // The default Behaviour issues a session id, which is why tests using this handler can
      // expect a closing DELETE.
      answer(Behaviour{}, request, response);
    }
  };
}

// A body that never ends: `start`, then `filler` again and again until
// the client hangs up (or, should it never, 64 MiB).
void pour(httplib::Response& response, const char* content_type, std::string start, std::string filler,
          std::atomic<std::size_t>& poured) {
  // The server calls this after pour has returned, so start and filler are copied into it. The
  // counter is held by reference because the test reads it, and must outlive the response.
  response.set_chunked_content_provider(content_type, [=, &poured](std::size_t offset, httplib::DataSink& sink) {
    std::string chunk = (offset == 0 ? start : "") + filler;
    // Returning false breaks the transfer off. The limit is tested before the write, so a client
    // that never hangs up leaves the counter just above 64 MiB, which is what the callers check
    // against.
    if (poured > 64 * 1024 * 1024 || !sink.write(chunk.data(), chunk.size())) return false;
    poured += chunk.size();
    return true;
  });
}

// A server that stops answering is left after the request's own limit.
TEST(McpStore, StalledServersAreLeftBehind) {
  {
    // The handler has to call hold() on the very peer that is being constructed with it, so it
    // goes through a pointer that is filled in before the first request.
    HttpPeer* self = nullptr;
    HttpPeer stalled([&self](const httplib::Request&, httplib::Response&) { self->hold(); });
    self = &stalled;
    EXPECT_EQ(error_of(mcp_store(stalled.url(), std::nullopt)->search("q")), "memory backend unavailable");
    // Lets the held handler return, so that no server thread is still waiting when the peer is
    // destroyed.
    stalled.release();
    // The first request already timed out, so there was no session to end.
    EXPECT_EQ(stalled.requests().size(), 1u);
  }
  {
    // The tool call's event stream sends a notification, then nothing.
    HttpPeer* self = nullptr;
    HttpPeer stalled(tool_call_answered_by([&self](httplib::Response& response) {
      response.set_chunked_content_provider("text/event-stream", [&self](std::size_t, httplib::DataSink& sink) {
        // A notification without an id does not answer the call, so the client has to go on
        // reading.
        std::string first = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n";
        sink.write(first.data(), first.size());
        self->hold();
        return false;
      });
    }));
    self = &stalled;
    // The headers had already arrived, so this is a failed read and not an unavailable server.
    EXPECT_EQ(error_of(mcp_store(stalled.url(), std::nullopt)->search("q")), "could not read the memory backend");
    stalled.release();
    // The session is still ended.
    EXPECT_EQ(stalled.requests().back().method, "DELETE");
  }
}

// A body that never ends is read no further than its cap; one that dies
// midway is a failed read.
TEST(McpStore, FloodingAndDyingReplies) {
  // Written by the server's thread and read by the test's, hence atomic. It is declared before the
  // peer that uses it so that it outlives it.
  std::atomic<std::size_t> flooded = 0;
  HttpPeer flood(tool_call_answered_by([&flooded](httplib::Response& response) {
    // Each chunk is one data line of 1,007 bytes, and the empty line that would end the event
    // never comes.
    pour(response, "text/event-stream", "", "data: " + std::string(1000, 'x') + "\n", flooded);
  }));
  // Reaching the cap counts as the end of the stream, so the search reports a missing reply and
  // not a failed read.
  EXPECT_EQ(error_of(mcp_store(flood.url(), std::nullopt)->search("q")), "memory backend returned no matching reply");
  EXPECT_LT(flooded, 64u * 1024 * 1024);

  std::atomic<std::size_t> poured = 0;
  HttpPeer endless(tool_call_answered_by([&poured](httplib::Response& response) {
    // Opens a JSON string that is never closed, so whatever the cap keeps cannot be parsed.
    pour(response, "application/json", R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":")",
         std::string(4096, 'y'), poured);
  }));
  EXPECT_EQ(error_of(mcp_store(endless.url(), std::nullopt)->search("q")), "memory backend returned invalid JSON");
  EXPECT_LT(poured, 64u * 1024 * 1024);

  HttpPeer dying(tool_call_answered_by([](httplib::Response& response) {
    // Promises 1,000 bytes, sends 11 and breaks off, so the client can tell from the length that
    // the body is incomplete.
    response.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("{\"jsonrpc\":", 11);
      return false;
    });
  }));
  EXPECT_EQ(error_of(mcp_store(dying.url(), std::nullopt)->search("q")), "could not read the memory backend");
  EXPECT_EQ(dying.requests().back().method, "DELETE");
}

}  // namespace
}  // namespace corvandel::memory_bridge
