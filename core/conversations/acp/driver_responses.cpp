// The driver's handling of the answers to its own requests: from the
// handshake to an open session, to the prompt and its stop reason, with
// the two recoveries (a new session when the old one cannot be reopened, a
// new session without MCP servers when the agent refuses them).
#include <string>

#include <nlohmann/json.hpp>

#include "core/conversations/acp/driver.h"
#include "core/conversations/acp/driver_internal.h"
#include "core/conversations/acp/messages.h"

namespace corvandel::acp {

using nlohmann::json;

namespace {

// The protocol's "authentication required".
constexpr int kAuthRequired = -32000;

// The type is checked first because get<bool>() throws on other types; a missing value, a number
// or the string "true" all count as false.
bool is_true(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

const json* capability(const json& result, std::string_view key) {
  const json* capabilities = member(result, "agentCapabilities");
  return capabilities == nullptr ? nullptr : member(*capabilities, key);
}

bool takes_http_servers(const json& result) {
  const json* mcp = capability(result, "mcpCapabilities");
  return mcp != nullptr && is_true(member(*mcp, "http"));
}

bool is_auth_error(const json& error) {
  const json* code = member(error, "code");
  return code != nullptr && code->is_number_integer() && code->get<std::int64_t>() == kAuthRequired;
}

// Empty for other reasons, such as "end_turn", which on_prompt_answered takes as no note to show.
std::string stop_note(std::string_view reason) {
  if (reason == "max_turn_requests") return "The agent stopped: reached its request limit for this turn";
  if (reason == "max_tokens") return "The agent stopped: ran out of tokens";
  if (reason == "refusal") return "The agent stopped: refused";
  return {};
}

}  // namespace

std::vector<Output> Driver::on_response(const json& id, const json& message) {
  const std::optional<std::uint64_t> number = request_id(id);
  if (!number) return {};
  auto found = pending_.find(*number);
  if (found == pending_.end()) return {};
  const Step step = found->second;
  // Erased before the step is handled, so a second response with the same id finds nothing and is
  // ignored, as is one with an id that was never sent.
  pending_.erase(found);
  if (const json* error = member(message, "error")) return on_error(step, *error);
  const json* result = member(message, "result");
  // Both branches give a temporary json, a copy when there is a result, and binding it to the
  // reference keeps it alive to the end of the function.
  const json& value = result == nullptr ? json(nullptr) : *result;
  switch (step) {
    case Step::Initialize: return on_initialized(value);
    case Step::OpenSession: return on_session_opened(value);
    case Step::Prompt: return on_prompt_answered(value);
  }
  return {};
}

std::pair<std::vector<json>, std::vector<json>> Driver::pick_mcp(bool http) const {
  std::pair<std::vector<json>, std::vector<json>> split;
  for (const json& server : turn_.mcp_servers) {
    // An entry without a "type" is kept. Without HTTP support, a list of one "http" entry and two
    // others splits into two offered and one dropped.
    const bool dropped = !http && text_member(server, "type") == "http";
    (dropped ? split.second : split.first).push_back(server);
  }
  return split;
}

std::vector<Output> Driver::on_initialized(const json& result) {
  std::vector<Output> outputs;
  auto [offered, dropped] = pick_mcp(takes_http_servers(result));
  offered_servers_ = std::move(offered);
  if (!dropped.empty()) {
    outputs.push_back(events::note("Skipped " + std::to_string(dropped.size()) +
                                   " HTTP MCP server(s): this agent supports only local (stdio) servers."));
  }
  const bool load_session = is_true(capability(result, "loadSession"));
  if (turn_.resume && load_session) {
    // Set before the answer comes, because on_session_opened accepts a load response that carries
    // no session id and then goes on with this one.
    session_id_ = turn_.resume;
    replaying_ = true;
    resumed_ = true;
    outputs.push_back(call(Step::OpenSession, "session/load",
                           json{{"sessionId", *turn_.resume}, {"cwd", turn_.cwd}, {"mcpServers", offered_servers_}}));
    return outputs;
  }
  // Reached only when the agent cannot load sessions: an exact session ends the turn here,
  // otherwise a new one is opened below.
  if (turn_.resume && turn_.exact_session) {
    return fail_turn(std::move(outputs),
                     "This agent cannot reopen the exact session. Start a new chat or update its CLI.");
  }
  for (Output& output : new_session(turn_.resume)) outputs.push_back(std::move(output));
  return outputs;
}

// Opens a fresh session, with replaced naming the earlier one it stands in for, if any. The recap
// and its note need both a recap and a replaced session, so a chat's first session gets neither.
// Clearing resumed_ makes on_error treat a later failure as that of a new session, not of a
// reopening.
std::vector<Output> Driver::new_session(const std::optional<std::string>& replaced) {
  std::vector<Output> outputs;
  resumed_ = false;
  replaying_ = false;
  if (turn_.recap && replaced) {
    send_recap_ = true;
    outputs.push_back(
        events::note("This agent can't reopen its previous session, so Corvandel sent it a recap of this chat."));
  }
  outputs.push_back(call(Step::OpenSession, "session/new", json{{"cwd", turn_.cwd}, {"mcpServers", offered_servers_}}));
  return outputs;
}

std::vector<Output> Driver::on_session_opened(const json& result) {
  replaying_ = false;
  if (std::optional<std::string> returned = text_member(result, "sessionId")) {
    // Only an exact session insists on the same id; otherwise a different returned id simply
    // replaces the earlier one.
    if (resumed_ && turn_.exact_session && returned != turn_.resume) {
      return fail_turn({}, "The agent returned a different session. The prompt was not sent.");
    }
    session_id_ = std::move(returned);
  }
  if (!session_id_) return fail_turn({}, "The agent did not return a session id");
  // The recap goes ahead of the prompt with a blank line between: "A" and "B" are sent as
  // "A\n\nB".
  const std::string text = send_recap_ && turn_.recap ? *turn_.recap + "\n\n" + turn_.prompt : turn_.prompt;
  std::vector<Output> outputs{events::event("session", "sessionId", *session_id_)};
  outputs.push_back(call(Step::Prompt, "session/prompt", prompt_params(*session_id_, text)));
  return outputs;
}

std::vector<Output> Driver::on_prompt_answered(const json& result) {
  prompt_done_ = true;
  const std::string reason = text_member(result, "stopReason").value_or("end_turn");
  std::vector<Output> outputs;
  if (std::string note = stop_note(reason); !note.empty()) outputs.push_back(events::note(std::move(note)));
  outputs.push_back(events::event("done", "stopReason", reason));
  outputs.push_back(Output{Output::Done{}});
  finished_ = true;
  return outputs;
}

// A failed reopening is tried again as a new session, and a failed new session once more without
// MCP servers, so one turn can send up to three session requests. Any other failure ends the turn,
// as does a failed reopening when the exact session is required.
std::vector<Output> Driver::on_error(Step step, const json& error) {
  const std::string message = text_member(error, "message").value_or("request failed");
  if (step == Step::OpenSession && resumed_) {
    if (turn_.exact_session) {
      return fail_turn({}, "Could not reopen the exact session: " + message + ". The prompt was not sent.");
    }
    // Without this, a new-session response lacking an id would pass the check in on_session_opened
    // with the old id.
    session_id_.reset();
    return new_session(turn_.resume);
  }
  const bool auth = is_auth_error(error);
  if (step == Step::OpenSession && !auth && !offered_servers_.empty()) {
    // Also what limits the retry to one: if the next attempt fails too, the list is empty and the
    // turn ends. Authentication errors skip the retry, since leaving out servers would not sign
    // the user in.
    offered_servers_.clear();
    return {events::note("Started without MCP servers: " + message),
            call(Step::OpenSession, "session/new", json{{"cwd", turn_.cwd}, {"mcpServers", json::array()}})};
  }
  if (step == Step::OpenSession && auth) {
    return fail_turn({}, "Sign in to this agent in its own CLI first (" + message + ")");
  }
  return fail_turn({}, "ACP " + std::string(step_name(step)) + " failed: " + message);
}

}  // namespace corvandel::acp
