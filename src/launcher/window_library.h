// The window role lives in a shared library of its own, loaded only by the
// process that opens a window: the worker roles (the terminal daemon, one
// attach bridge per tab) start without GTK and WebKit mapped.
#pragma once

#include <string>

namespace corvandel::launcher {

// The library's file name and the entry it exports. The entry's name
// carries a version, so that a library left over from another build is
// refused by name rather than called with the wrong arguments.
inline constexpr const char* kWindowLibraryName = "libcorvandel-window.so";
inline constexpr const char* kWindowEntryName = "corvandel_window_main_v1";
using WindowEntry = int (*)(int argc, char** argv);

// Loads the library and runs the window application with the process's
// arguments; answers its exit status. When the library cannot be found or
// loaded, writes one line saying where it looked and why to standard
// error and answers 1.
int run_window(int argc, char** argv);

}  // namespace corvandel::launcher
