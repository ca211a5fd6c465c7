/*
 * Lists waiting approval requests page by page, holds an agent's request until it has an outcome,
 * and carries decisions with their receipts. request_approval places a request in the context's
 * shared queue, pushes a notification and blocks in the queue's wait; decide, called from
 * elsewhere, settles that entry. engine_decide_approval reaches decide only with the engine's
 * token, while approve_permission refuses outright. Paging keeps no state between calls: the
 * cursor text carries the place.
 */
#include "src/control/approve.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/control/receipts/receipts.h"
#include "core/work/v0/store.h"
#include "src/applog/applog.h"
#include "src/control/params.h"

namespace corvandel::control::approve {

using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;

namespace {

constexpr std::size_t kSummaryBytes = 400;
constexpr std::uint64_t kDefaultPageRows = 20;
constexpr std::uint64_t kMaxPageRows = 200;

// Where a page starts: after the request of this creation time and id, in
// the queue's order.
using PagePlace = std::tuple<std::uint64_t, std::string>;

// Tuples compare creation time first and id second, so requests made at the same moment still have
// a definite order.
PagePlace place_of(const approvals::ApprovalRequest& request) { return {request.created_at, request.id}; }

std::string cursor_text(const approvals::ApprovalRequest& request) {
  return std::to_string(request.created_at) + ":" + request.id;
}

// No cursor gives an empty place, meaning the start of the queue. A cursor such as "1700:ab" gives
// {1700, "ab"}; the split is at the first colon, so the id part may hold colons itself.
tl::expected<std::optional<PagePlace>, ControlError> page_start(const json& params) {
  std::optional<std::string> cursor = params::optional_text(params, "cursor");
  if (!cursor) return std::nullopt;
  const std::size_t colon = cursor->find(':');
  std::uint64_t created_at = 0;
  // Without a colon, find gives npos, and min keeps the end pointer within the text.
  const char* end = cursor->data() + std::min(colon, cursor->size());
  auto [stopped, error] = std::from_chars(cursor->data(), end, created_at);
  // The stopped != end test refuses a number followed by other text, as in "17x:ab", which
  // from_chars alone would accept as 17.
  if (colon == std::string::npos || colon == 0 || error != std::errc() || stopped != end) {
    return tl::unexpected(ControlError::invalid("cursor is not one that list_pending_approvals gave"));
  }
  return PagePlace{created_at, cursor->substr(colon + 1)};
}

approvals::ApprovalRequest request_of(const json& params, std::string tool_name) {
  approvals::ApprovalRequest request;
  request.source = params::optional_text(params, "source").value_or("claude");
  request.chat_id = params::optional_text(params, "chat_id");
  request.run_id = params::optional_text(params, "run_id");
  request.tool_name = std::move(tool_name);
  request.input = params::value(params, "input");
  return request;
}

notify::Event permission_needed(const approvals::ApprovalRequest& request) {
  return notify::Event{notify::EventKind::PermissionNeeded,
                       request.source + " wants to use " + request.tool_name,
                       util::truncate(util::to_compact(request.input), kSummaryBytes),
                       request.chat_id,
                       request.source,
                       std::nullopt,
                       request.id};
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

ControlError not_the_engine() {
  return ControlError{ErrorCode::Denied,
                      "only the local engine, for the Corvandel window or a paired phone, decides approvals here"};
}

// Whether the text is the token the running engine wrote to api.token; a
// missing or unreadable file matches nothing.
bool is_engine_token(const std::string& presented) {
  // An empty token file must not match an empty presented token. Hashing both sides gives
  // same_digest values of equal length, whatever the caller sent.
  auto token = util::read_token_file(v0::store::Store::token_path());
  return token && !token->empty() && util::same_digest(util::sha256(presented), util::sha256(*token));
}

}  // namespace

void record_decision(const std::string& client, const approvals::ApprovalRequest& request,
                     approvals::Decision decision) {
  receipts::Draft draft{client,
                        "approve",
                        "approve_permission",
                        json{{"decision", approvals::decision_name(decision)},
                             {"request_id", request.id},
                             {"tool_name", request.tool_name}},
                        "ok",
                        std::nullopt,
                        request.chat_id ? request.chat_id : request.run_id};
  if (auto appended = receipts::append(draft); !appended) {
    applog::write("approval receipt not recorded: " + appended.error().full_message());
  }
}

protocol::CallResult list_pending_approvals(const handlers::Context& context, const json& params) {
  auto start = page_start(params);
  if (!start) return tl::unexpected(std::move(start).error());
  // A missing limit gives 20, 0 is raised to 1 and 500 is lowered to 200. The lower bound also
  // lets each page with requests left advance by at least one.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(params::count(params, "limit").value_or(kDefaultPageRows), 1, kMaxPageRows);
  const std::vector<approvals::ApprovalRequest> pending = context.queue->pending();
  auto first = pending.begin();
  if (*start) {
    // Strictly greater, so the request named by the cursor is not repeated, and its place still
    // works once that request has left the queue. With cursor "1000:b" and waiting places (1000,
    // a), (1000, c), (1200, a), the page starts at (1000, c).
    first = std::find_if(pending.begin(), pending.end(),
                         [&](const approvals::ApprovalRequest& request) { return place_of(request) > **start; });
  }
  nlohmann::ordered_json page = nlohmann::ordered_json::array();
  std::size_t bytes = 0;
  auto next = first;
  for (; next != pending.end() && page.size() < limit; ++next) {
    nlohmann::ordered_json record = next->to_json();
    bytes += util::to_compact(record).size();
    // The record that would pass the limit is left for the next page. The first one is exempt,
    // since an oversized record would otherwise give an empty page and block all behind it.
    if (!page.empty() && bytes > kPageBytes) break;
    page.push_back(std::move(record));
  }
  // When records remain, at least one was put on this page, so std::prev is valid. The cursor
  // names the last record sent, not the first one left, and total counts the whole queue whatever
  // the cursor.
  const json next_cursor = next == pending.end() ? json(nullptr) : json(cursor_text(*std::prev(next)));
  return json{{"approvals", json(std::move(page))}, {"next_cursor", next_cursor}, {"total", pending.size()}};
}

protocol::CallResult approve_permission() {
  return tl::unexpected(ControlError{ErrorCode::Denied,
                                     "approvals are decided by the user, in the Corvandel window or on a paired "
                                     "phone; an agent cannot decide one"});
}

protocol::CallResult request_approval(const handlers::Context& context, const json& params,
                                      const std::stop_token& withdrawn) {
  auto tool_name = params::required_text(params, "tool_name");
  if (!tool_name) return tl::unexpected(std::move(tool_name).error());
  approvals::ApprovalRequest request = request_of(params, std::move(*tool_name));
  // The size is taken from the input written again as compact JSON, so spacing in the caller's
  // text does not count.
  if (const std::size_t size = util::to_compact(request.input).size(); size > kMaxInputBytes) {
    return tl::unexpected(ControlError::invalid("input is " + std::to_string(size) +
                                                " bytes of JSON; an approval's input may have at most " +
                                                std::to_string(kMaxInputBytes)));
  }
  // A remembered permission is answered at once, without queueing, notification or receipt, and
  // its reply has no request_id. A request without a scope key goes on to the queue.
  if (auto key = approvals::scope_key(request); key && context.queue->remembered(*key, request.tool_name)) {
    return json{{"decision", "allow"}, {"remembered", true}};
  }
  auto stored = context.queue->submit_within(std::move(request), approvals::Limits{});
  if (!stored) return tl::unexpected(ControlError{ErrorCode::Busy, stored.error().message});
  // Queueing comes first because the event carries the stored request's id, and the push comes
  // before the wait because that blocks until there is an outcome.
  context.notifier->push(permission_needed(*stored));
  const approvals::Resolution outcome = context.queue->wait(stored->id, withdrawn);
  return json{{"decision", approvals::decision_name(outcome.decision)},
              {"reason", optional_text(outcome.reason)},
              {"request_id", stored->id}};
}

tl::expected<void, std::string> decide(const handlers::Context& context, const std::string& request_id, bool deny,
                                       std::optional<std::string> reason, bool remember, const std::string& client) {
  const approvals::Decision decision = deny ? approvals::Decision::Deny : approvals::Decision::Allow;
  // The queue settles the request first and hands it back; a refusal returns before
  // record_decision, so no receipt is written for a decision that did not take effect.
  auto decided = context.queue->decide(request_id, approvals::Resolution{decision, remember, std::move(reason)});
  if (!decided) return tl::unexpected(decided.error().message());
  record_decision(client, *decided, decision);
  return {};
}

protocol::CallResult engine_decide_approval(const handlers::Context& context, const json& params) {
  std::optional<std::string> token = params::optional_text(params, "engine_token");
  // Tested before the other arguments are read, so a call without the token gets the same refusal
  // whatever else it holds.
  if (!token || !is_engine_token(*token)) return tl::unexpected(not_the_engine());
  auto request_id = params::required_text(params, "request_id");
  if (!request_id) return tl::unexpected(std::move(request_id).error());
  std::optional<std::string> decision = params::optional_text(params, "decision");
  // A missing decision is an empty optional, which differs from both words and so is refused too.
  if (decision != "allow" && decision != "deny") return tl::unexpected(ControlError::invalid("decision must be allow or deny"));
  auto decided = decide(context, *request_id, decision == "deny", params::optional_text(params, "reason"), false, "engine");
  if (!decided) return tl::unexpected(ControlError{ErrorCode::NotFound, std::move(decided).error()});
  return json(nullptr);
}

protocol::CallResult notify_test(const handlers::Context& context) {
  notify::Event test{notify::EventKind::Test, "Corvandel webhook test", "Sent from the desktop control socket"};
  // Delivers within this call instead of through push, so that a failure can be returned to the
  // caller.
  auto delivered = notify::deliver(test, context.notifier->stopping());
  if (!delivered) return tl::unexpected(ControlError{ErrorCode::Internal, delivered.error().full_message()});
  return json{{"delivered", *delivered}};
}

}  // namespace corvandel::control::approve
