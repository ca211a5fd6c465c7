// dot's own rules, which open every prompt its brain is given.
#pragma once

#include <string>

namespace corvandel::dot::rules {

// Who dot is and the nine rules it works by; ends with a line feed.
std::string system_prompt();

}  // namespace corvandel::dot::rules
