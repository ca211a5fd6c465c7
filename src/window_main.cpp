// The entry of the window library (libcorvandel-window.so), which the
// executable loads when no worker role claims the process. The only symbol
// the library exports.
#include <string>
#include <vector>

#include "src/entry/desktop.h"

extern "C" __attribute__((visibility("default"))) int corvandel_window_main_v1(int argc, char** argv) {
  return corvandel::entry::run_window_application(std::vector<std::string>(argv + 1, argv + argc));
}
