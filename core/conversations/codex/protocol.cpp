// The handshake, the responses to our own requests and the turn's
// notifications.
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "core/conversations/codex/codex.h"
#include "core/conversations/codex/codex_internal.h"

namespace corvandel::conversations::protocol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using automations::runner::scrub;

// Our own requests, one id per purpose.
constexpr std::int64_t kInitializeId = 1;
// Each ID is sent at most once per handshake step, and response() compares an incoming ID with the
// one its current phase waits for, so two purposes must not share a number.
constexpr std::int64_t kThreadId = 2;
constexpr std::int64_t kTurnId = 3;
constexpr std::int64_t kInterruptId = 4;

// Counted in bytes, since check_turn_id() compares it with std::string::size().
constexpr std::size_t kTurnIdLimit = 200;

json initialize_params() {
  json client = json::object();
  client["name"] = "corvandel";
  client["title"] = "Corvandel";
  // The protocol client's own version, not the application's.
  client["version"] = "0.5.0";
  json params = json::object();
  params["clientInfo"] = std::move(client);
  params["capabilities"] = json{{"experimentalApi", false}};
  return params;
}

json thread_params(const Conversation& conversation) {
  json params = json::object();
  params["cwd"] = util::text_or_null(conversation.worktree);
  params["approvalPolicy"] = "on-request";
  params["approvalsReviewer"] = "user";
  params["sandbox"] = "workspace-write";
  // The thread ID is sent only when one is already stored. response() uses the same condition to
  // pick "thread/resume" over "thread/start", so the two choices must stay in step.
  if (conversation.thread_id) {
    params["threadId"] = *conversation.thread_id;
    params["excludeTurns"] = true;
  }
  return params;
}

json turn_params(const Conversation& conversation, const std::string& text) {
  json input = json::object();
  input["type"] = "text";
  input["text"] = text;
  json sandbox = json::object();
  sandbox["type"] = "workspaceWrite";
  sandbox["writableRoots"] = json::array();
  sandbox["networkAccess"] = false;
  json params = json::object();
  // thread_opened() stores the thread ID before it builds these parameters, so a newly started
  // thread is named here as well as a resumed one.
  params["threadId"] = util::text_or_null(conversation.thread_id);
  params["cwd"] = util::text_or_null(conversation.worktree);
  params["input"] = json::array({std::move(input)});
  params["approvalPolicy"] = "on-request";
  params["approvalsReviewer"] = "user";
  params["sandboxPolicy"] = std::move(sandbox);
  return params;
}

// Resolves symlinks and dot segments to an absolute path, so that two spellings of one directory
// compare equal. The path must exist; otherwise the OS error is returned instead of a path.
Result<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  return resolved;
}

Result<void> check_turn_id(const std::string& id) {
  if (id.empty() || id.size() > kTurnIdLimit) return fail("Invalid Codex turn ID");
  return {};
}

