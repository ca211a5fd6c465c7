// Which remote URLs name a GitHub repository, and which one.
//
// The parser reads the URL as a browser would as far as a remote needs it:
// the scheme, the user, the host (lower-cased), the port, and the path with
// its dot segments resolved, so that "owner/x/../name" names the repository
// git itself reaches. Everything else is left to the checks that follow.
#include <algorithm>
#include <array>

#include "core/base/util/text.h"
#include "core/workspace/github/internal.h"

namespace corvandel::github {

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

// The scheme before the first ":", when the text starts with one.
std::optional<std::string> scheme_of(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return util::ascii_lower(text.substr(0, i));
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool is_single_dot(std::string_view segment) { return segment == "." || util::ascii_lower(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
  std::string lower = util::ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// "/a/./b/../c" as "/a/c"; a dot segment at the end leaves the path ending
// in "/".
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!kept.empty()) kept.pop_back();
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

Result<void> read_host_and_port(std::string_view host_port, detail::Url& url) {
  std::size_t port_colon = std::string_view::npos;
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
  url.host = util::ascii_lower(host_port.substr(0, port_colon));
  if (port_colon == std::string_view::npos) return {};
  std::string_view port = host_port.substr(port_colon + 1);
  if (port.empty()) return {};
  auto number = util::parse_unsigned_decimal(port, 65535);
  if (!number || port.front() == '+') return fail("invalid port number");
  url.port = static_cast<std::uint16_t>(*number);
  return {};
}

bool is_name_character(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
}

// One part of owner/name; "." and ".." would make gh address another API
// path than the repository's.
bool is_repository_part(std::string_view part) {
  return !part.empty() && !part.starts_with('-') && part != "." && part != ".." &&
         std::all_of(part.begin(), part.end(), is_name_character);
}

std::string unsupported_remote_message() {
  return "This connection supports " + std::string(kGithubHost) + " HTTPS and SSH remotes";
}

}  // namespace

namespace detail {

Result<Url> parse_url(std::string_view text) {
  text = trim_c0(text);
  std::optional<std::string> scheme = scheme_of(text);
  if (!scheme) return fail("relative URL without a base");
  Url url;
  url.scheme = std::move(*scheme);
  std::string rest(text.substr(url.scheme.size() + 1));
  const bool special = is_special(url.scheme);
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (auto question = rest.find('?'); question != std::string::npos) {
    url.query = rest.substr(question + 1);
    rest.erase(question);
  }
  std::string_view remaining = rest;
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
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view user_info = authority.substr(0, at);
      url.username = std::string(user_info.substr(0, user_info.find(':')));
      authority.remove_prefix(at + 1);
    }
    TRY(read_host_and_port(authority, url));
    if (special && url.scheme != "file" && url.host.empty()) return fail("empty host");
  }
  url.path = remaining.starts_with('/') ? resolve_dot_segments(remaining) : std::string(remaining);
  if (url.path.empty() && special) url.path = "/";
  return url;
}

}  // namespace detail

Result<std::string> target_from_url(std::string_view remote) {
  const std::string scp_prefix = "git@" + std::string(kGithubHost) + ":";
  std::string text(remote);
  if (text.starts_with(scp_prefix)) text = "https://" + std::string(kGithubHost) + "/" + text.substr(scp_prefix.size());
  detail::Url url = TRY_CONTEXT(detail::parse_url(text), "Select an HTTPS or SSH " + std::string(kGithubHost) + " remote");
  if (url.host != kGithubHost || (url.scheme != "https" && url.scheme != "ssh") || url.query || url.fragment) {
    return fail(unsupported_remote_message());
  }
  std::string_view path = url.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || !is_repository_part(path.substr(0, slash)) ||
      !is_repository_part(path.substr(slash + 1))) {
    return fail("Invalid GitHub repository remote");
  }
  return std::string(path);
}

}  // namespace corvandel::github
