// Serving the embedded front end: request paths to files of the constant
// table (embedded.h), decompressed per request, and the content security
// policy sent with a page, extended with the hashes of every script.
//
//   builder.register_uri_scheme(std::string(assets::kAppScheme),
//                               assets::scheme_handler(assets::content_security_policy(), log),
//                               shell::SchemeOptions{.secure = true, .cors_enabled = true});
//
// The page's module script carries the crossorigin attribute, so the scheme
// must be CORS-enabled.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/assets/app_config.h"
#include "src/shell/uri_scheme.h"

namespace corvandel::assets {

// The file's bytes, or none when the key is absent or its stream does not
// decompress.
std::optional<std::string> get(std::string_view key);

// The script sources a page's policy allows: every script's hash (the
// embedded pages have no inline scripts of their own).
std::vector<std::string> page_hashes(std::string_view key);

struct Served {
  std::string key;  // the table key that answered
  std::string content_type;
  std::string body;
  // For pages: the "Content-Security-Policy" header's value.
  std::optional<std::string> policy;
};

// The scheme handler of the embedded front end; a failed request is told to
// `log` and answered 404.
shell::SchemeHandler scheme_handler(Policy policy, std::function<void(std::string_view)> log);

}  // namespace corvandel::assets
