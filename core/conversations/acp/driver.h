// The desktop chat's ACP turn as a state machine: it turns one chat turn
// and the agent's messages into what the caller must do (messages to write,
// chat lines, permission questions, the end of the turn). It reads and
// writes nothing itself, so the caller owns the process, its pipes and the
// user's approvals.
//
//   auto [driver, outputs] = acp::Driver::start(std::move(turn));
//   carry_out(outputs);
//   while (!done) carry_out(driver.handle(next_message()));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::acp {

// One chat turn as the desktop builds it.
struct TurnRequest {
  std::string cwd;
  // "ask" puts every permission request to the user; any other mode lets
  // the driver answer (choose_option).
  std::string mode;
  std::string prompt;
  // Entries in the protocol's "mcpServers" form; only "type" is read.
  std::vector<nlohmann::json> mcp_servers;
  // The chat's earlier ACP session, reopened when the agent can.
  std::optional<std::string> resume;
  // Sent ahead of the prompt when the earlier session cannot be reopened.
  std::optional<std::string> recap;
  // Failing to reopen `resume` ends the turn instead of starting afresh.
  bool exact_session = false;
};

// What one of the driver's requests was for; the names appear in the error
// of a failed request ("ACP OpenSession failed: ...").
enum class Step { Initialize, OpenSession, Prompt };

// One thing for the caller to do, in the order given.
struct Output {
  // Write this JSON-RPC message to the agent (write_message).
  struct Send {
    nlohmann::json message;
  };
  // Pass this event object to the chat as one compact JSON line.
  struct Event {
    nlohmann::json event;
  };
  // Ask the user, then write what answer_permission returns.
  struct Permission {
    nlohmann::json id;
    nlohmann::json params;
  };
  // The turn is over: stop reading and finish the process off. Always last
  // in its list, after a "done" or "error" event.
  struct Done {};

  std::variant<Send, Event, Permission, Done> action;
};

class Driver {
 public:
  // The driver and the "initialize" request (id 1).
  static std::pair<Driver, std::vector<Output>> start(TurnRequest request);

  // What to do about one message that read_frame returned. Nothing once
  // the turn has finished.
  std::vector<Output> handle(const nlohmann::json& message);

  // The response to a permission request: the option, or "cancelled"
  // without one. Changes nothing and checks nothing.
  std::vector<Output> answer_permission(const nlohmann::json& id, const std::optional<std::string>& option_id) const;

  // The agent answered the prompt (whatever its stop reason): tells a
  // completed turn from a failed one once Done has come.
  bool prompt_done() const { return prompt_done_; }

 private:
  explicit Driver(TurnRequest request) : turn_(std::move(request)) {}

  Output call(Step step, std::string_view method, nlohmann::json params);
  std::vector<Output> on_request(const std::string& method, const nlohmann::json& id, const nlohmann::json& message);
  std::vector<Output> on_response(const nlohmann::json& id, const nlohmann::json& message);
  std::vector<Output> on_error(Step step, const nlohmann::json& error);
  std::vector<Output> on_initialized(const nlohmann::json& result);
  std::vector<Output> on_session_opened(const nlohmann::json& result);
  std::vector<Output> on_prompt_answered(const nlohmann::json& result);
  std::vector<Output> new_session(const std::optional<std::string>& replaced);
  // The entries to offer and those to drop, order kept in both.
  std::pair<std::vector<nlohmann::json>, std::vector<nlohmann::json>> pick_mcp(bool http) const;
  // An "error" event and Done; the turn is over.
  std::vector<Output> fail_turn(std::vector<Output> outputs, std::string message);

  TurnRequest turn_;
  std::vector<nlohmann::json> offered_servers_;
  std::optional<std::string> session_id_;
  std::map<std::uint64_t, Step> pending_;
  std::uint64_t next_id_ = 0;
  bool replaying_ = false;
  bool send_recap_ = false;
  bool finished_ = false;
  bool prompt_done_ = false;
  bool resumed_ = false;
};

// The protocol's name of a step: "Initialize", "OpenSession", "Prompt".
std::string_view step_name(Step step);

}  // namespace corvandel::acp
