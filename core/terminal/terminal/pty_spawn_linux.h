// Starting a program on the slave side of a pseudo-terminal. Internal to
// the terminal module.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::terminal::detail {

// Everything the child needs, prepared before it starts so that the child
// itself allocates nothing.
struct SlaveExec {
  std::string program;            // the file to execute
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // NAME=VALUE entries, exactly the child's
  std::string cwd;
};

// Starts a child that leads a new session with the slave as its controlling
// terminal and standard streams, enters `cwd` and executes the program with
// default signal handling. When a step in the child fails, the child is
// reaped here and that step's error is returned.
[[nodiscard]] Result<pid_t> spawn_on_slave(const SlaveExec& exec, int slave_fd);

}  // namespace corvandel::terminal::detail
