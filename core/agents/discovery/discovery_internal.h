// Internal to the discovery module (and its tests): one-line commit
// subjects, which no other module reads.
#pragma once

#include <string>
#include <string_view>

namespace corvandel::util {

// The message's first line, words joined by single spaces, at most 72
// characters.
std::string commit_subject(std::string_view message);

}  // namespace corvandel::util
