// Converting a number between integer types without wrapping around.
#pragma once

#include <utility>

#include "core/base/util/error.h"

namespace corvandel::util {

// What a number that does not fit its new type fails with.
inline Error integer_conversion_error() { return Error::msg("out of range integral type conversion attempted"); }

template <class To, class From>
[[nodiscard]] Result<To> checked_integer(From value) {
  if (!std::in_range<To>(value)) return fail(integer_conversion_error());
  return static_cast<To>(value);
}

}  // namespace corvandel::util
