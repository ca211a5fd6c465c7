// corvandel-probe memory …: the memory subsystem driven from the command
// line, one call per process.
#pragma once

#include <string>
#include <vector>

namespace corvandel::probe {

int run_memory(const std::vector<std::string>& args);

}  // namespace corvandel::probe
