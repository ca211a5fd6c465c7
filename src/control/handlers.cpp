#include "src/control/handlers.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/automation/mcp_server/fallback.h"
#include "core/control/chats/chats.h"
#include "src/chat_files/chat_files.h"
#include "src/control/approve.h"
#include "src/control/params.h"

namespace corvandel::control {

using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;
using protocol::Method;

void Notifier::push(notify::Event event) {
  auto started = threads_.start("corvandel-notify", [this, event = std::move(event)] {
    auto delivered = notify::deliver(event, stopping_);
    if (!delivered && !stopping_.load()) {
      std::fprintf(stderr, "corvandel notify: %s\n", delivered.error().full_message().c_str());
    }
  });
  // Without a thread the notification is lost; the approval goes on.
  (void)started;
}

void Notifier::stop() {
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

std::uint64_t rows_or_messages(const json& params, std::string_view key) {
  return std::clamp<std::uint64_t>(params::count(params, key).value_or(kDefaultRows), 1, kMaxRows);
}

// Whether a chat waits for an approval, runs, hit a limit, or is idle.
std::string status_of(const chats::ChatSummary& summary, const std::vector<std::string>& running,
                      const std::vector<approvals::ApprovalRequest>& pending) {
  auto waits = [&](const approvals::ApprovalRequest& request) { return request.chat_id == summary.id; };
  if (std::any_of(pending.begin(), pending.end(), waits)) return "needs_approval";
  if (std::find(running.begin(), running.end(), summary.id) != running.end()) return "running";
  if (summary.limited) return "limited";
  return "idle";
}

Outcome list_chats(const Context& context, const json& params) {
  chats::ListFilter filter{params::optional_text(params, "project"), params::optional_text(params, "status"),
                           rows_or_messages(params, "limit")};
  const std::vector<std::string> running = running_ids(context);
  const std::vector<approvals::ApprovalRequest> pending = context.queue->pending();
  auto records = load_chats(context);
  if (!records) return tl::unexpected(std::move(records).error());
  json rows = chats::list_rows(*records, filter, [&](const chats::ChatSummary& summary) {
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
  answer["running"] = status == "running" || status == "needs_approval";
  auto waiting = std::find_if(pending.begin(), pending.end(),
                              [&](const approvals::ApprovalRequest& request) { return request.chat_id == summary.id; });
  answer["pendingApproval"] = waiting == pending.end() ? json(nullptr) : json(waiting->to_json());
  answer["desktop"] = true;
  return answer;
}

Outcome get_transcript(const Context& context, const json& params) {
  auto record = load_chat(context, params);
  if (!record) return tl::unexpected(std::move(record).error());
  const std::uint64_t tail = rows_or_messages(params, "tail");
  const std::uint64_t max_bytes =
      std::max(params::count(params, "max_bytes").value_or(kDefaultTranscriptBytes), kMinTranscriptBytes);
  return json{{"chat_id", record->at("id")},
              {"messages", chats::to_json(chats::transcript(*record, tail, max_bytes))},
              {"untrusted", true}};
}

Outcome send_prompt(const Context& context, const json& params) {
  auto prompt = params::required_text(params, "prompt");
  if (!prompt) return tl::unexpected(std::move(prompt).error());
  if (!params::optional_text(params, "chat_id") && !params::optional_text(params, "project")) {
    return tl::unexpected(ControlError::invalid("chat_id or project is required"));
  }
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

}  // namespace

tl::expected<std::vector<json>, ControlError> load_chats(const Context& context) {
  auto store = context.app->state<chat_files::ChatFiles>();
  if (!store) return tl::unexpected(ControlError{ErrorCode::Internal, "the chat store is not available"});
  auto loaded = store->load(chat_files::Reader::Tools);
  if (!loaded) return tl::unexpected(ControlError{ErrorCode::Internal, loaded.error().text});
  chats::sort_newest_first(loaded->chats);
  return std::move(loaded->chats);
}

tl::expected<json, ControlError> load_chat(const Context& context, const json& params) {
  auto chat_id = params::required_text(params, "chat_id");
  if (!chat_id) return tl::unexpected(std::move(chat_id).error());
  auto records = load_chats(context);
  if (!records) return tl::unexpected(std::move(records).error());
  for (json& record : *records) {
    auto id = record.find("id");
    if (id != record.end() && id->is_string() && id->get<std::string>() == *chat_id) return std::move(record);
  }
  return tl::unexpected(ControlError{ErrorCode::NotFound, "no chat " + *chat_id});
}

std::vector<std::string> running_ids(const Context& context) {
  auto reply = context.bridge->request(*context.app, "running_ids", json::object());
  if (!reply || !reply->is_array()) return {};
  std::vector<std::string> ids;
  for (const json& id : *reply) {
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
    return tl::unexpected(ControlError::invalid("params must be an object"));
  }
  switch (method) {
    case Method::ListChats: return list_chats(context, params);
    case Method::ChatStatus: return chat_status(context, params);
    case Method::GetTranscript: return get_transcript(context, params);
    case Method::SendPrompt: return send_prompt(context, params);
    case Method::StopRun: return stop_run(context, params);
    case Method::ListPendingApprovals: return approve::list_pending_approvals(context, params);
    case Method::ApprovePermission: return approve::approve_permission();
    case Method::RequestApproval: return approve::request_approval(context, params, cancelled);
    case Method::NotifyTest: return approve::notify_test(context);
    // Handoff included: the window has no chat handoffs of its own.
    default: return mcp_server::fallback::serve(method, params);
  }
}

}  // namespace handlers
}  // namespace corvandel::control
