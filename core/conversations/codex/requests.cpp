// Codex's requests to the user (approvals and questions) and our answers.
#include <algorithm>
#include <set>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/conversations/codex/codex.h"
#include "core/conversations/codex/codex_internal.h"

namespace corvandel::conversations::protocol {
namespace {

using nlohmann::json;

// Request IDs and details are limited in bytes, questions and open requests by count.
constexpr std::size_t kRequestIdLimit = 256;
constexpr std::size_t kQuestionLimit = 10;
constexpr std::size_t kOpenRequestLimit = 16;
constexpr std::size_t kDetailLimit = 262144;

constexpr int kInvalidParams = -32602;
constexpr int kMethodNotFound = -32601;

// Accepts a string of 1 to 256 bytes or an integer of either sign. Null, fractions and other types
// are refused, since the same value has to be echoed back in the response.
bool valid_request_id(const json& id) {
  if (id.is_string()) {
    const auto size = id.get_ref<const std::string&>().size();
    return size >= 1 && size <= kRequestIdLimit;
  }
  return id.is_number_integer();
}

bool non_blank(const std::optional<std::string>& text) { return text && !util::trim_unicode(*text).empty(); }

// Whether the approval names what is to be reviewed: the command, the
// input for a running command, or the network host.
bool concrete_command(const json& params) {
  // A missing kind is treated as "command". A network host can stand in for the command text only
  // for that kind: "writeStdin" with just a host is refused, and so is an unknown kind even when
  // it carries a command.
  const std::string action = text_at(params, "kind").value_or("command");
  const bool command = non_blank(text_at(params, "command"));
  if (action == "writeStdin") return command;
  if (action != "command") return false;
  return command || non_blank(text_at(member_or_null(params, "networkApprovalContext"), "host"));
}

Result<void> check_questions(const json& params) {
  const json* questions = member(params, "questions");
  if (questions == nullptr || !questions->is_array()) return fail("Codex supplied invalid questions");
  if (questions->empty() || questions->size() > kQuestionLimit) return fail("Codex supplied too many questions");
  std::set<std::string> ids;
  for (const json& question : *questions) {
    const auto id = text_at(question, "id");
    // The order of these tests matters: the ID is dereferenced only after it is known to exist.
    // The insert comes last and reports false for an ID already seen, so two questions sharing
    // "q1" are refused.
    if (!text_at(question, "question") || !id || id->empty() || !ids.insert(*id).second) {
      return fail("Codex supplied invalid question IDs");
    }
  }
  return {};
}

// Builds one of two shapes: {"decision":"accept"} for an approval, or
// {"answers":{"q1":{"answers":["yes"]}}} for questions, where each answer text is wrapped in an
// array of one.
json answer_result(const Answer& answer) {
  json result = json::object();
  if (const auto* decision = std::get_if<Answer::Decision>(&answer.value)) {
    result["decision"] = decision->accept ? "accept" : "decline";
    return result;
  }
  json answers = json::object();
  for (const auto& [question, text] : std::get<Answer::Answers>(answer.value).answers) {
    json one = json::object();
    one["answers"] = json::array({text});
    answers[question] = std::move(one);
  }
  result["answers"] = std::move(answers);
  return result;
}

}  // namespace

// A bad or reused ID fails the call outright. A request for another turn gets an error response
// and the call still succeeds. What remains is either held for the user by accept() or refused at
// once by decline().
Result<void> Protocol::server_request(const std::string& method, const json& params, const json& id) {
  if (!valid_request_id(id)) return fail("Codex supplied an invalid request ID");
  // The map is keyed by our own pending IDs, so finding a Codex ID means scanning the values. The
  // comparison is between JSON values: 7 and "7" are different IDs.
  for (const auto& [pending_id, open] : requests_) {
    if (open == id) return fail("Codex reused an unanswered request ID");
  }
  // The separate test that a turn ID exists is needed because two absent IDs would compare equal,
  // and a request without a turn ID would then pass before any turn had started.
  const bool ours = text_at(params, "threadId") == conversation_.thread_id &&
                    text_at(params, "turnId") == conversation_.provider_turn_id &&
                    conversation_.provider_turn_id && Conversation::active(conversation_.status);
  if (!ours) {
    respond_error(id, kInvalidParams, "Request does not belong to the active Corvandel turn");
    return {};
  }

  if (method == "item/tool/requestUserInput") {
    TRY(check_questions(params));
    return accept(id, "questions", json{{"questions", member_or_null(params, "questions")}});
  }
  if (method == "item/fileChange/requestApproval") {
    const std::string item_id = turn_item_id(text(params, "itemId"));
    json detail = json::object();
    detail["changes"] = nullptr;
    // The request names only the item, so the changes shown to the user come from the text already
    // recorded under that ID, such as "3/abc" in turn 3. They stay null when no such item is
    // recorded.
    for (const Item& item : conversation_.items) {
      if (item.id == item_id) detail["changes"] = item.text;
    }
    detail["reason"] = member_or_null(params, "reason");
    detail["requestedWriteRoot"] = member_or_null(params, "grantRoot");
    return accept(id, "file", std::move(detail));
  }
  if (method == "item/commandExecution/requestApproval") {
    if (!concrete_command(params)) {
      return decline(id, kInvalidParams,
                     "Corvandel requires the concrete command, stdin content, or network host before it can "
                     "request approval",
                     "Incomplete approval request declined",
                     "Codex did not supply the action to review. No approval was granted.");
    }
    json detail = json::object();
    for (const char* name : {"command", "cwd", "reason", "kind"}) detail[name] = member_or_null(params, name);
    detail["network"] = member_or_null(params, "networkApprovalContext");
    return accept(id, "command", std::move(detail));
  }
  return decline(id, kMethodNotFound, "This Corvandel version does not support this interactive request",
                 "Unsupported Codex request", method);
}

Result<void> Protocol::accept(const json& id, std::string kind, json detail) {
  // With 16 requests open, the next one fails here before anything is stored, so the two lists
  // cannot drift apart.
  if (conversation_.pending.size() >= kOpenRequestLimit) return fail("Too many simultaneous Codex requests");
  if (util::to_compact(detail).size() > kDetailLimit) return fail("Codex request exceeds the review limit");
  std::string pending_id = util::new_uuid_v4();
  // The map takes a copy of the ID before the next line moves it into the pending entry; swapping
  // the two would store an emptied key.
  requests_.emplace(pending_id, id);
  conversation_.pending.push_back(PendingRequest{std::move(pending_id), std::move(kind), std::move(detail)});
  conversation_.status = "waiting";
  return {};
}

// Answers Codex immediately and leaves a notice in the conversation. Nothing is added to pending
// and the status is unchanged, as there is nothing for the user to decide.
Result<void> Protocol::decline(const json& id, int code, const std::string& message, const std::string& title,
                               const std::string& text) {
  respond_error(id, code, message);
  return conversation_.item(
      Item{util::new_uuid_v4(), "notice", title, automations::runner::scrub(text), "declined"});
}

void Protocol::respond_error(const json& id, int code, const std::string& message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  json response = json::object();
  response["id"] = id;
  response["error"] = std::move(error);
  queue(std::move(response));
}

// Turns our pending ID back into the ID Codex used and queues the result under it. The entry is
// erased, so a second answer to the same request fails.
Result<void> Protocol::answer(const std::string& request_id, const Answer& answer) {
  auto open = requests_.find(request_id);
  if (open == requests_.end()) return fail("This request is no longer active");
  json response = json::object();
  response["id"] = std::move(open->second);
  response["result"] = answer_result(answer);
  requests_.erase(open);
  queue(std::move(response));
  std::erase_if(conversation_.pending, [&](const PendingRequest& pending) { return pending.id == request_id; });
  // The status returns to "running" only when the last open request is answered; with two open,
  // the first answer leaves it "waiting".
  if (conversation_.pending.empty() && Conversation::active(conversation_.status)) conversation_.status = "running";
  return {};
}

}  // namespace corvandel::conversations::protocol
