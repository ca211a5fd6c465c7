// Opens an address with the desktop's default application for its scheme
// (a web link in the user's browser). The caller decides which addresses
// may be opened; the main window itself never opens one.
#pragma once

#include <string>

#include "core/base/util/error.h"

namespace corvandel::navigation {

// Blocks until the application is started; fails with the desktop's reason
// (no application for the scheme, one that cannot start).
[[nodiscard]] Result<void> open_with_default_app(const std::string& uri);

}  // namespace corvandel::navigation
