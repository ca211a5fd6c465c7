// Commands the page calls by name: the table of handlers and one call's
// invocation. Typed parameter reading lives in command_args.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "src/shell/ipc.h"
#include "src/shell/window.h"

namespace corvandel::shell {

class App;

// Synchronous commands run on the main thread at once and must be short;
// asynchronous ones run on the runtime's async pool.
enum class CommandMode { Sync, Async };

// One call of one command.
class Invocation {
 public:
  Invocation(App& app, std::string command, std::shared_ptr<const nlohmann::json> args, WindowPtr window,
             Responder responder);

  App& app() const { return *app_; }
  const std::string& command() const { return command_; }
  // The argument object; an empty object when the call sent no object.
  const nlohmann::json& args() const;
  // The calling window.
  const WindowPtr& window() const { return window_; }
  const Responder& responder() const { return responder_; }

 private:
  App* app_;
  std::string command_;
  std::shared_ptr<const nlohmann::json> args_;
  WindowPtr window_;
  Responder responder_;
};

// Reads the call's parameters, runs the body and answers through the
// responder (now or later, from any thread).
using CommandHandler = std::function<void(Invocation&)>;

class CommandTable {
 public:
  // Adds a command under its exact name, with the argument keys its handler
  // reads. A name added twice makes the application fail to build (see
  // duplicate()).
  CommandTable& add(std::string name, CommandMode mode, CommandHandler handler,
                    std::vector<std::string> arg_keys = {});

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  // The argument keys the command reads, in the order it reads them; none
  // for an unknown name. The front end's contract is checked against them.
  std::vector<std::string> arg_keys(std::string_view name) const;
  // The first name that was added twice, if any.
  const std::string* duplicate() const { return duplicate_.empty() ? nullptr : &duplicate_; }

  // When the name is a command (exact, case-sensitive): runs it (a
  // synchronous one now on this thread, an asynchronous one on the runtime)
  // and returns true; the call is then answered exactly once. Otherwise
  // returns false and answers nothing. A body that throws is answered with
  // the exception's text.
  bool dispatch(Invocation invocation) const;

 private:
  struct Entry {
    CommandMode mode;
    CommandHandler handler;
    std::vector<std::string> arg_keys;
  };
  std::map<std::string, Entry, std::less<>> commands_;
  std::string duplicate_;
};

}  // namespace corvandel::shell
