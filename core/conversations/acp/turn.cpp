// The ACP conversation client's turn: the handshake, the prompt, what the
// agent's messages make of the record, and the user's answers.
#include <algorithm>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/base/util/env.h"
#include "core/base/util/json.h"
#include "core/conversations/acp/acp_transport.h"
#include "core/conversations/acp/messages.h"
#include "core/conversations/acp/permission.h"

namespace corvandel::conversations::transport {

namespace {
constexpr const char* kDrivenElsewhere = "ACP transport must be driven by its stdio event loop";
}  // namespace

// The generic start, send and answer calls refuse to work; the turn itself runs through Client
// below. Only stop succeeds, and it does nothing.
Result<void> AcpTransport::start(Conversation&, const std::string&) { return fail(kDrivenElsewhere); }
Result<void> AcpTransport::send(Conversation&, const std::string&) { return fail(kDrivenElsewhere); }
Result<void> AcpTransport::answer(Conversation&, const std::string&, const Answer&) {
  return fail(kDrivenElsewhere);
}
Result<void> AcpTransport::stop(Conversation&) { return {}; }

}  // namespace corvandel::conversations::transport

namespace corvandel::conversations::transport::acp {

namespace wire = ::corvandel::acp;
using automations::runner::scrub;
using nlohmann::json;

namespace {

constexpr std::size_t kLongestSessionId = 256;
// The most of a permission request's options the user is asked to review.
constexpr std::size_t kReviewLimit = 262144;

json worktree_of(const Conversation& conversation) {
  return conversation.worktree ? json(*conversation.worktree) : json(nullptr);
}

Result<std::string> session_id_of(const json& result) {
  std::optional<std::string> id = wire::text_member(result, "sessionId");
  if (!id) return fail("ACP did not return sessionId");
  // The length is counted in bytes: 256 is accepted, 257 is refused.
  if (id->empty() || id->size() > kLongestSessionId) return fail("ACP returned an invalid sessionId");
  return std::move(*id);
}

}  // namespace

std::string claude_program() {
  // The Claude-specific variable wins over the general one.
  if (auto program = util::env_var("CORVANDEL_CLAUDE_ACP_COMMAND")) return *program;
  if (auto program = util::env_var("CORVANDEL_ACP_COMMAND")) return *program;
  return "claude-code-acp";
}

util::Command claude_command(const std::filesystem::path& worktree) {
  return automations::runner::child_command(claude_program(), worktree);
}

// The turn number as prefix keeps ids of different turns apart: suffix "request" in turn 3 gives
// "3/request".
std::string Client::turn_id(const Conversation& conversation, const std::string& suffix) const {
  return std::to_string(conversation.turn) + "/" + suffix;
}

// Runs the handshake in the order initialize, then session/load or session/new, and hands over to
// send for the prompt. An empty result from call ends the start without an error, before any
// session id is stored. The user's message is recorded only once the session is open.
Result<void> Client::start(Conversation& conversation, const std::string& message) {
  if (!TRY(call(conversation, "initialize", wire::conversation_initialize_params(), Arrivals::Queue))) return {};
  std::string session;
  if (conversation.thread_id) {
    json params{{"sessionId", *conversation.thread_id}, {"cwd", worktree_of(conversation)}, {"mcpServers", json::array()}};
    if (!TRY(call(conversation, "session/load", std::move(params), Arrivals::Queue))) return {};
    // A loaded session keeps the id already held; only session/new has to return one.
    session = *conversation.thread_id;
  } else {
    json params{{"cwd", worktree_of(conversation)}, {"mcpServers", json::array()}};
    std::optional<json> opened = TRY(call(conversation, "session/new", std::move(params), Arrivals::Queue));
    if (!opened) return {};
    session = TRY(session_id_of(*opened));
  }
  // send refuses to run without session_id_, while thread_id in the record is what makes a later
  // start load this session instead of opening a new one.
  session_id_ = session;
  conversation.thread_id = session;
  const std::string turn = std::to_string(conversation.turn);
  TRY(conversation.item(Item{turn_id(conversation, "request"), "userMessage", "You · turn " + turn, message, "completed"}));
  conversation.status = "running";
  return send(conversation, message);
}

Result<void> Client::send(Conversation& conversation, const std::string& message) {
  if (!session_id_) return fail("ACP session has not started");
  // What came during the handshake came before anything the prompt brings.
  while (!queued_.empty()) {
    // The message is taken off the queue before it is handled, so one that fails is not handled
    // again.
    json next = std::move(queued_.front());
    queued_.pop_front();
    TRY(update(conversation, next));
  }
  std::optional<json> result =
      TRY(call(conversation, "session/prompt", wire::prompt_params(*session_id_, message), Arrivals::Record));
  // Without a "stopReason" the status stays as the messages recorded during the call left it.
  if (result && wire::member(*result, "stopReason") != nullptr) conversation.status = "completed";
  return {};
}

Result<void> Client::update(Conversation& conversation, const json& message) {
  // A message without a text "method" matches neither name and is ignored without an error.
  const std::optional<std::string> method = wire::text_member(message, "method");
  if (method == "session/request_permission") return permission_asked(conversation, message);
  if (method != "session/update") return {};
  const json* params = wire::member(message, "params");
  const json* update = params == nullptr ? nullptr : wire::member(*params, "update");
  return update == nullptr ? Result<void>() : session_updated(conversation, *update);
}

Result<void> Client::permission_asked(Conversation& conversation, const json& message) {
  const std::string id = turn_id(conversation, "permission-" + std::to_string(permission_count_++));
  json detail = wire::member_or_null(wire::member_or_null(message, "params"), "options");
  // The size is that of the compact JSON in bytes, and it is checked before anything is recorded,
  // so a refused request leaves no pending entry. Exactly 262144 bytes still pass.
  if (util::to_compact(detail).size() > kReviewLimit) return fail("ACP permission request exceeds the review limit");
  conversation.pending.push_back(PendingRequest{id, "command", std::move(detail)});
  conversation.status = "waiting";
  // The user answers by our id, but the response must carry the agent's own JSON-RPC id, whatever
  // its JSON type; held_ maps the one to the other until answer uses it.
  held_.emplace_back(id, wire::member_or_null(message, "id"));
  return {};
}

Result<void> Client::session_updated(Conversation& conversation, const json& update) {
  const std::string kind = wire::text_member(update, "sessionUpdate").value_or("");
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const json* content = wire::member(update, "content");
    const std::string chunk = content == nullptr ? "" : wire::text_member(*content, "text").value_or("");
    if (chunk.empty()) return {};
    // Message and thought chunks share this one id per turn, so they grow a single item in order
    // of arrival.
    const std::string id = turn_id(conversation, "acp-message");
    Item reply{id, "agentMessage", "Claude", "", "running"};
    auto held = std::find_if(conversation.items.begin(), conversation.items.end(),
                             [&](const Item& item) { return item.id == id; });
    if (held != conversation.items.end()) reply = *held;
    reply_ += chunk;
    // reply_ keeps the raw text and the whole of it is scrubbed again for each chunk, so that a
    // match split between two chunks is seen in one piece.
    reply.text = scrub(reply_);
    return conversation.item(std::move(reply));
  }
  if (kind == "tool_call" || kind == "tool_call_update") {
    const json* content = wire::member(update, "content");
    // A tool call and its updates carry the same "toolCallId" and so give the same item id; calls
    // without one share the suffix "tool".
    return conversation.item(Item{turn_id(conversation, wire::text_member(update, "toolCallId").value_or("tool")),
                                  "toolCall", scrub(wire::text_member(update, "title").value_or("Tool")),
                                  scrub(content == nullptr ? "null" : util::to_compact(*content)),
                                  wire::text_member(update, "status").value_or("running")});
  }
  if (kind == "turn_complete" || kind == "prompt_complete") {
    conversation.status = "completed";
    conversation.pending.clear();
  }
  return {};
}

