// The messages of the control protocol, one compact JSON object per line
// (at most 1 MiB with its line feed, the terminal daemon's frames):
//   client → server  {"kind":"hello","token":…,"version":1}
//                    {"kind":"call","id":N,"method":"list_chats","params":…}
//   server → client  {"kind":"ok"}
//                    {"kind":"result","id":N,"result":…}
//                    {"kind":"error","id":N or null,"error":{"code":…,"message":…}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/control/protocol/protocol.h"

namespace corvandel::control::protocol {

struct Hello {
  std::string token;
  std::uint32_t version = 0;
};

struct Call {
  std::uint64_t id = 0;
  // Not checked against the table while decoding.
  std::string method;
  // Null when the call has no "params".
  nlohmann::json params;
};

struct Request {
  std::variant<Hello, Call> message;

  // One frame's JSON text. "kind" may stand anywhere; keys not listed are
  // ignored. A missing or unknown "kind", a missing key, a value of the
  // wrong type (a negative or fractional "id") or a key given twice is an
  // error.
  [[nodiscard]] static corvandel::Result<Request> decode(std::string_view text);
};

struct Response {
  struct Ok {};
  struct Value {
    std::uint64_t id = 0;
    nlohmann::json result;
  };
  struct Failed {
    // None for the refusals of a hello.
    std::optional<std::uint64_t> id;
    ControlError error;
  };
  std::variant<Ok, Value, Failed> message;

  // Compact JSON, keys in the order shown above.
  std::string encode() const;
};

}  // namespace corvandel::control::protocol
