// The engine's secrets: random tokens and the bearer token of a request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::sidecar {

// `prefix` followed by `bytes` random bytes in base64url (no padding).
[[nodiscard]] Result<std::string> random_token(std::string_view prefix, std::size_t bytes);

// The token of an "Authorization" value "Bearer <token>" (the scheme in
// any letter case, blanks around the token allowed), or none.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace corvandel::sidecar
