// Every message a client sends to the terminal daemon: sixteen kinds,
// each one frame, tagged by the member "type".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/util/error.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/prepared_launch.h"

namespace corvandel::daemon::protocol {

struct Request {
  // First frame of every connection.
  struct Hello {
    std::string token;
    std::uint32_t version = PROTOCOL_VERSION;
  };
  struct Create {
    SessionSpec description;
  };
  struct CreatePrepared {
    SessionSpec description;
    std::unique_ptr<PreparedSessionLaunch> launch;  // large, so held apart
  };
  struct ResolveBinding {
    std::string session_id;
  };
  struct Binding {
    std::string session_id;
  };
  struct Resume {
    std::string session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct List {};
  struct Attach {
    std::string session_id;
    std::uint64_t from_seq = 0;
  };
  // An attach whose frame passes the client's terminal along (its input,
  // then its output, as SCM_RIGHTS): the daemon reads the keys from it and
  // writes the output into it itself, and the stream carries the rest.
  struct AttachTerminal {
    std::string session_id;
    std::uint64_t from_seq = 0;
  };
  // `data` is the base64 text as it travels; the server decodes it.
  struct Input {
    std::string session_id;
    std::string data;
  };
  struct SendInput {
    std::string session_id;
    std::string data;
  };
  struct Resize {
    std::string session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Detach {};
  struct Terminate {
    std::string session_id;
  };
  struct Forget {
    std::string session_id;
  };
  struct Shutdown {};

  using Variant = std::variant<Hello, Create, CreatePrepared, ResolveBinding, Binding, Resume, List, Attach,
                               AttachTerminal, Input, SendInput, Resize, Detach, Terminate, Forget, Shutdown>;
  Variant value;

  template <class Kind>
    requires std::is_constructible_v<Variant, Kind&&>
  Request(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  // "hello", "createPrepared", ...
  std::string_view type() const;
  template <class Kind>
  const Kind* get() const {
    return std::get_if<Kind>(&value);
  }

  // One frame's bytes as a request: the tag anywhere among the members,
  // members the kind does not list ignored, each listed member required,
  // not null and within its integer width.
  [[nodiscard]] static Result<Request> decode(std::string_view bytes);
  // Compact JSON: "type" first, then the kind's members in order.
  [[nodiscard]] Result<std::string> encode() const;
};

}  // namespace corvandel::daemon::protocol
