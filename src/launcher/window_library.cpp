/*
 * Finds the window library near the executable, loads it and hands control to its entry function,
 * whose result becomes run_window's own. Each failure before that is reported on standard error
 * and gives 1.
 */
#include "src/launcher/window_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <system_error>

#include "core/base/util/paths.h"

#ifndef CORVANDEL_WINDOW_LIBRARY_FROM_BINDIR
// Taken relative to the executable's folder; the build may define another value.
#define CORVANDEL_WINDOW_LIBRARY_FROM_BINDIR "../lib/corvandel"
#endif

namespace corvandel::launcher {
namespace {

namespace fs = std::filesystem;

fs::path executable_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

void report(const std::string& line) { std::fprintf(stderr, "corvandel-desktop: %s\n", line.c_str()); }

// Where the library may lie, in the order tried: beside the executable (a
// build folder), then the installed library folder relative to it.
std::vector<fs::path> window_library_candidates(const fs::path& executable_folder) {
  // The second path is tidied as text alone: from "/usr/bin" the default gives
  // "/usr/lib/corvandel" plus the library's name.
  return {executable_folder / kWindowLibraryName,
          (executable_folder / CORVANDEL_WINDOW_LIBRARY_FROM_BINDIR / kWindowLibraryName).lexically_normal()};
}

}  // namespace

int run_window(int argc, char** argv) {
  std::vector<fs::path> candidates = window_library_candidates(executable_folder());
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // Only an absent file moves the search on. The first candidate that exists decides, and if it
    // fails to load the next is not tried.
    if (!fs::exists(candidate, ec)) continue;
    // Never closed: the window application runs until the process ends.
    void* library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW binds the functions at load, so an unresolved one fails here and not later in a
    // running window.
    if (library == nullptr) {
      report("cannot load the window library " + util::path_text(candidate) + ": " + ::dlerror());
      return 1;
    }
    auto entry = reinterpret_cast<WindowEntry>(::dlsym(library, kWindowEntryName));
    if (entry == nullptr) {
      report("the window library " + util::path_text(candidate) + " is from another build (no " + kWindowEntryName +
             ")");
      return 1;
    }
    return entry(argc, argv);
  }
  // Reached only when no candidate exists, so the message names each path tried.
  std::string looked;
  for (const fs::path& candidate : candidates) looked += (looked.empty() ? "" : ", ") + util::path_text(candidate);
  report("the window library is missing; looked for " + looked);
  return 1;
}

}  // namespace corvandel::launcher
