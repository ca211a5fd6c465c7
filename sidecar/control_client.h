// A client of the desktop's control socket: a hello with the token of
// "control.token" and the protocol version, then calls answered in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/control/protocol/protocol.h"
#include "core/control/server/paths.h"
#include "core/terminal/daemon/frames.h"

namespace corvandel::sidecar {

class ControlClient {
 public:
  // Connects and says hello. No token, no socket or nobody answering on
  // it is the "not_running" error, worded for why: nothing listens, the
  // socket path is too long for the desktop to make it, or the desktop took
  // the connection but did not answer the hello within 5 s (stopped). A
  // refused hello carries the desktop's message.
  [[nodiscard]] static tl::expected<ControlClient, control::protocol::ControlError> connect(
      const control::paths::ControlPaths& paths);

  // One call, waited for as long as the desktop takes while it answers a
  // hello on a new connection: its result, or the desktop's error.
  [[nodiscard]] control::protocol::CallResult call(std::string_view method, const nlohmann::json& params);

  // The same call, its result given as its compact text (util::to_compact
  // of what call gives). A result the desktop wrote in that form already is
  // passed on as it came, without being read into a value and written again.
  [[nodiscard]] tl::expected<std::string, control::protocol::ControlError> call_text(std::string_view method,
                                                                                    const nlohmann::json& params);

  // Whether another call can go on this connection: none failed on it and
  // the desktop has neither closed it nor sent anything unasked.
  [[nodiscard]] bool usable() const;

  // Ends the connection, from any thread, a call waiting on it included:
  // that call fails, and the desktop drops what it asked (a waiting
  // approval is withdrawn).
  void hang_up() const;

 private:
  ControlClient(control::paths::ControlPaths paths, util::UniqueFd writer, daemon::protocol::FrameReader reader)
      : paths_(std::move(paths)), writer_(std::move(writer)), reader_(std::move(reader)) {}

  [[nodiscard]] Result<void> send(const nlohmann::json& message);
  [[nodiscard]] Result<nlohmann::json> receive();
  // Sends call `id` and reads the frame of its answer; a failure breaks the
  // connection.
  [[nodiscard]] tl::expected<std::string, control::protocol::ControlError> exchange(
      std::uint64_t id, std::string_view method, const nlohmann::json& params);
  // Waits until the desktop sends the answer to the call just sent. Each
  // spell of silence sets off a hello on a new connection: an answer may
  // take long, but a desktop stopped since this connection was made answers
  // neither, and is named.
  [[nodiscard]] std::optional<control::protocol::ControlError> await_answer() const;
  // Why the desktop on `paths` does not answer a hello, when it does not.
  [[nodiscard]] static std::optional<control::protocol::ControlError> desktop_silent(
      const control::paths::ControlPaths& paths);
  // The answer to call `id` in `frame`, read as call gives it.
  [[nodiscard]] control::protocol::CallResult answer_of(std::string_view frame, std::uint64_t id);

  control::paths::ControlPaths paths_;
  util::UniqueFd writer_;
  daemon::protocol::FrameReader reader_;
  std::uint64_t next_id_ = 1;
  bool broken_ = false;
};

}  // namespace corvandel::sidecar
