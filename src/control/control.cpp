/*
 * Builds the control plane at startup, takes it down at exit, and routes the window's decisions
 * and replies in between. start wires one Context whose queue, bridge and notifier are shared by
 * pointer between the server's handler and the registered ControlState, so the window's commands
 * and the control calls act on the same objects. shutdown first closes what calls can wait on,
 * then ends the server, then the threads that calls feed.
 */
#include "src/control/control.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "src/control/approve.h"

namespace corvandel::control {

Result<void> start(shell::App& app) {
  handlers::Context context{&app, std::make_shared<approvals::Queue>(), std::make_shared<Bridge>(),
                            std::make_shared<Notifier>()};
  // Subscribed before the server starts, so no control call can change the queue unheard by the
  // window.
  context.queue->subscribe([&app](const approvals::Change& change) {
    app.emit("corvandel://approvals", approvals::to_json(change));
  });
  std::shared_ptr<approvals::feed::Writer> feed;
  if (auto started = approvals::feed::Writer::start()) {
    feed = std::move(*started);
    // Weakly: the writer ends at shutdown, whoever still holds the queue.
    context.queue->subscribe([weak = std::weak_ptr(feed)](const approvals::Change& change) {
      if (auto writer = weak.lock()) writer->changed(change);
    });
  } else {
    std::fprintf(stderr, "corvandel approvals: the event feeds will not hear of approvals: %s\n",
                 started.error().full_message().c_str());
  }
  // Copies the context, and with it shares of the queue, bridge and notifier; moving context into
  // the state below therefore leaves the handler's copy whole.
  auto handler = [context](protocol::Method method, const nlohmann::json& params, const std::stop_token& cancelled) {
    return handlers::dispatch(context, method, params, cancelled);
  };
  // TRY returns here when the server fails, before anything is registered, so shutdown then finds
  // no ControlState and returns at once.
  server::ControlServer server = TRY(server::ControlServer::start(paths::ControlPaths::from_env(), handler));
  auto state = std::make_shared<ControlState>();
  state->context = std::move(context);
  state->feed = std::move(feed);
  state->server.emplace(std::move(server));
  app.manage(state);
  return {};
}

void shutdown(shell::App& app) {
  auto state = app.state<ControlState>();
  if (!state) return;
  state->context.queue->close("Corvandel quit before a decision");
  state->context.bridge->close();
  std::optional<server::ControlServer> server;
  {
    // Only the swap runs under the lock, not the stopping, which can take a while. The slot is
    // left empty, so a second shutdown finds no server to stop.
    std::lock_guard lock(state->server_mutex);
    server.swap(state->server);
  }
  if (server) server->stop();
  // Dropping the server cancels the calls in progress, lets them write
  // their answers, then ends the connections.
  server.reset();
  // Comes after the server's end, so that no control call is left to push a webhook while the
  // notifier joins its threads.
  state->context.notifier->stop();
  // The last decisions reach the feeds before the writer's thread ends.
  state->feed.reset();
}

tl::expected<void, std::string> decide_approval(ControlState& state, const std::string& request_id, bool deny,
                                                std::optional<std::string> reason, bool remember) {
  return approve::decide(state.context, request_id, deny, std::move(reason), remember, "desktop");
}

tl::expected<void, std::string> approvals_decide(ControlState& state, const std::string& request_id,
                                                 const std::string& decision, std::optional<std::string> reason,
                                                 bool remember) {
  if (decision != "allow" && decision != "deny") return tl::unexpected("unknown decision " + decision);
  // Past the check above, a decision that is not "deny" can only be "allow".
  return decide_approval(state, request_id, decision == "deny", std::move(reason), remember);
}

void control_reply(ControlState& state, const std::string& id, std::optional<nlohmann::json> result,
                   std::optional<std::string> error) {
  if (error) {
    state.context.bridge->reply(id, tl::unexpected(std::move(*error)));
  } else {
    state.context.bridge->reply(id, result ? std::move(*result) : nlohmann::json(nullptr));
  }
}

}  // namespace corvandel::control
