// How a probe subcommand stops on bad arguments or a failed step: the
// message on standard error, exit status 1.
#pragma once

#include <cstdio>
#include <string>

namespace corvandel::probe {

inline int probe_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace corvandel::probe
