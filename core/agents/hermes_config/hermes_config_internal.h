// Internal to the hermes_config module (and its tests): the default remote
// command.
#pragma once

#include <string>

namespace corvandel::hermes_config {

// "hermes".
std::string default_remote_command();

}  // namespace corvandel::hermes_config
