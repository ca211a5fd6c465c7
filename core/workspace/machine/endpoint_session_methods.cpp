// The methods that reach the machine session and the host: machine.*,
// chats.send, chats.stop, approvals.list and approvals.decide.
#include <utility>

#include "core/base/util/json.h"
#include "core/workspace/machine/endpoint.h"
#include "core/workspace/machine/endpoint_params.h"

namespace corvandel::machine::endpoint {
namespace {

using params::empty;
using params::nothing_or;
using params::outermost;
using params::refuse;

Answer status_of(const Result<SessionSummary>& summary) {
  if (!summary) return outermost(summary.error());
  // Sorted keys, as every object the endpoint builds itself.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these assignments must stay in alphabetical order for
  // the keys to come out sorted.
  out["kind"] = std::string(name(summary->machine_kind));
  out["runnerId"] = summary->runner_id;
  out["state"] = std::string(name(summary->state));
  return out;
}

// An absent key, a null and a number all give "", so the caller cannot tell them apart from an
// empty string.
std::string string_or_empty(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = util::member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// An empty optional and a failed Answer mean different things: the first says that no branch here
// matched, the second that the method was recognised and refused or failed. A name such as
// "machine.other" matches no branch and also gives the empty optional.
std::optional<Answer> Endpoint::session_method(const Request& request) {
  const std::string& method = request.method;
  const nlohmann::json& p = request.parameters();
  if (method == "machine.start") return status_of(session_->start());
  if (method == "machine.stop") return status_of(session_->stop());
  if (method == "machine.sleep") return status_of(session_->sleep());
  if (method == "machine.wake") return status_of(session_->wake());
  if (method == "machine.restore") {
    auto id = params::text(p, "id");
    if (!id) return refuse(std::move(id).error());
    return status_of(session_->restore(*id));
  }
  if (method == "machine.checkpoint") {
    auto id = session_->checkpoint();
    if (!id) return outermost(id.error());
    return nlohmann::ordered_json{{"id", *id}};
  }
  if (method == "machine.note") {
    const nlohmann::json* note = util::member(p, "note");
    if (note == nullptr) return refuse("params.note is required");
    auto read = read_note(*note);
    // The reader's full message is passed on here, not just the outermost one, so the client
    // learns which part of the note did not read.
    if (!read) return refuse("params.note is not a note: " + read.error().full_message());
    return nothing_or(session_->note(*read));
  }
  if (method == "chats.send") return chats_send(request);
  if (method == "chats.stop") {
    auto chat_id = params::text(p, "chat_id");
    if (!chat_id) return refuse(std::move(chat_id).error());
    return nothing_or(host_->cancel(*chat_id));
  }
  if (method == "approvals.list") {
    auto pending = host_->approvals_list();
    if (!pending) return outermost(pending.error());
    return std::move(*pending);
  }
  if (method == "approvals.decide") return approvals_decide(p);
  return std::nullopt;
}

// Checks the turn, begins it in the session, lets the host run it while events are forwarded, then
// ends it in the session. The call blocks until the host's run returns.
Answer Endpoint::chats_send(const Request& request) {
  const nlohmann::json* turn = util::member(request.parameters(), "turn");
  if (turn == nullptr) return refuse("params.turn is required");
  const nlohmann::json* run_id_value = util::member(*turn, "runId");
  // The run id names the turn in the session and is returned as chat_id, so a missing value, 7 or
  // "" is refused before anything has begun.
  if (run_id_value == nullptr || !run_id_value->is_string() || run_id_value->get_ref<const std::string&>().empty()) {
    return refuse("params.turn.runId is required");
  }
  const std::string run_id = run_id_value->get<std::string>();
  const std::string agent = string_or_empty(*turn, "agent");
  // A turn that did not begin is neither run nor ended.
  if (auto begun = session_->begin_turn(run_id, agent, string_or_empty(*turn, "cwd")); !begun) {
    return outermost(begun.error());
  }
  // Lines feed the session before the client hears them; every event goes
  // out as a "chat" event of this request.
  auto forward = std::make_shared<const std::function<void(const nlohmann::ordered_json&)>>(
      [run_id, id = request.id, session = session_, slot = sink_](const nlohmann::ordered_json& event) {
        // The lambda holds copies and shared pointers and never the endpoint itself, so it stays
        // usable for as long as the host keeps the sink.
        const auto kind = event.find("kind");
        const auto line = event.find("line");
        // Both iterators are compared with end() before they are read. {"kind":"line","line":"hi"}
        // feeds "hi" to the session; an event of another kind, or one whose line is not a string,
        // skips this step and is still sent.
        if (kind != event.end() && *kind == "line" && line != event.end() && line->is_string()) {
          session->observe_line(run_id, line->get_ref<const std::string&>());
        }
        slot->send(ChatTurnEvent{id, util::to_compact(event)});
      });
  Result<void> ran = host_->run_turn(request.id, *turn, forward);
  // Ends the turn before the result is looked at, so a failed run is closed too, with ok false.
  session_->end_turn(run_id, agent, ran.has_value());
  if (!ran) return outermost(ran.error());
  return nlohmann::ordered_json{{"chat_id", run_id}};
}

Answer Endpoint::approvals_decide(const nlohmann::json& p) {
  auto approval_id = params::text(p, "approval_id");
  if (!approval_id) return refuse(std::move(approval_id).error());
  auto decision = params::text(p, "decision");
  if (!decision) return refuse(std::move(decision).error());
  // The match is exact, so "Allow" is refused. Past this check the comparison with "allow" below
  // is enough, because false can only mean "deny".
  if (*decision != "allow" && *decision != "deny") return refuse(R"(params.decision must be "allow" or "deny")");
  // A reason that is not a string is passed as none, and remember counts only when it is the JSON
  // value true.
  return nothing_or(host_->approvals_decide(*approval_id, *decision == "allow", params::optional_text(p, "reason"),
                                            params::flag(p, "remember")));
}

}  // namespace corvandel::machine::endpoint
