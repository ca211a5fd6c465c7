// The desktop's side of approvals, for the sidecar's tests: a control
// server on the home whose request_approval waits in a real approvals
// queue until the engine decides it (engine_decide_approval) or its asker
// goes, and whose list_projects answers no project.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "core/control/protocol/protocol.h"
#include "core/control/server/server.h"

namespace corvandel::testing {

// A request_approval call stays blocked inside answer() until a second call decides it or the
// asker withdraws, so calls overlap and meet in the shared queue. A test uses wait_for_pending()
// to learn that a request has arrived before it decides it.
class ApprovalDesk {
 public:
  explicit ApprovalDesk(const std::filesystem::path& home) {
    // Subscribed before the server starts, so no request can enter the queue uncounted. The
    // callback holds this, so the desk has to stay where it was built.
    queue_.subscribe([this](const control::approvals::Change&) {
      std::lock_guard lock(mutex_);
      ++changes_;
      changed_.notify_all();
    });
    auto server = control::server::ControlServer::start(control::paths::ControlPaths::in_dir(home),
                                                        [this](auto method, const auto& params, const auto& withdrawn) {
                                                          return answer(method, params, withdrawn);
                                                        });
    if (!server) throw std::runtime_error(server.error().full_message());
    server_.emplace(std::move(*server));
  }

  // The requests waiting, oldest first, once there are `count` of them.
  std::vector<control::approvals::ApprovalRequest> wait_for_pending(std::size_t count) {
    while (true) {
      // The queue is read without the lock its subscriber takes.
      std::unique_lock lock(mutex_);
      // The counter is noted before the queue is read. If it is 3 here and a change arrives just
      // after pending() returns, it becomes 4 and the wait below ends at once, so no wake-up is
      // lost.
      const std::size_t seen = changes_;
      lock.unlock();
      std::vector<control::approvals::ApprovalRequest> pending = queue_.pending();
      // Needs exactly this number: with more requests waiting it blocks until some are decided,
      // and it has no time limit.
      if (pending.size() == count) return pending;
      lock.lock();
      changed_.wait(lock, [&] { return changes_ != seen; });
    }
  }

 private:
  control::protocol::CallResult answer(control::protocol::Method method, const nlohmann::json& params,
                                       const std::stop_token& withdrawn) {
    namespace approvals = control::approvals;
    using control::protocol::Method;
    if (method == Method::ListProjects) return nlohmann::json{{"projects", nlohmann::json::array()}};
    if (method == Method::EngineDecideApproval) {
      // Anything but "allow" denies, including a missing decision.
      const bool allow = params.value("decision", "") == "allow";
      auto decided = queue_.decide(params.value("request_id", ""),
                                   allow ? approvals::Resolution{approvals::Decision::Allow, false, std::nullopt}
                                         : approvals::Resolution::denied(params.value("reason", "")));
      // A decision the queue rejects goes back to the caller as NotFound with the queue's own
      // message.
      if (!decided) return tl::unexpected(control::protocol::ControlError{control::protocol::ErrorCode::NotFound,
                                                                          decided.error().message()});
      return nullptr;
    }
    if (method != Method::RequestApproval) {
      return tl::unexpected(control::protocol::ControlError::invalid("the desk does not answer this method"));
    }
    approvals::ApprovalRequest request;
    request.tool_name = params.value("tool_name", "");
    request.input = params.value("input", nlohmann::json());
    const std::string id = queue_.submit(std::move(request)).id;
    // Blocks this call until the request is decided or the stop token fires. The lock is not held
    // here, so the subscriber can still count changes.
    const approvals::Resolution outcome = queue_.wait(id, withdrawn);
    return nlohmann::json{{"decision", approvals::decision_name(outcome.decision)},
                          {"reason", outcome.reason ? nlohmann::json(*outcome.reason) : nlohmann::json()},
                          {"request_id", id}};
  }

  // Guards changes_ alone, since queue_ is used without it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t changes_ = 0;
  control::approvals::Queue queue_;
  // Declared last: its calls end first.
  std::optional<control::server::ControlServer> server_;
};

}  // namespace corvandel::testing
