/*
 * Runs each search or save as one whole conversation with an MCP server. McpStore reads the
 * credential, creates the HTTP client and drives Session in a fixed order: initialize,
 * ready_and_call, end. Session adds headers to one shared list as it learns them, so later
 * requests carry more than the first. Replies awaited as JSON pass through ReplyReader while their
 * bytes arrive, then through read_reply, which gives either a checked message or a short fixed
 * error text.
 */
#include "core/memory/memory_bridge/mcp_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/base/util/env.h"
#include "core/base/util/json.h"
#include "core/base/util/product.h"
#include "core/base/util/text.h"
#include "core/memory/memory_bridge/http.h"
#include "core/memory/memory_bridge/mcp_wire.h"
#include "core/memory/memory_bridge/sse.h"

namespace corvandel::memory_bridge {
namespace {

using nlohmann::json;

// The server may answer with another version than this one; any entry of kAcceptedVersions is then
// used for the rest of the session.
constexpr std::string_view kOfferedVersion = "2025-11-25";
constexpr std::array<std::string_view, 3> kAcceptedVersions = {"2025-11-25", "2025-06-18", "2025-03-26"};
// Limits the search query only; the title and text of a save go out uncut.
constexpr std::size_t kQueryChars = 1000;

constexpr const char* kCredentialUnavailable = "memory backend credential is unavailable";
constexpr const char* kUnavailable = "memory backend unavailable";
constexpr const char* kInvalidSessionId = "invalid memory backend session id";
constexpr const char* kRejectedRequest = "memory backend rejected request";
constexpr const char* kNoMatchingReply = "memory backend returned no matching reply";
constexpr const char* kInvalidBackendJson = "memory backend returned invalid JSON";
constexpr const char* kNoSuccessfulReply = "memory backend returned no successful matching reply";
constexpr const char* kUnsupportedVersion = "unsupported memory backend protocol version";
constexpr const char* kRejectedInitialization = "memory backend rejected initialization";
constexpr const char* kToolFailed = "memory tool failed";

// Keeps spaces, control characters and line breaks out of header values: 32 and 127 both fail, and
// so does any byte above 127, whether char is signed or not. An empty text passes, so initialize
// tests for that itself.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

// The id must stay the one initialize gives its ReplyReader, or the reply would never match.
json initialize_message() {
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", kOfferedVersion},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "corvandel"}, {"version", util::kProductVersion}}}}}};
}

// Without an "id" this is a JSON-RPC notification, which gets no reply message; ready_and_call
// judges it by the HTTP status alone.
json initialized_message() { return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

// The id 2 pairs with the ReplyReader in ready_and_call and differs from the id of initialize, so
// a late reply to the first request is not taken for the tool's.
json tool_call_message(std::string_view tool, json arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", 2},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

// Takes a reply as JSON or as an event stream, whichever its head says;
// the body of a reply that is not a 200 is not read.
class ReplyReader : public http::BodyReader {
 public:
  // The callback holds `this`, so a reader must stay where it was built: in a copied or moved one
  // the message would still land in the old object. An event that does not parse or answers
  // something else returns false, which lets the stream run on to the next event.
  explicit ReplyReader(std::int64_t id)
      : id_(id),
        events_([this, id](const std::string& data) {
          auto message = util::parse_strict(data);
          if (!message || !mcp::matches_reply(*message, id)) return false;
          message_ = std::move(*message);
          return true;
        }) {}

  // Settles from the head alone how take treats the bytes, so it has to run before the first of
  // them.
  void begin(const http::Reply& head) override {
    skip_ = head.status != 200;
    stream_ = head.media_type() == "text/event-stream";
  }
  bool take(std::string_view bytes) override {
    if (skip_) return false;
    return stream_ ? events_.take(bytes) : body_.take(bytes);
  }

  std::int64_t id() const { return id_; }
  SseReader& events() { return events_; }
  const std::string& body() const { return body_.bytes(); }
  json& message() { return message_; }

 private:
  std::int64_t id_;
  SseReader events_;
  http::CappedBody body_;
  json message_;
  bool skip_ = false;
  bool stream_ = false;
};

// One MCP session over one HTTP client.
class Session {
 public:
  // `url` is kept as a reference and must outlive the session; McpStore passes its own member. The
  // credential joins the common headers here, so it goes out from the first request on.
  Session(http::Client client, const std::string& url, const std::optional<std::string>& credential)
      : client_(std::move(client)), url_(url) {
    common_.push_back(http::header_line("Accept", "application/json, text/event-stream"));
    if (credential) common_.push_back(http::header_line("Authorization", "Bearer " + *credential));
  }

  // Steps up to the negotiated version; the session id, when the server
  // gave one, is kept for every later request.
  Result<void> initialize() {
    ReplyReader reader(1);
    http::Reply reply = post(initialize_message(), reader);
    if (!was_sent(reply)) return fail(kUnavailable);
    if (auto id = reply.header("Mcp-Session-Id")) {
      // The id is sent back as a header value in later requests, so one that is empty or holds a
      // space or line break is refused.
      if (id->empty() || !is_visible_ascii(*id)) return fail(kInvalidSessionId);
      session_id_ = *id;
    }
    json message = TRY(read_reply(reply, reader));
    // at("result") finds its member because read_reply lets through only messages whose result is
    // an object.
    const json* version = util::member(message.at("result"), "protocolVersion");
    auto accepted = version != nullptr && version->is_string()
                        ? std::find(kAcceptedVersions.begin(), kAcceptedVersions.end(),
                                    version->get_ref<const std::string&>())
                        : kAcceptedVersions.end();
    if (accepted == kAcceptedVersions.end()) return fail(kUnsupportedVersion);
    // Added only now, because neither value is known until the server has answered; the initialize
    // request goes out without them.
    common_.push_back(http::header_line("Mcp-Protocol-Version", *accepted));
    if (session_id_) common_.push_back(http::header_line("Mcp-Session-Id", *session_id_));
    return {};
  }

  // Needs a successful initialize first, since the requests here depend on the headers it added.
  Result<std::string> ready_and_call(std::string_view tool, json arguments) {
    http::CappedBody ignored;
    http::Reply ready = post(initialized_message(), ignored);
    if (!was_sent(ready)) return fail(kUnavailable);
    // Only 202 counts as acceptance; even a 200 ends the operation before the tool is called.
    if (ready.status != 202) return fail(kRejectedInitialization);

    ReplyReader reader(2);
    http::Reply reply = post(tool_call_message(tool, std::move(arguments)), reader);
    if (!was_sent(reply)) return fail(kUnavailable);
    json message = TRY(read_reply(reply, reader));
    const json& result = message.at("result");
    const json* content = util::member(result, "content");
    const json* is_error = util::member(result, "isError");
    // "isError" may be absent or exactly false. Any other value, such as true or null, fails the
    // call, as does a "content" that is missing or not an array.
    if (content == nullptr || !content->is_array() || (is_error != nullptr && *is_error != json(false))) {
      return fail(kToolFailed);
    }
    return mcp::result_text(result);
  }

  // Ends the server's session; whatever happens is of no concern.
  void end() {
    // Without a session id there is nothing on the server to name in a DELETE.
    if (!session_id_) return;
    http::CappedBody ignored;
    (void)client_.send({"DELETE", url_, common_, std::nullopt, http::kShortLimit}, ignored);
  }

 private:
  // Works on a copy of the common headers, so the content type belongs to posts alone and does not
  // reach the DELETE in end.
  http::Reply post(const json& message, http::BodyReader& reader) {
    std::vector<std::string> headers = common_;
    headers.push_back(http::header_line("Content-Type", "application/json"));
    return client_.send({"POST", url_, std::move(headers), util::to_compact(message), http::kRequestLimit},
                        reader);
  }

  // A first sieve only: 404 stops here as unavailable, while 302 or 204 passes and is refused by
  // the exact status tests that follow. A reply whose body broke off also passes, because its
  // stream may already hold the awaited message.
  static bool was_sent(const http::Reply& reply) {
    return reply.outcome != http::Outcome::NotSent && reply.status < 400;
  }

  // The successful reply awaited by `reader`.
  static Result<json> read_reply(const http::Reply& reply, ReplyReader& reader) {
    if (reply.status != 200) return fail(kRejectedRequest);
    json message;
    if (reply.media_type() == "text/event-stream") {
      SseReader& events = reader.events();
      // The last line is closed only when the transfer completed; after a broken one it may be
      // half a line.
      if (reply.outcome == http::Outcome::Complete) events.finish();
      if (events.invalid()) return fail(http::kUnreadable);
      // The found message is asked for before the outcome, so a stream that breaks after
      // delivering it still succeeds.
      if (!events.found()) {
        if (reply.outcome == http::Outcome::BodyFailed) return fail(http::kUnreadable);
        return fail(kNoMatchingReply);
      }
      message = std::move(reader.message());
    } else {
      // Checked before parsing, so that broken transfers and bad UTF-8 are reported as unreadable
      // and not as invalid JSON.
      if (reply.outcome == http::Outcome::BodyFailed || !util::is_valid_utf8(reader.body())) {
        return fail(http::kUnreadable);
      }
      auto parsed = util::parse_strict(reader.body());
      if (!parsed) return fail(kInvalidBackendJson);
      message = std::move(*parsed);
    }
    // A plain JSON body is matched to the request for the first time here; a streamed message was
    // already matched by the reader. An "error" member refuses the reply even if a result stands
    // beside it.
    if (!mcp::matches_reply(message, reader.id()) || util::member(message, "error") != nullptr ||
        !util::member_or_null(message, "result").is_object()) {
      return fail(kNoSuccessfulReply);
    }
    return message;
  }

  http::Client client_;
  const std::string& url_;
  std::vector<std::string> common_;
  std::optional<std::string> session_id_;
};

// Holds the name of the credential's variable and not its value, so each call reads the
// environment anew.
class McpStore : public MemoryStore {
 public:
  McpStore(std::string url, std::optional<std::string> credential_env)
      : url_(std::move(url)), credential_env_(std::move(credential_env)) {}

  Result<std::string> search(std::string_view query) override {
    return call("search", {{"query", util::first_chars(query, kQueryChars)}});
  }

  Result<void> save(std::string_view title, std::string_view text) override {
    // The server's answer text is dropped; a save only has to succeed.
    TRY(call("save", {{"title", title}, {"text", text}}));
    return {};
  }

 private:
  Result<std::string> call(std::string_view tool, json arguments) {
    std::optional<std::string> credential;
    // A configured variable without a usable value fails before any connection is made. With no
    // variable configured, the requests simply carry no Authorization header.
    if (credential_env_) {
      credential = util::env_text(*credential_env_, util::EmptyVar::IsUnset);
      if (!credential || !is_visible_ascii(*credential)) return fail(kCredentialUnavailable);
    }
    auto client = http::Client::create();
    if (!client) return fail(kUnavailable);
    Session session(std::move(*client), url_, credential);
    TRY(session.initialize());
    // Kept in a variable and not unwrapped with TRY, so that end still runs when the tool call
    // failed.
    Result<std::string> result = session.ready_and_call(tool, std::move(arguments));
    session.end();
    return result;
  }

  std::string url_;
  std::optional<std::string> credential_env_;
};

}  // namespace

std::unique_ptr<MemoryStore> mcp_store(std::string url, std::optional<std::string> credential_variable) {
  return std::make_unique<McpStore>(std::move(url), std::move(credential_variable));
}

}  // namespace corvandel::memory_bridge
