// A request's head as far as it has arrived, judged on its bytes before
// the HTTP library reads any of them. The library answers some faults of
// a head itself, and not always once (its answer to a malformed
// Content-Length is written twice, one inside the other's body), or, for
// an argument list larger than its memory, not at all: the engine refuses
// such heads with its own answer instead, so that the library only ever
// reads heads it takes whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "sidecar/answers.h"

namespace corvandel::sidecar {

// The whole head, the request line included.
inline constexpr std::size_t kMaxHeadBytes = 24 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024;

struct HeadCheck {
  enum class State { Incomplete, Whole, Refused };
  State state;
  std::optional<ErrorAnswer> refusal;  // when Refused
};

// Lines end with LF, a CR before it dropped; empty lines before the
// request line are skipped. Refused: a request line over 8 KiB (414), a
// head over 24 KiB or with more than 64 headers (431), a NUL byte in a
// line or, written %00, in the path, a folded or colon-less header line,
// and a Content-Length that is not one run of decimal digits fitting 64
// bits or that comes twice (400). A head is judged as soon as a line of it
// is refused, without waiting for the rest.
HeadCheck check_head(std::string_view arrived);

}  // namespace corvandel::sidecar
