#include "src/launcher/login_path.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/util/env.h"
#include "core/setup/diagnostics/login_shell.h"

namespace corvandel::launcher {
namespace {

constexpr std::chrono::seconds kLoginShellLimit{3};

bool inherited_mark() { return util::env_var(kLoginPathMark) == "1"; }

}  // namespace

void adopt_login_shell_path() {
  if (inherited_mark()) return;
  std::optional<std::string> login_path = diagnostics::login_shell_path(kLoginShellLimit);
  std::string merged = diagnostics::merged_path(login_path, util::env_text("PATH").value_or(""));
  ::setenv("PATH", merged.c_str(), 1);
  ::setenv(std::string(kLoginPathMark).c_str(), "1", 1);
}

}  // namespace corvandel::launcher
