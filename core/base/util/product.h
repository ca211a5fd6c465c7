// Who the product is, shared by the desktop and its command-line engine:
// the version both report and the identifier that names the application's
// data folder, which both read.
#pragma once

#include <string_view>

namespace corvandel::util {

inline constexpr std::string_view kProductVersion = "0.10.2";
inline constexpr std::string_view kAppIdentifier = "dev.corvandel.terminal";

}  // namespace corvandel::util
