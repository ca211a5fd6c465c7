/*
 * Answers control calls. dispatch picks a handler by method; the handler reads its parameters
 * through params and takes what it needs from the Context: the app's chat store for stored chats,
 * the approvals queue for what still waits, and the bridge for what the window must do or tell. A
 * failed step returns early with a ControlError, except that an unreadable list of running chats
 * counts as empty. Notifier stands beside this path and delivers webhooks on threads of its own
 * until it is stopped.
 */
#include "src/control/handlers.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/automation/mcp_server/fallback.h"
#include "core/control/chats/chats.h"
#include "core/work/chat_handoff/chat_handoff.h"
#include "src/chat_files/chat_files.h"
#include "src/control/approve.h"
#include "src/control/params.h"

namespace corvandel::control {

using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;
using protocol::Method;

// Moves the event into the thread's closure, since the caller does not wait for the delivery. The
// thread also uses this object, so the threads must be joined before it goes away, which stop does
// and the destructor calls.
void Notifier::push(notify::Event event) {
  auto started = threads_.start("corvandel-notify", [this, event = std::move(event)] {
    auto delivered = notify::deliver(event, stopping_);
    // Once stopping_ is set, a failure may just be the cancelling at work, so it is not reported.
    if (!delivered && !stopping_.load()) {
      std::fprintf(stderr, "corvandel notify: %s\n", delivered.error().full_message().c_str());
    }
  });
  // Without a thread the notification is lost; the approval goes on.
  (void)started;
}

void Notifier::stop() {
  // The flag goes up before the join: deliveries are handed it so they can give up early, and the
  // join would otherwise wait for them to finish in their own time.
  stopping_.store(true);
  threads_.stop_and_join();
}

namespace handlers {
namespace {

constexpr std::uint64_t kDefaultRows = 20;
constexpr std::uint64_t kMaxRows = 200;
constexpr std::uint64_t kDefaultTranscriptBytes = 32768;
constexpr std::uint64_t kMinTranscriptBytes = 256;

using Outcome = protocol::CallResult;

// An absent, negative or non-integer value counts as the default, and then the clamp applies:
// nothing gives 20, -5 gives 20, 0 gives 1 and 500 gives 200.
std::uint64_t rows_or_messages(const json& params, std::string_view key) {
  return std::clamp<std::uint64_t>(params::count(params, key).value_or(kDefaultRows), 1, kMaxRows);
}

// Whether a chat waits for an approval, runs, hit a limit, or is idle.
std::string status_of(const chats::ChatSummary& summary, const std::vector<std::string>& running,
                      const std::vector<approvals::ApprovalRequest>& pending) {
  auto waits = [&](const approvals::ApprovalRequest& request) { return request.chat_id == summary.id; };
  // The order decides when several hold: a running chat that waits for an approval is
  // "needs_approval", and "limited" shows only for a chat that neither waits nor runs.
  if (std::any_of(pending.begin(), pending.end(), waits)) return "needs_approval";
  if (std::find(running.begin(), running.end(), summary.id) != running.end()) return "running";
  if (summary.limited) return "limited";
  return "idle";
}

Outcome list_chats(const Context& context, const json& params) {
  chats::ListFilter filter{params::optional_text(params, "project"), params::optional_text(params, "status"),
                           rows_or_messages(params, "limit")};
  // The running ids and pending approvals are read once, before the rows, so the rows are judged
  // against the same two lists and the window is asked once rather than for each chat.
  const std::vector<std::string> running = running_ids(context);
  const std::vector<approvals::ApprovalRequest> pending = context.queue->pending();
  auto listed = list_summaries(context);
  if (!listed) return tl::unexpected(std::move(listed).error());
  // The status is not part of the stored summary, so list_rows gets it through this callback,
  // beside a filter that can name a status.
  json rows = chats::list_rows(*listed, filter, [&](const chats::ChatSummary& summary) {
    return status_of(summary, running, pending);
  });
  return json{{"chats", std::move(rows)}, {"desktop", true}};
}

Outcome chat_status(const Context& context, const json& params) {
  auto record = load_chat(context, params);
  if (!record) return tl::unexpected(std::move(record).error());
  const chats::ChatSummary summary = *chats::summarize(*record);
  const std::vector<std::string> running = running_ids(context);
  const std::vector<approvals::ApprovalRequest> pending = context.queue->pending();
  const std::string status = status_of(summary, running, pending);
  json answer = summary.to_json();
  answer["status"] = status;
  // A chat that waits for an approval counts as running too, even when the window could not say
  // which chats run.
  answer["running"] = status == "running" || status == "needs_approval";
  auto waiting = std::find_if(pending.begin(), pending.end(),
                              [&](const approvals::ApprovalRequest& request) { return request.chat_id == summary.id; });
  // When several requests wait for this chat, only the first in the queue's order is given.
  answer["pendingApproval"] = waiting == pending.end() ? json(nullptr) : json(waiting->to_json());
  answer["desktop"] = true;
  return answer;
}

Outcome get_transcript(const Context& context, const json& params) {
  auto record = load_chat(context, params);
  if (!record) return tl::unexpected(std::move(record).error());
  const std::uint64_t tail = rows_or_messages(params, "tail");
  // Only a floor applies here: nothing gives 32768, 100 gives 256, and a larger value passes
  // unchanged.
  const std::uint64_t max_bytes =
      std::max(params::count(params, "max_bytes").value_or(kDefaultTranscriptBytes), kMinTranscriptBytes);
  return json{{"chat_id", record->at("id")},
              {"messages", chats::to_json(chats::transcript(*record, tail, max_bytes))},
              {"untrusted", true}};
}

Outcome send_prompt(const Context& context, const json& params) {
  auto prompt = params::required_text(params, "prompt");
  if (!prompt) return tl::unexpected(std::move(prompt).error());
  // Either one is enough. A value that is not text counts as missing, so a numeric chat_id alone
  // is refused.
  if (!params::optional_text(params, "chat_id") && !params::optional_text(params, "project")) {
    return tl::unexpected(ControlError::invalid("chat_id or project is required"));
  }
  // Optional values go as given, null when absent, so the window gets the same set of keys each
  // time. Names change on the way: chat_id becomes chatId. The window's reply, or the bridge's
  // error, is the answer to the call.
  return context.bridge->request(*context.app, "send_prompt",
                                 json{{"agent", params::value(params, "agent")},
                                      {"chatId", params::value(params, "chat_id")},
                                      {"project", params::value(params, "project")},
                                      {"prompt", *prompt},
                                      {"worktree", params::flag(params, "worktree")}});
}

Outcome stop_run(const Context& context, const json& params) {
  auto chat_id = params::required_text(params, "chat_id");
  if (!chat_id) return tl::unexpected(std::move(chat_id).error());
  return context.bridge->request(*context.app, "stop_run", json{{"chatId", *chat_id}});
}

// A stored member as it is, null when the record lacks it.
json record_member(const json& record, std::string_view key) {
  auto found = record.find(key);
  return found == record.end() ? json(nullptr) : *found;
}

// Missing and non-text members both read as empty text; where the stored value itself matters,
// record_member is used instead.
std::string record_text(const json& record, std::string_view key) {
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The chat's user and assistant words as a handoff takes them, its tool
// items counted; notes and errors are the window's own and stay out.
chat_handoff::TranscriptHandoff handoff_transcript(const json& record, const json& params) {
  chat_handoff::TranscriptHandoff request;
  // A missing agent becomes empty text, while a missing session or project below leaves its field
  // unset.
  request.source_agent = record_text(record, "agent");
  auto session = record.find("sessionId");
  if (session != record.end() && session->is_string()) request.session_id = session->get<std::string>();
  const std::string project = record_text(record, "projectPath");
  if (!project.empty()) request.project = project;
  for (chats::Message& message : chats::messages(record)) {
    if (message.role == "user" || message.role == "assistant") {
      request.messages.push_back({std::move(message.role), std::move(message.text)});
    }
  }
  auto items = record.find("items");
  if (items != record.end() && items->is_array()) {
    for (const json& item : *items) {
      auto kind = item.is_object() ? item.find("kind") : item.end();
      // Items that are not objects or have no kind are passed over. Items of kind user, tool, tool
      // and assistant give a tool_calls of 2.
      if (item.is_object() && kind != item.end() && *kind == "tool") ++request.tool_calls;
    }
  }
  request.note = params::optional_text(params, "note");
  return request;
}

// The chat's work handed to another agent in a new window chat: the
// handoff is prepared (its document and "prepared" ledger entry stay even
// when the window then fails), and the window starts the target with it.
Outcome handoff(const Context& context, const json& params) {
  // The chat and the target are checked before prepare_with, because a prepared handoff leaves its
  // document and ledger entry behind.
  auto record = load_chat(context, params);
  if (!record) return tl::unexpected(std::move(record).error());
  auto target = params::required_text(params, "target_agent");
  if (!target) return tl::unexpected(std::move(target).error());
  // The window shows the document as the new chat's first message.
  auto prepared = chat_handoff::prepare_with(handoff_transcript(*record, params), *target,
                                             chat_handoff::PrepareOptions{.reader = handoff::Reader::Window});
  // A failure to prepare is reported as invalid parameters, with the full text of its cause.
  if (!prepared) return tl::unexpected(ControlError::invalid(prepared.error().full_message()));
  const json source_agent = record_member(*record, "agent");
  // The source agent goes in two forms: as text within shown, where a missing one reads as empty,
  // and as the stored value in handoffFrom, where it is null. For an agent named "a", shown is
  // "Continued from a via handoff".
  auto started = context.bridge->request(
      *context.app, "start_chat",
      json{{"project", record_text(*record, "projectPath")},
           {"agent", *target},
           {"prompt", prepared->prompt},
           {"shown", "Continued from " + record_text(*record, "agent") + " via handoff"},
           {"handoffFrom", {{"chatId", record_member(*record, "id")}, {"agent", source_agent}}}});
  if (!started) return tl::unexpected(std::move(started).error());
  auto optional_text = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  // A window reply that is not an object, or lacks chatId, still counts as a started chat, with
  // chat_id null. ledger_id and handoff_path are null in the same way when the preparation gave
  // none.
  return json{{"chat_id", started->is_object() ? record_member(*started, "chatId") : json(nullptr)},
              {"ledger_id", optional_text(prepared->ledger_id)},
              {"handoff_path", optional_text(prepared->handoff_path)},
              {"fidelity", prepared->fidelity},
              {"redactions", json(prepared->redactions.counts)}};
}

}  // namespace

namespace {

// Returns a shared pointer, so the store stays alive while the caller uses it. A missing store is
// Internal, since the caller's parameters are not at fault.
tl::expected<std::shared_ptr<chat_files::ChatFiles>, ControlError> chat_store(const Context& context) {
  auto store = context.app->state<chat_files::ChatFiles>();
  if (!store) return tl::unexpected(ControlError{ErrorCode::Internal, "the chat store is not available"});
  return store;
}

}  // namespace

// The store has an error type of its own, so its text is wrapped in an Internal ControlError. The
// sort is done here because list_chats passes the summaries on in the order it gets them.
tl::expected<std::vector<chats::ChatSummary>, ControlError> list_summaries(const Context& context) {
  auto store = chat_store(context);
  if (!store) return tl::unexpected(std::move(store).error());
  auto listed = (*store)->list(chat_files::Reader::Tools);
  if (!listed) return tl::unexpected(ControlError{ErrorCode::Internal, listed.error().text});
  chats::sort_newest_first(listed->chats);
  return std::move(listed->chats);
}

// The outcome tells a wrong id from a failing store: a missing chat_id is invalid, an impossible
// or unknown id is NotFound, and a store that is missing or cannot be read is Internal.
tl::expected<json, ControlError> load_chat(const Context& context, const json& params) {
  auto chat_id = params::required_text(params, "chat_id");
  if (!chat_id) return tl::unexpected(std::move(chat_id).error());
  auto store = chat_store(context);
  if (!store) return tl::unexpected(std::move(store).error());
  // An id no chat file could have names no chat.
  if (!chat_files::is_chat_id(*chat_id)) return tl::unexpected(ControlError{ErrorCode::NotFound, "no chat " + *chat_id});
  auto opened = (*store)->open(*chat_id, chat_files::Reader::Tools);
  if (!opened) return tl::unexpected(ControlError{ErrorCode::Internal, opened.error().text});
  if (!opened->chat) return tl::unexpected(ControlError{ErrorCode::NotFound, "no chat " + *chat_id});
  return std::move(*opened->chat);
}

// Asks the window through the bridge. When that fails the list is empty, and status_of then
// reports a running chat with no pending approval as "limited" or "idle".
std::vector<std::string> running_ids(const Context& context) {
  auto reply = context.bridge->request(*context.app, "running_ids", json::object());
  if (!reply || !reply->is_array()) return {};
  std::vector<std::string> ids;
  for (const json& id : *reply) {
    // The reply counts as a whole or not at all: ["a", 3] gives an empty list, not just "a".
    if (!id.is_string()) return {};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

protocol::CallResult dispatch(const Context& context, Method method, const json& params,
                              const std::stop_token& cancelled) {
  // Methods whose parameters are all optional would read anything else as
  // none given.
  if ((method == Method::ListChats || method == Method::ListPendingApprovals) && !params.is_null() &&
      !params.is_object()) {
    // Null passes as no parameters given, while [1] or "x" is refused. Handlers that begin with
    // required_text need no such check, since a key read from a non-object is absent and so
    // already an error.
    return tl::unexpected(ControlError::invalid("params must be an object"));
  }
  switch (method) {
    case Method::ListChats: return list_chats(context, params);
    case Method::ChatStatus: return chat_status(context, params);
    case Method::GetTranscript: return get_transcript(context, params);
    case Method::SendPrompt: return send_prompt(context, params);
    case Method::StopRun: return stop_run(context, params);
    case Method::Handoff: return handoff(context, params);
    case Method::ListPendingApprovals: return approve::list_pending_approvals(context, params);
    case Method::ApprovePermission: return approve::approve_permission();
    // The one case here that is handed the token, so that the request can end when its caller is
    // gone.
    case Method::RequestApproval: return approve::request_approval(context, params, cancelled);
    case Method::NotifyTest: return approve::notify_test(context);
    case Method::EngineDecideApproval: return approve::engine_decide_approval(context, params);
    // A method without a case above lands here, so a new method that needs the window or the queue
    // must get a case of its own.
    default: return mcp_server::fallback::serve(method, params);
  }
}

}  // namespace handlers
}  // namespace corvandel::control
