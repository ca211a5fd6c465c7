// Internal to the troubleshooting report: what this machine is.
#pragma once

#include <string>

namespace corvandel::diagnostics::platform {

// The operating system's name in lower case ("linux"), "unknown" when it
// cannot be read.
std::string system_name();
// The machine's architecture ("x86_64", "aarch64"), "unknown" when it
// cannot be read.
std::string architecture();

}  // namespace corvandel::diagnostics::platform
