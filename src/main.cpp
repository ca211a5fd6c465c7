// One executable for every role: a worker when its command line says so,
// otherwise the desktop window, whose code is loaded only then.
#include <optional>
#include <string>
#include <vector>

#include "core/terminal/daemon/worker.h"
#include "src/launcher/corvandel_home.h"
#include "src/launcher/login_path.h"
#include "src/launcher/software_gl.h"
#include "src/launcher/window_library.h"
#include "src/launcher/workers.h"

int main(int argc, char** argv) {
  namespace launcher = corvandel::launcher;
  if (std::optional<int> refused = launcher::settle_home()) return *refused;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A tab's attach bridge starts no program: the login shell's PATH is of
  // no use to it, and its probe would delay the tab's first byte.
  if (!corvandel::daemon::is_attach_bridge(args)) launcher::adopt_login_shell_path();
  if (std::optional<int> status = launcher::run_worker_role(args)) return *status;
  launcher::paint_on_cpu_without_gpu();
  return launcher::run_window(argc, argv);
}
