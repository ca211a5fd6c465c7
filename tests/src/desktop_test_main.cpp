// The main of the desktop's test binaries. The desktop's setup starts the
// background scheduler from the running executable, which in these tests is
// the test binary: started with a worker marker, it takes that role as the
// program would, instead of running the tests again.
#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

#include "src/launcher/workers.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = corvandel::launcher::run_worker_role(args)) return *status;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
