// One executable for every role: a worker when its command line says so,
// otherwise the desktop window.
#include <string>
#include <vector>

#include "src/entry/desktop.h"

int main(int argc, char** argv) {
  return corvandel::entry::run_desktop(std::vector<std::string>(argv + 1, argv + argc));
}
