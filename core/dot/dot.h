// dot's records: the pieces other subsystems use.
#pragma once

#include <filesystem>

namespace corvandel::dot {

// The Corvandel home: CORVANDEL_HOME ("~" expanded) when set, else
// ".corvandel" in the user's home folder. Not created here.
std::filesystem::path home();

}  // namespace corvandel::dot
