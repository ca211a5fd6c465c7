/*
 * Binds the window's approval, reply and notification commands to functions, each binding listing
 * its parameter sources in the order its callable takes them. The approval and reply commands
 * reach the ControlState that control::start registers and pass decisions and answers on from
 * there. notify_event needs only the app: it builds one event and delivers it through the runtime,
 * and the command's result is the outcome of that delivery.
 */
#include <exception>
#include <string>

#include "core/control/notify/notify.h"
#include "src/control/control.h"
#include "src/shell/command_args.h"

namespace corvandel::control {
namespace {

using shell::Failure;
using shell::Outcome;

Outcome<bool> notify_event(shell::App& app, const std::string& kind, std::optional<std::string> chat_id,
                           std::string title, std::optional<std::string> agent, std::optional<std::string> project,
                           std::string summary) {
  // The kind is checked before anything is sent, so an unknown name fails without a delivery.
  std::optional<notify::EventKind> event_kind = notify::event_from_name(kind);
  if (!event_kind) return Failure("unknown event " + kind);
  notify::Event event{*event_kind, std::move(title), std::move(summary), std::move(chat_id),
                      std::move(agent), std::move(project), std::nullopt};
  try {
    // The closure borrows event, which holds because the result is awaited here, while event is
    // still in scope. A failed delivery comes back as a value; a thrown exception is turned into
    // the same kind of Failure below.
    auto delivered = app.runtime().run_blocking([&event] { return notify::deliver(event); });
    if (!delivered) return Failure(delivered.error().message());
    return *delivered;
  } catch (const std::exception& failure) {
    return Failure(failure.what());
  }
}

}  // namespace

void register_control_commands(shell::CommandTable& table) {
  shell::add_sync(table, "approvals_pending", shell::params(shell::state<ControlState>()),
                  [](ControlState& state) { return approvals::to_json(state.context.queue->pending()); });
  shell::add_sync(table, "approvals_decide",
                  shell::params(shell::state<ControlState>(), shell::arg<std::string>("requestId"),
                                shell::arg<std::string>("decision"), shell::optional_arg<std::string>("reason"),
                                shell::optional_arg<bool>("remember")),
                  [](ControlState& state, const std::string& request_id, const std::string& decision,
                     std::optional<std::string> reason, std::optional<bool> remember) {
                    // A window that leaves remember out gets false; an absent reason stays absent.
                    return approvals_decide(state, request_id, decision, std::move(reason), remember.value_or(false));
                  });
  shell::add_sync(table, "control_reply",
                  shell::params(shell::state<ControlState>(), shell::arg<std::string>("id"),
                                shell::optional_arg<nlohmann::json>("result"),
                                shell::optional_arg<std::string>("error")),
                  [](ControlState& state, const std::string& id, std::optional<nlohmann::json> result,
                     std::optional<std::string> error) {
                    control_reply(state, id, std::move(result), std::move(error));
                  });
  // Taking the app rather than ControlState keeps this command independent of whether the control
  // server started.
  shell::add_async(table, "notify_event",
                   shell::params(shell::app(), shell::arg<std::string>("kind"),
                                 shell::optional_arg<std::string>("chatId"), shell::arg<std::string>("title"),
                                 shell::optional_arg<std::string>("agent"),
                                 shell::optional_arg<std::string>("project"), shell::arg<std::string>("summary")),
                   notify_event);
}

}  // namespace corvandel::control
