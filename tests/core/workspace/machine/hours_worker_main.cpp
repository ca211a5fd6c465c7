// The other process of the restart test: opens the machine hours in the
// given folder, starts the machine, opens an agent turn, lets a checkpoint
// write two minutes, prints "up <runner id>" and waits to be killed.
//
//   machine_hours_worker <data dir>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/workspace/machine/machine.h"
#include "core/workspace/machine/usage.h"
#include "tests/support/helper_program.h"

namespace {

using namespace corvandel;

using testing::die;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data dir>\n", argv[0]);
    return 2;
  }
  if (auto installed = machine::usage::install(argv[1]); !installed) die("install", installed.error());
  auto started = machine::start();
  if (!started) die("start", started.error());
  auto begun =
      machine::with_live([](machine::LocalMachine& live) { return live.begin_turn_in("t1", "codex", "/project"); });
  if (!begun) die("begin turn", begun.error());
  if (auto ticked = machine::usage::tick(machine::now_ms() + 120'000); !ticked) die("tick", ticked.error());
  std::printf("up %s\n", started->runner_id.c_str());
  std::fflush(stdout);
  // Killed while waiting here; end of input ends it otherwise.
  while (std::getchar() != EOF) {
  }
  return 0;
}
