// Every message the terminal daemon sends: the replies to requests and the
// messages of an attached session's output stream. Eleven kinds, each one
// frame, tagged by the member "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/agents/limits/limits.h"
#include "core/base/util/error.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/daemon/frames.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::daemon::protocol {

struct Response {
  struct Ok {};
  struct Created {
    SessionInfo session;
  };
  struct Sessions {
    std::vector<SessionInfo> sessions;
  };
  struct Binding {
    desktop_handoff::ProviderSessionBindingSnapshot binding;
  };
  // First message of an attach stream.
  struct Attached {
    std::optional<SeqGap> gap;
    std::uint64_t replay_end = 0;
  };
  // `data` is the base64 text as it travels; decoding is the reader's step.
  struct Output {
    std::uint64_t seq = 0;
    std::string data;
  };
  struct Limit {
    limits::LimitEvent event;
  };
  struct Live {};
  struct Exited {
    std::optional<std::uint32_t> code;
  };
  struct Lagged {
    std::uint64_t next_seq = 0;
  };
  struct Error {
    std::string message;
  };

  using Variant = std::variant<Ok, Created, Sessions, Binding, Attached, Output, Limit, Live, Exited, Lagged, Error>;
  Variant value;

  template <class Kind>
    requires std::is_constructible_v<Variant, Kind&&>
  Response(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  // "ok", "created", ...
  std::string_view type() const;
  template <class Kind>
  const Kind* get() const {
    return std::get_if<Kind>(&value);
  }

  // One frame's bytes as a response: the tag anywhere among the members,
  // unknown members ignored, required members present, "gap" and "code"
  // absent or null for none.
  [[nodiscard]] static Result<Response> decode(std::string_view bytes);
  // Compact JSON: "type" first, then the kind's members in order, an absent
  // "gap" or "code" written as null.
  [[nodiscard]] Result<std::string> encode() const;
};

// A readable rendering naming the kind and its members, for the message
// about a reply that was not expected: "Ok", "Error { message: \"x\" }".
std::string describe(const Response& response);

// A notice as a client shows it in its terminal: on a line of its own,
// whatever the cursor's column ("\r\n[corvandel] <text>\r\n").
std::string notice_line(std::string_view text);
// The notice for output an attachment missed: "4 bytes of earlier output
// were truncated (seq 6..10)".
std::string gap_notice(const SeqGap& gap);

}  // namespace corvandel::daemon::protocol
