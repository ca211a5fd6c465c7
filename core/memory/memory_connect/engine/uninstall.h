// Undoing a memory connection from its receipt: each backed-up file gets
// its earlier content back (or is removed when the connection created it),
// but only while it is exactly as the connection left it. A hand-edited
// receipt or manifest cannot reach beyond the known agent files: every
// check runs before the first file is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/engine/plan.h"

namespace corvandel::memory_connect::engine {

// "Kept {path} because it changed or has no post-install record." for each
// file left alone, in manifest order.
[[nodiscard]] Result<std::vector<std::string>> uninstall(const ConnectRoots& roots, std::string_view id);

}  // namespace corvandel::memory_connect::engine
