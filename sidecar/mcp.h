// The engine's MCP endpoint ("/v0/mcp", MCP's streamable HTTP transport:
// one JSON-RPC message posted per request, answered with JSON). A caller
// holding a join token opens a session with `initialize`, which answers a
// fresh "Mcp-Session-Id"; every later message names that session. It
// serves `ping`, and `tools/list` and `tools/call` of the agents' tools
// (tool_table.h), each call kept to the join token's project
// (tool_scope.h) and answered by the desktop. A call that waits for a
// person (request_approval) is answered off the engine's workers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "sidecar/answers.h"

namespace corvandel::sidecar {

// The places of the calls that wait for a person, each held until its
// answer is made: one caller may hold 16 and all callers together 64, as
// the desktop's approvals keep for a chat and in all. One more is refused
// at once.
class WaitingPlaces {
 public:
  static constexpr std::size_t kPerCaller = 16;
  static constexpr std::size_t kInAll = 64;

  class Place {
   public:
    Place(Place&& other) noexcept : places_(std::exchange(other.places_, nullptr)), caller_(std::move(other.caller_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class WaitingPlaces;
    Place(WaitingPlaces* places, std::string caller) : places_(places), caller_(std::move(caller)) {}
    WaitingPlaces* places_;
    std::string caller_;
  };

  // A place for the caller, or why there is none.
  tl::expected<Place, std::string> take(std::string_view caller);

 private:
  void give_back(const std::string& caller);

  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> held_;  // by caller
  std::size_t in_all_ = 0;
};

// A call that waits for a person: `answer` makes its answer on a thread
// that only waits, and `withdrawn` stops it (its question is taken back)
// when its caller goes or the engine stops. It keeps its place until it is
// dropped.
struct WaitingCall {
  std::function<Reply(const std::stop_token& withdrawn)> answer;
  WaitingPlaces::Place place;
};

// A request's answer, or the call that waits to make it.
using Handled = std::variant<Reply, WaitingCall>;

class McpEndpoint {
 public:
  // `caller` names who presented the request (the join token's digest); a
  // session serves only the caller that opened it. `project_id` is the
  // token's project.
  Handled handle(std::string_view caller, std::string_view project_id, const std::optional<std::string>& session_id,
               std::string_view body);
  // What handle() answers when that needs no more than memory: every
  // message but a tools/call of an open session, which asks the desktop.
  std::optional<Reply> answer_from_memory(std::string_view caller, const std::optional<std::string>& session_id,
                                          std::string_view body);

 private:
  // Sessions live as long as the engine; the oldest goes when more than
  // this many are open.
  static constexpr std::size_t kMaxSessions = 256;

  // None for a tools/call of an open session.
  std::optional<Reply> answer_message(std::string_view caller, const std::optional<std::string>& session_id,
                                      const nlohmann::json& message);
  Reply initialize(std::string_view caller, const nlohmann::json& message);
  bool known_session(std::string_view caller, const std::string& session_id);

  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> callers_;  // session id -> caller
  std::deque<std::string> order_;  // session ids, oldest first
  WaitingPlaces waiting_;
};

}  // namespace corvandel::sidecar
