// One executable for every role: a worker when its command line says so,
// otherwise the desktop window, whose code is loaded only then.
#include <optional>
#include <string>
#include <vector>

#include "src/launcher/corvandel_home.h"
#include "src/launcher/login_path.h"
#include "src/launcher/window_library.h"
#include "src/launcher/workers.h"

int main(int argc, char** argv) {
  namespace launcher = corvandel::launcher;
  launcher::anchor_corvandel_home();
  launcher::adopt_login_shell_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = launcher::run_worker_role(args)) return *status;
  return launcher::run_window(argc, argv);
}
