// The parser reads a URL as a browser would as far as our checks need it:
// the scheme, the user and password, the host (for the special schemes in
// the form a browser connects to), the port, and the path with its dot
// segments resolved. Everything else is left to the checks that follow.
#include "core/base/util/url.h"

#include <algorithm>
#include <array>

#include "core/base/util/internal.h"
#include "core/base/util/text.h"

namespace corvandel::util {

namespace {

// Schemes whose URLs always have a host, read with "\" as "/".
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_special(std::string_view scheme) {
  return std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), scheme) != kSpecialSchemes.end();
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing C0 controls and blanks are no part of a URL.
std::string_view trim_c0(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

// Tabs and line breaks anywhere in a URL are dropped, as browsers do.
std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme before the first ":", when the text starts with one.
std::optional<std::string> scheme_of(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return ascii_lower(text.substr(0, i));
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }

// A percent-encoded dot counts as a dot, in either case of its hex digit, so "%2E%2e" climbs a
// folder like "..".
bool is_double_dot(std::string_view segment) {
  std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// "/a/./b/../c" as "/a/c"; a dot segment at the end leaves the path ending
// in "/".
std::string resolve_dot_segments(std::string_view path) {
  // The path must start with "/", which is cut off here. Kept segments form a stack: "/a/./b/../c"
  // pushes a, skips ".", pushes b, pops it at ".." and pushes c.
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      // With nothing left to pop, ".." stays at the root: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      // An empty segment makes the closing "/": "/a/b/.." keeps a and the empty one, giving "/a/".
      if (last) kept.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string resolved;
  for (std::string_view segment : kept) {
    resolved += '/';
    resolved += segment;
  }
  return resolved.empty() ? "/" : resolved;
}

// Splits "host:port" and stores both in url. `special` picks how the host is read: special_host()
// brings it to canonical form; otherwise only a bracketed address gets that, and other text is
// merely lower-cased.
Result<void> read_host_and_port(std::string_view host_port, bool special, Url& url) {
  std::size_t port_colon = std::string_view::npos;
  // Colons inside brackets belong to the address, so the port's is looked for only after "]": in
  // "[::1]:8080" the bracket closes at offset 4 and the port colon is at 5.
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    if (close + 1 < host_port.size()) {
      if (host_port[close + 1] != ':') return fail("invalid IPv6 address");
      port_colon = close + 1;
    }
  } else {
    port_colon = host_port.find(':');
  }
  std::string_view host = host_port.substr(0, port_colon);
  if (special) {
    url.host = TRY(special_host(host));
  } else if (host.starts_with('[')) {
    url.host = TRY(ipv6_host(host.substr(1, host.size() - 2)));
  } else {
    url.host = ascii_lower(host);
  }
  if (port_colon == std::string_view::npos) return {};
  std::string_view port = host_port.substr(port_colon + 1);
  // A bare colon, as in "host:", counts as no port.
  if (port.empty()) return {};
  auto number = parse_unsigned_decimal(port, 65535);
  // A plus sign is refused here, whatever the number parser makes of it; 65535 is the most the
  // 16-bit field holds.
  if (!number || port.front() == '+') return fail("invalid port number");
  url.port = static_cast<std::uint16_t>(*number);
  return {};
}

bool is_form_kept(unsigned char c) {
  return is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// Cuts the text from the outside in: scheme, fragment, query, then user information, host and
// port, with the path left for last. The order matters, since each cut takes away delimiters that
// a later search would misread.
Result<Url> parse_url(std::string_view raw) {
  const std::string cleaned = without_tabs_and_newlines(trim_c0(raw));
  std::string_view text = cleaned;
  std::optional<std::string> scheme = scheme_of(text);
  if (!scheme) return fail("relative URL without a base");
  Url url;
  url.scheme = std::move(*scheme);
  std::string rest(text.substr(url.scheme.size() + 1));
  const bool special = is_special(url.scheme);
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  // The fragment goes first because it may hold a "?": "p#a?b" has the fragment "a?b" and no
  // query. A lone "#" or "?" yields an empty value, which differs from none.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (auto question = rest.find('?'); question != std::string::npos) {
    url.query = rest.substr(question + 1);
    rest.erase(question);
  }
  std::string_view remaining = rest;
  // Without "//" a non-special URL has no host: "mailto:a@b" leaves host and user empty, with
  // "a@b" as its path.
  if (special || remaining.starts_with("//")) {
    // Special schemes take any number of slashes before the host.
    if (special) {
      while (remaining.starts_with('/')) remaining.remove_prefix(1);
    } else {
      remaining.remove_prefix(2);
    }
    std::size_t slash = remaining.find('/');
    std::string_view authority = remaining.substr(0, slash);
    remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash);
    // The last "@" ends the user information, so in "u@v@host" the user is "u@v"; the first colon
    // inside it starts the password, so "u:p:q" has the password "p:q".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view user_info = authority.substr(0, at);
      const std::size_t colon = user_info.find(':');
      url.username = std::string(user_info.substr(0, colon));
      // An empty password is no password, as browsers read it.
      if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
        url.password = std::string(user_info.substr(colon + 1));
      }
      authority.remove_prefix(at + 1);
    }
    TRY(read_host_and_port(authority, special && url.scheme != "file", url));
    if (special && url.scheme != "file" && url.host.empty()) return fail("empty host");
  }
  url.path = remaining.starts_with('/') ? resolve_dot_segments(remaining) : std::string(remaining);
  if (url.path.empty() && special) url.path.push_back('/');
  return url;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::string> origin(const Url& url) {
  if (!is_special(url.scheme) || url.scheme == "file") return std::nullopt;
  std::string out = url.scheme + "://" + url.host;
  // Compares two optionals: port 443 on https is dropped, 8443 is kept.
  if (url.port && url.port != default_port(url.scheme)) {
    out += ':';
    out += std::to_string(*url.port);
  }
  return out;
}

// `host` must be in lower case, as url.host is. A written ":443" fails too, because parse_url()
// keeps it, and so does an empty fragment. The path is not looked at.
bool is_https_on(const Url& url, std::string_view host, QueryRule query) {
  return url.scheme == "https" && url.host == host && !url.port && url.username.empty() && !url.password &&
         !url.fragment && (query == QueryRule::Allowed || !url.query);
}

std::string form_encode(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, since a byte past ASCII may be a negative char and would index kHex wrongly: 0xC3
    // becomes "%C3" from its halves 12 and 3.
    const auto byte = static_cast<unsigned char>(c);
    if (is_form_kept(byte)) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair adds "=", so the text is no longer empty after the first pair and no "&"
    // is missed.
    if (!out.empty()) out += '&';
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

}  // namespace corvandel::util
