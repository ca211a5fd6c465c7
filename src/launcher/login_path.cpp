#include "src/launcher/login_path.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/util/text.h"
#include "core/setup/diagnostics/login_shell.h"

namespace corvandel::launcher {
namespace {

constexpr std::chrono::seconds kLoginShellLimit{3};

bool inherited_mark() {
  const char* mark = std::getenv(std::string(kLoginPathMark).c_str());
  return mark != nullptr && std::string_view(mark) == "1";
}

}  // namespace

void adopt_login_shell_path() {
  if (inherited_mark()) return;
  std::optional<std::string> login_path = diagnostics::login_shell_path(kLoginShellLimit);
  const char* inherited = std::getenv("PATH");
  std::string_view current = inherited != nullptr && util::is_valid_utf8(inherited) ? inherited : "";
  std::string merged = diagnostics::merged_path(login_path, current);
  ::setenv("PATH", merged.c_str(), 1);
  ::setenv(std::string(kLoginPathMark).c_str(), "1", 1);
}

}  // namespace corvandel::launcher
