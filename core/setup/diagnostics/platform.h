// Internal to the troubleshooting report: what this machine is.
#pragma once

#include <string>
#include <vector>

namespace corvandel::diagnostics::platform {

// The operating system's name in lower case ("linux"), "unknown" when it
// cannot be read.
std::string system_name();
// The machine's architecture ("x86_64", "aarch64"), "unknown" when it
// cannot be read.
std::string architecture();

// The developer command-line tools row of the toolchain table: on Linux the
// C compiler that builds native modules, in place of Apple's tools.
struct DeveloperTools {
  std::string tool;
  std::vector<std::string> probe;
  std::string fix;
};
DeveloperTools developer_tools();

}  // namespace corvandel::diagnostics::platform