// The id of a response to one of our requests: a JSON integer of zero or more.
std::optional<std::uint64_t> own_response_id(const json& message) {
  const json* id = member(message, "id");
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  // The JSON library keeps unsigned and signed integers apart. Reading the unsigned kind directly
  // preserves values above the signed 64-bit maximum; the signed kind needs the check below, which
  // turns -1 into no ID rather than a huge number.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  const auto value = id->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Begins one turn: records the user's message as an item and queues only the initialize request.
// The message itself goes out later, when thread_opened() finds that item again. Pending requests
// are dropped first because the new object has no Codex IDs with which to answer them.
Result<Protocol> Protocol::create(Conversation conversation, const std::string& message) {
  conversation.pending.clear();
  const std::string turn = std::to_string(conversation.turn);
  // For turn 3 the item ID is "3/request", the same string that turn_item_id("request") builds in
  // thread_opened(). Changing one without the other ends the handshake with "Missing turn
  // message".
  TRY(conversation.item(Item{turn + "/request", "userMessage", "You · turn " + turn, message, "completed"}));
  Protocol protocol(std::move(conversation));
  protocol.call(kInitializeId, "initialize", initialize_params());
  return protocol;
}

// Nothing is sent here: the request waits in the outbox until take_outbox() hands it over.
void Protocol::call(std::int64_t id, std::string method, json params) {
  json request = json::object();
  request["id"] = id;
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  queue(std::move(request));
}

void Protocol::queue(json message) { outbox_.push_back(std::move(message)); }

// The exchange leaves an empty outbox behind, so each queued message is handed out once, in the
// order it was queued.
std::vector<json> Protocol::take_outbox() { return std::exchange(outbox_, {}); }

void Protocol::interrupt() {
  // The interrupt request must name both the thread and the turn. Without either ID nothing is
  // queued, and the attempt is not remembered for when the IDs arrive.
  if (!conversation_.thread_id || !conversation_.provider_turn_id) return;
  json params = json::object();
  params["threadId"] = *conversation_.thread_id;
  params["turnId"] = *conversation_.provider_turn_id;
  call(kInterruptId, "turn/interrupt", std::move(params));
}

std::string Protocol::turn_item_id(std::string_view suffix) const {
  return std::to_string(conversation_.turn) + "/" + std::string(suffix);
}

// Both lists describe the same open requests: pending is the user's view, and requests_ maps each
// pending ID to the ID Codex used. They are emptied together, after which answer() reports such a
// request as no longer active.
void Protocol::end_turn() {
  conversation_.pending.clear();
  requests_.clear();
}

Result<void> Protocol::receive(const json& message) {
  // Whatever arrives after the turn ended gets no answer.
  if (!Conversation::active(conversation_.status)) return {};
  // The message's shape decides its route: no method means a response to us, a method with an ID
  // is a request that needs our answer, and a method alone is a notification.
  const json* method = member(message, "method");
  if (method == nullptr) return response(message);
  if (!method->is_string()) return fail("Invalid Codex method");
  const json params = member_or_null(message, "params");
  if (const json* id = member(message, "id")) return server_request(method->get<std::string>(), params, *id);
  return notification(method->get<std::string>(), params);
}

Result<void> Protocol::response(const json& message) {
  const auto id = own_response_id(message);
  // Whether an interrupt was heard shows in the turn's end, not here.
  if (!id || *id == kInterruptId) return {};
  // This comes before the phase check, so an error fails the exchange even when its ID is not the
  // one the phase awaits. Only errors for the interrupt, or with no usable ID, are passed over
  // above.
  if (const json* error = member(message, "error")) {
    return fail("Codex app-server rejected a request: " +
                scrub(text_member(*error, "message").value_or("unknown protocol error")));
  }
  const json result = member_or_null(message, "result");
  // The handshake is strictly sequential, and each phase accepts a single ID. A second response to
  // request 1, arriving once the phase is OpeningThread, is therefore ignored and does not open
  // another thread.
  switch (phase_) {
    case Phase::Initializing:
      if (*id != kInitializeId) return {};
      phase_ = Phase::OpeningThread;
      // This message has no ID, so it expects no response. It is queued before the thread request
      // because the server must see the handshake finished first.
      queue(json{{"method", "initialized"}, {"params", json::object()}});
      call(kThreadId, conversation_.thread_id ? "thread/resume" : "thread/start", thread_params(conversation_));
      return {};
    case Phase::OpeningThread:
      if (*id != kThreadId) return {};
      return thread_opened(result);
    case Phase::StartingTurn:
      if (*id != kTurnId) return {};
      return turn_started(result);
    case Phase::Running:
      return {};
  }
  return {};
}

Result<void> Protocol::thread_opened(const json& result) {
  const json thread = member_or_null(result, "thread");
  const auto thread_id = text_member(thread, "id");
  if (!thread_id) return fail("Codex did not return a thread ID");
  auto uuid = util::Uuid::parse(*thread_id);
  if (!uuid) return fail(std::move(uuid).error().context("Codex returned an invalid thread ID"));
  // A resumed thread must be the one asked for; a first thread has no stored ID to compare with
  // and is accepted as reported.
  if (conversation_.thread_id && *conversation_.thread_id != *thread_id) {
    return fail("Codex resumed a different thread");
  }
  const auto cwd = text_member(thread, "cwd");
  if (!cwd) return fail("Codex did not confirm its working directory");
  // Both sides are resolved before comparing, so a worktree reached through a symlink still
  // matches the real path Codex reports. If either directory is missing, the turn fails before any
  // user text is queued.
  const fs::path reported = TRY(canonical(*cwd));
  if (!conversation_.worktree) return fail("Missing worktree");
  const fs::path worktree = TRY(canonical(*conversation_.worktree));
  if (reported != worktree) return fail("Codex returned a different working directory");

  conversation_.thread_id = *thread_id;
  phase_ = Phase::StartingTurn;
  const std::string request_id = turn_item_id("request");
  for (const Item& item : conversation_.items) {
    if (item.id == request_id) {
      call(kTurnId, "turn/start", turn_params(conversation_, item.text));
      return {};
    }
  }
  return fail("Missing turn message");
}

// The turn ID may already be known, because the "turn/started" notification can arrive before this
// response. In that case the two must agree.
Result<void> Protocol::turn_started(const json& result) {
  const auto turn_id = text_member(member_or_null(result, "turn"), "id");
  if (!turn_id) return fail("Codex did not return a turn ID");
  TRY(check_turn_id(*turn_id));
  // Also what a follow-up turn that still carries its predecessor's turn id
  // runs into: that turn's notifications never pass the turn filter.
  if (conversation_.provider_turn_id && *conversation_.provider_turn_id != *turn_id) {
    return fail("Codex returned a different turn");
  }
  conversation_.provider_turn_id = *turn_id;
  phase_ = Phase::Running;
  if (Conversation::active(conversation_.status)) {
    // Codex may ask for approval between the "turn/started" notification and this response. Such a
    // request is already in pending, and setting "running" regardless would hide that the user is
    // being waited for.
    conversation_.status = conversation_.pending.empty() ? "running" : "waiting";
  }
  return {};
}

Result<void> Protocol::notification(const std::string& method, const json& params) {
  // Both sides are optional, and two absent values compare equal, so a message without a thread ID
  // passes while no thread is known. The turn checks below still apply to it.
  if (text_member(params, "threadId") != conversation_.thread_id) return {};
  if (method == "turn/started") {
    const auto turn_id = text_member(member_or_null(params, "turn"), "id");
    if (!turn_id) return {};
    TRY(check_turn_id(*turn_id));
    // Only the first ID seen while the turn is starting is taken; a later notification cannot
    // replace it.
    if (phase_ == Phase::StartingTurn && !conversation_.provider_turn_id) conversation_.provider_turn_id = *turn_id;
    return {};
  }
  // The turn ID is looked up at the top level first, then inside a "turn" object, so both layouts
  // pass through the same filter.
  auto turn_id = text_member(params, "turnId");
  if (!turn_id) turn_id = text_member(member_or_null(params, "turn"), "id");
  if (!conversation_.provider_turn_id || turn_id != conversation_.provider_turn_id) return {};

  if (method == "error") {
    const auto message = text_member(member_or_null(params, "error"), "message");
    conversation_.error = scrub(message.value_or("Codex reported an error"));
    const json* retry = member(params, "willRetry");
    // Only a boolean true keeps the turn alive. A missing willRetry, or the string "true", counts
    // as a final error and ends the turn.
    if (retry == nullptr || !retry->is_boolean() || !retry->get<bool>()) {
      conversation_.status = "failed";
      end_turn();
    }
    return {};
  }
  if (method == "turn/completed") {
    const json turn = member_or_null(params, "turn");
    const auto status = text_member(turn, "status");
    // Any status other than these two, including a missing one, is recorded as "failed".
    conversation_.status = status == "completed" ? "completed" : status == "interrupted" ? "interrupted" : "failed";
    const auto message = text_member(member_or_null(turn, "error"), "message");
    // Overwrites the error left by an earlier retried attempt, so a turn that recovers ends with
    // none.
    conversation_.error = message ? std::optional(scrub(*message)) : std::nullopt;
    end_turn();
    return {};
  }
  if (method == "item/started") return project_item(member_or_null(params, "item"), false);
  if (method == "item/completed") return project_item(member_or_null(params, "item"), true);
  if (method == "turn/plan/updated") return plan_updated(params);
  if (method == "item/agentMessage/delta" || method == "item/commandExecution/outputDelta") {
    return delta(method, params);
  }
  return {};
}

}  // namespace corvandel::conversations::protocol
