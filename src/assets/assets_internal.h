// Internal to the assets module (and its tests): the page policy and the
// serving of one request.
#pragma once

#include "src/assets/assets.h"

namespace corvandel::assets {

// The policy with "script-src" ('self' first, created when missing) extended
// by the hashes; the other directives stay as they are.
Policy page_policy(Policy policy, const std::vector<std::string>& hashes);

// Answers a request path (as sent, percent-encoded). Unknown paths fall back
// to "<path>.html", "<path>/index.html" and then "/index.html", so the single
// page's own routes load the page; fails only when even that is missing.
[[nodiscard]] Result<Served> serve(std::string_view request_path, const Policy& policy);

}  // namespace corvandel::assets
