/*
 * Keeps the shell's commands in a table by name and runs the handler a call names. The table is
 * filled through add(), which can be chained; dispatch() then looks up the Invocation's command
 * and runs its handler on the calling thread or in a runtime task. Both ways go through
 * run_guarded(), which turns an exception into a rejection on the call's own Responder.
 */
#include "src/shell/commands.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/shell/app.h"

namespace corvandel::shell {
namespace {

const nlohmann::json& empty_object() {
  // Static, because args() returns a reference that must outlive the call.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

// Bodies are our own code, but an exception must not cost the page its
// answer nor escape into the window loop or a pool thread.
void run_guarded(const CommandHandler& handler, Invocation& call) {
  try {
    handler(call);
  } catch (const std::exception& e) {
    call.responder().reject(e.what());
  } catch (...) {
    call.responder().reject("the command failed");
  }
}

}  // namespace

Invocation::Invocation(App& app, std::string command, std::shared_ptr<const nlohmann::json> args, WindowPtr window,
                       Responder responder)
    : app_(&app),
      command_(std::move(command)),
      args_(std::move(args)),
      window_(std::move(window)),
      responder_(std::move(responder)) {}

const nlohmann::json& Invocation::args() const {
  return args_ && args_->is_object() ? *args_ : empty_object();
}

CommandTable& CommandTable::add(std::string name, CommandMode mode, CommandHandler handler,
                                std::vector<std::string> arg_keys) {
  // try_emplace keeps the first entry under a name. Adding a, b, b, a leaves duplicate_ at "b",
  // the first repeat.
  auto [entry, added] = commands_.try_emplace(std::move(name), Entry{mode, std::move(handler), std::move(arg_keys)});
  if (!added && duplicate_.empty()) duplicate_ = entry->first;
  return *this;
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) names.push_back(name);
  return names;
}

std::vector<std::string> CommandTable::arg_keys(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? std::vector<std::string>() : found->second.arg_keys;
}

bool CommandTable::dispatch(Invocation invocation) const {
  auto found = commands_.find(invocation.command());
  if (found == commands_.end()) return false;
  const Entry& entry = found->second;
  if (entry.mode == CommandMode::Sync) {
    run_guarded(entry.handler, invocation);
    return true;
  }
  // The parameters are read inside the task, not on the main thread.
  Runtime& runtime = invocation.app().runtime();
  // The task owns a copy of the handler and the moved Invocation, so arguments and window stay
  // alive until it ends, after dispatch() has returned.
  runtime.spawn([handler = entry.handler, call = std::make_shared<Invocation>(std::move(invocation))] {
    run_guarded(handler, *call);
  });
  return true;
}

}  // namespace corvandel::shell
