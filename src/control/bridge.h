// The control bridge: how a control call asks the window's front end to do
// something only it can (list its running chats, send a prompt, stop a run,
// start a chat) and waits for the answer. The request goes out as the
// window event "corvandel://control" {"id","kind","payload"}; the page
// answers with the command "control_reply" and the same id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/control/protocol/protocol.h"
#include "src/shell/app.h"

namespace corvandel::control {

inline constexpr std::chrono::seconds kWindowAnswerTime{20};

class Bridge {
 public:
  // The window's answer: its result, or the failure text it reported.
  using Reply = tl::expected<nlohmann::json, std::string>;

  explicit Bridge(std::chrono::milliseconds answer_time = kWindowAnswerTime) : answer_time_(answer_time) {}

  // Asks the window labelled "main" and blocks for its answer: "not_running"
  // without that window, "internal" with the window's failure text,
  // "timeout" ("the Corvandel window did not answer <kind>") when no answer
  // comes in time.
  protocol::CallResult request(shell::App& app, std::string_view kind, nlohmann::json payload);
  // Delivers the window's answer to the request of that id, if it still
  // waits; the first answer wins, a late or unknown one is dropped.
  void reply(const std::string& id, Reply reply);
  // Drops a waiting request.
  void forget(const std::string& id);
  // At exit: every waiting request, and every later one, ends at once as
  // "not_running", since no window will answer any more.
  void close();

 private:
  // A request's place for its answer, filled under the lock.
  struct Slot {
    std::optional<Reply> reply;
  };

  const std::chrono::milliseconds answer_time_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Slot>> waiting_;
  bool closed_ = false;
};

}  // namespace corvandel::control
