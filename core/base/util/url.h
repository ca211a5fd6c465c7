// Absolute URLs as far as this program checks them: the parts a browser
// would read, an https check against one host, and form encoding for
// query strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util {

// Scheme and host in lower case, the path's dot segments resolved (so that
// "owner/x/../name" is compared as the place a browser or git reaches).
// For http, https, ws, wss and ftp the host is what a browser connects to:
// percent-decoded, an international name in its ASCII (Punycode) form, an
// IPv4 address in dotted decimal, an IPv6 address bracketed and
// compressed. The port is kept as written, the scheme's default included.
struct Url {
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
// A refusal is the parser's own text ("relative URL without a base").
[[nodiscard]] Result<Url> parse_url(std::string_view text);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// "scheme://host" with ":port" when it is not the scheme's default, for the
// schemes whose URLs have an origin of their own (not file, not the
// non-special ones).
std::optional<std::string> origin(const Url& url);

enum class QueryRule { Refused, Allowed };
// https on exactly `host`, with no port, user name, password or fragment,
// and a query only where `query` allows one.
bool is_https_on(const Url& url, std::string_view host, QueryRule query = QueryRule::Refused);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._"
// kept, a space as "+", every other byte as "%XX" in upper case.
std::string form_encode(std::string_view text);
// "name=value" pairs joined by "&", both sides form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace corvandel::util
