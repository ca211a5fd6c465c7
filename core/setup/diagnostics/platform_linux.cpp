/*
 * Describes the machine from uname, which is asked anew for each name, and gives the C compiler as
 * the developer tool to probe.
 */
#include <sys/utsname.h>

#include <optional>

#include "core/base/util/text.h"
#include "core/setup/diagnostics/platform.h"

namespace corvandel::diagnostics::platform {

namespace {

std::optional<utsname> uname_of_this_machine() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  return names;
}

// An empty field becomes "unknown" just like a failed uname call, so the report has no blank name.
std::string or_unknown(const char* text) {
  std::string value = util::lossy_utf8(text);
  return value.empty() ? std::string("unknown") : value;
}

}  // namespace

std::string system_name() {
  auto names = uname_of_this_machine();
  return names ? util::ascii_lower(or_unknown(names->sysname)) : std::string("unknown");
}

DeveloperTools developer_tools() {
  // With -dumpversion the compiler prints its version and compiles nothing.
  return {"build tools (cc)", {"cc", "-dumpversion"}, "sudo apt install build-essential"};
}

std::string architecture() {
  auto names = uname_of_this_machine();
  return names ? or_unknown(names->machine) : std::string("unknown");
}

}  // namespace corvandel::diagnostics::platform
