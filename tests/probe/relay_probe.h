#pragma once

#include <string>
#include <vector>

namespace corvandel::probe {

// corvandel-probe relay post <channel>: the text on standard input posted
// once as the automation runner posts it; the event id on standard output.
int run_relay(const std::vector<std::string>& args);

}  // namespace corvandel::probe