// Finds the agent's id in held_, writes the response, and only then updates the record. An id not
// in held_ fails without anything being written.
Result<void> Client::answer(Conversation& conversation, const PendingRequest& request, const Answer& answer) {
  auto held = std::find_if(held_.begin(), held_.end(), [&](const auto& entry) { return entry.first == request.id; });
  if (held == held_.end()) return fail("This ACP request is no longer active");
  const json agent_id = std::move(held->second);
  // The entry goes before the write, so a request is never answered twice.
  held_.erase(held);
  const auto* decision = std::get_if<Answer::Decision>(&answer.value);
  if (decision == nullptr) return fail("ACP permission requests do not accept question answers");
  // Options that were no list become an empty one, in which no option can be found, so the agent
  // is told "cancelled" even when the user accepted.
  const json options = request.detail.is_array() ? request.detail : json::array();
  // A turn that stops while the agent's input is full ends at its next
  // check; the answer no longer matters then.
  (void)TRY(write(wire::response(agent_id, wire::permission_outcome(wire::option_for_decision(decision->accept, options)))));
  // A failed write has returned by now, so the request stays pending in that case.
  std::erase_if(conversation.pending, [&](const PendingRequest& pending) { return pending.id == request.id; });
  // With two requests open, the first answer leaves the status alone and the second sets it back
  // to "running". The active check keeps an answer from reviving a turn whose status no longer
  // counts as active.
  if (conversation.pending.empty() && Conversation::active(conversation.status)) conversation.status = "running";
  return {};
}

}  // namespace corvandel::conversations::transport::acp
