// The main of the desktop's test binaries. The desktop's setup starts the
// background scheduler from the running executable, which in these tests is
// the test binary: started with a worker marker, it takes that role as the
// program would, instead of running the tests again.
#include <gmock/gmock.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "src/launcher/workers.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = corvandel::launcher::run_worker_role(args)) return *status;
  // A worker marker no role of this build claims must not run the tests.
  if (!args.empty() && args[0].starts_with("--corvandel-")) {
    std::fprintf(stderr, "no worker role for %s\n", args[0].c_str());
    return 2;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
