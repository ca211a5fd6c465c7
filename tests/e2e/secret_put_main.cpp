// `secret_put SERVICE ACCOUNT`: stores the value read from standard input
// (never from the argument list) in the Secret Service on the bus that
// DBUS_SESSION_BUS_ADDRESS names, as the program's own store does.
#include <cstdio>
#include <string>

#include "core/base/secret_store/secret_store.h"
#include "core/base/util/fd.h"
#include "tests/support/helper_program.h"

int main(int argc, char** argv) {
  using namespace corvandel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: secret_put SERVICE ACCOUNT < value\n");
    return 2;
  }
  const std::string value = testing::check(util::read_all(0), "reading the value");
  testing::check(secret_store::secret_service(argv[1])->store(argv[2], value), "storing the value");
  return 0;
}
