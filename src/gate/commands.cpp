/*
 * Connects the front end's gate commands to the core gate functions. Each handler packs its
 * arguments into a closure and passes it to answered_on_pool, which runs it on the blocking pool
 * and turns a successful value into JSON through as_json. No state is held here: the thread id or
 * the workdir in each call tells the core what it is about.
 */
#include "src/gate/commands.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/control/gate/gate.h"
#include "src/shell/blocking_answer.h"
#include "src/shell/command_args.h"

namespace corvandel::desktop_gate {

namespace {

// Two overloads share this name, and the compiler picks the more specialised one, so a
// std::optional goes to the second and other results come here.
template <class T>
nlohmann::ordered_json as_json(const T& value) {
  return nlohmann::ordered_json(value);
}
template <class T>
nlohmann::ordered_json as_json(const std::optional<T>& value) {
  // An empty optional is a successful answer, null, and not an error.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Runs the core function on the blocking pool; its error answers with its
// outermost message alone.
template <class Work>
shell::Outcome<nlohmann::ordered_json> answered_on_pool(shell::App& app, Work work) {
  // The generic lambda leaves the choice of as_json overload until the result type of `work` is
  // known; the overloaded name could not be passed by itself.
  return shell::answer_on_blocking_pool(app, std::move(work), [](const auto& value) { return as_json(value); });
}

// The inner pair starts with a string, so the JSON library builds an object and not an array:
// "make test" gives {"command":"make test"}.
nlohmann::ordered_json command_file(const std::string& command) { return {{"command", command}}; }

}  // namespace

void register_gate_commands(shell::CommandTable& table) {
  // Names in params and the handler's parameters are matched by position. Three are strings here,
  // so swapping two would still compile and send the wrong values to the core.
  shell::add_async(table, "gate_begin",
                   shell::params(shell::app(), shell::arg<std::string>("threadId"), shell::path_arg("projectRoot"),
                                 shell::path_arg("workdir")),
                   [](shell::App& app, std::string thread, std::string project, std::string workdir) {
                     // Captured by copy, so the work on the pool has its own strings and does not
                     // refer to the handler's parameters.
                     return answered_on_pool(app, [=] { return gate::begin_run(thread, project, workdir); });
                   });
  // The two flags are both bool: their order must stay the same in params, in the handler and in
  // the call to finish_run.
  shell::add_async(table, "gate_finish",
                   shell::params(shell::app(), shell::arg<std::string>("threadId"), shell::arg<bool>("agentOk"),
                                 shell::arg<bool>("cancelled"), shell::arg<std::string>("logTail")),
                   [](shell::App& app, std::string thread, bool agent_ok, bool cancelled, std::string tail) {
                     return answered_on_pool(
                         app, [=] { return gate::decide::finish_run(thread, agent_ok, cancelled, tail); });
                   });
  shell::add_async(table, "gate_command", shell::params(shell::app(), shell::path_arg("workdir")),
                   [](shell::App& app, std::string workdir) {
                     // The return type is spelled out because the lambda returns both TRY's error
                     // and a JSON object, which need one common type.
                     return answered_on_pool(app, [=]() -> Result<nlohmann::ordered_json> {
                       return command_file(TRY(gate::read_command(workdir)));
                     });
                   });
  shell::add_async(table, "gate_set_command",
                   shell::params(shell::app(), shell::path_arg("workdir"), shell::arg<std::string>("command")),
                   [](shell::App& app, std::string workdir, std::string command) {
                     return answered_on_pool(app, [=] { return gate::write_command(workdir, command); });
                   });
  shell::add_async(table, "gate_pending", shell::params(shell::app(), shell::path_arg("workdir")),
                   [](shell::App& app, std::string workdir) {
                     return answered_on_pool(app, [=] { return gate::decide::pending_discard(workdir); });
                   });
  // The pending id travels with the answer, so the core is told which discard the user confirmed
  // or declined, not just the folder.
  shell::add_async(table, "gate_confirm_discard",
                   shell::params(shell::app(), shell::path_arg("workdir"), shell::arg<std::string>("pendingId"),
                                 shell::arg<bool>("confirmed")),
                   [](shell::App& app, std::string workdir, std::string pending, bool confirmed) {
                     return answered_on_pool(
                         app, [=] { return gate::decide::confirm_discard(workdir, pending, confirmed); });
                   });
  shell::add_async(table, "gate_rows", shell::params(shell::app(), shell::path_arg("workdir")),
                   [](shell::App& app, std::string workdir) {
                     return answered_on_pool(app, [=] { return gate::run::list_rows(workdir); });
                   });
}

}  // namespace corvandel::desktop_gate
