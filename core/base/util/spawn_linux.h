// Starting a child that the kernel kills when this process ends. Internal to
// the util module: util::spawn comes here for a command that ends with its
// parent, which posix_spawn cannot set up.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util::detail {

// One dup2 of the child's set-up; `from` is above the standard streams, so
// no earlier move overwrites it.
struct Redirect {
  int from;
  int to;
};

// Everything the child needs, prepared before the fork so that the child
// itself allocates nothing.
struct ForkedExec {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: the parent's folder
  std::vector<Redirect> redirects;
  bool new_session = false;
  std::optional<pid_t> group;
};

// Starts the child from a thread that ends only with this process (the
// kernel sends the parent-death signal when the starting thread ends, not the
// process): the calling thread when it is the main thread, else a thread kept
// for this. The child shares this process's memory until its exec, sets
// SIGKILL as its parent-death signal, ends at once when the parent is already
// gone, and then does what posix_spawn would. A step that fails in the child
// is reported here, with the child reaped.
[[nodiscard]] Result<pid_t> spawn_ending_with_parent(const ForkedExec& exec);

}  // namespace corvandel::util::detail
