// One executable for every role: a worker when its command line says so,
// otherwise the desktop window, whose code is loaded only then.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/applog/applog.h"
#include "src/launcher/login_path.h"
#include "src/launcher/window_library.h"
#include "src/launcher/workers.h"

int main(int argc, char** argv) {
  namespace launcher = corvandel::launcher;
  launcher::adopt_login_shell_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto write_line = [](std::string_view line) { corvandel::applog::write(line); };
  if (std::optional<int> status = launcher::dispatch_workers(launcher::worker_dispatchers(), args, write_line)) {
    return *status;
  }
  return launcher::run_window(argc, argv);
}
