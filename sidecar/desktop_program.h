// Where `corvandel-desktop` is, which the engine starts for the roles that
// are the desktop program's own: the terminal daemon and the dot worker.
#pragma once

#include <string>

#include "core/base/util/error.h"

namespace corvandel::sidecar {

// The desktop program beside this one (both are installed into one
// folder), else the first on PATH. `needed_for` completes the failure:
// "corvandel-desktop, which <needed_for>, is neither beside corvandel nor
// on PATH".
[[nodiscard]] Result<std::string> desktop_program(std::string_view needed_for);

}  // namespace corvandel::sidecar
