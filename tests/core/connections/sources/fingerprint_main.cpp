// Prints the fingerprint of its argument, so that a test can compare two
// runs of a program.
#include <cstdio>

#include "core/connections/sources/sources.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::puts(corvandel::connections::fingerprint(argv[1]).c_str());
  return 0;
}
