// Internal to the external_url module (and its tests): the check a link
// passes before the browser opens it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "src/external_url/external_url.h"

namespace corvandel::external_url {

// Longer link texts are refused before they are parsed.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// The link when it may be opened externally, else the refusal text.
tl::expected<WebLink, std::string> validate_web_url(std::string_view text);

}  // namespace corvandel::external_url
