// corvandel-probe jobs --home <folder>: the job store driven from JSON
// lines, one store connection per probe process.
#pragma once

#include <string>
#include <vector>

namespace corvandel::probe {

int run_jobs(const std::vector<std::string>& args);

}  // namespace corvandel::probe
