// Whole lines on standard error, one writer at a time (internal to obs).
#pragma once

#include <string_view>

namespace corvandel::obs::log::detail {

// Writes the text in one piece under the process's standard-error lock;
// errors are ignored.
void write_stderr(std::string_view text);

}  // namespace corvandel::obs::log::detail
