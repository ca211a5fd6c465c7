// corvandel-probe ledger list <project> [limit]: a project's handoff ledger
// as one JSON array of entries, every object's keys in byte order.
#pragma once

#include <string>
#include <vector>

namespace corvandel::probe {

int run_ledger(const std::vector<std::string>& args);

}  // namespace corvandel::probe
