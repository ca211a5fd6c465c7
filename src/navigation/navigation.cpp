/*
 * Decides which addresses the main window may load and creates that window with the decision
 * installed as a hook. parse_destination cleans an address and splits it into scheme, host and
 * path much as a URL parser would, since a different reading could approve one host while another
 * is loaded. navigation_allowed then matches the parts against a short list and refuses everything
 * else, including addresses that do not parse. Refused navigations and requests for new windows
 * are logged.
 */
#include "src/navigation/navigation.h"

#include <array>
#include <utility>

#include "core/base/util/text.h"
#include "src/assets/app_config.h"
#include "src/navigation/navigation_internal.h"
#include "src/shell/app.h"

namespace corvandel::navigation {
namespace {

// Schemes whose addresses always have a host, where "\" separates like "/".
bool is_special(std::string_view scheme) {
  // The comparison is exact, so the scheme must already be in lower case, as parse_destination
  // makes it.
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  for (std::string_view special : kSpecial) {
    if (scheme == special) return true;
  }
  return false;
}

// A scheme starts with a letter; digits, "+", "-" and "." may only follow.
bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// As a URL parser does first: C0 controls and spaces at either end go, tabs
// and line breaks anywhere go.
std::string cleaned(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Runs on the decoded host, so "a%2Fb", which decodes to "a/b", is refused. A "%" that remains
// after decoding is refused too.
bool has_forbidden_host_char(std::string_view host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
    if (std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// An empty port is valid, as in "localhost:". Checking after each digit keeps long input from
// overflowing: "65536" fails on its last digit, and no later digit is read.
bool valid_port(std::string_view port) {
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The host of an authority ("user:pass@host:port"), or none when the
// authority is malformed.
std::optional<std::string> authority_host(std::string_view authority, std::string_view scheme) {
  bool special = is_special(scheme);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    // An IPv6 host contains colons, so the port is looked for only after the bracket: "[::1]:80"
    // gives "[::1]" and "80".
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon; in "a:1:2" the port becomes "1:2", which valid_port refuses.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!valid_port(port)) return std::nullopt;
  // Other schemes keep their host as written, without decoding or lower-casing, and it may be
  // empty.
  if (!special) return std::string(host);
  if (host.starts_with('[')) return util::ascii_lower(host);
  // Decoding comes first because it can produce capitals: "%4Cocalhost" becomes "Localhost", then
  // "localhost".
  std::string decoded = util::ascii_lower(util::percent_decode(host));
  if ((decoded.empty() && scheme != "file") || has_forbidden_host_char(decoded)) return std::nullopt;
  return decoded;
}

// The text from the authority on, or none when the address has no host
// part. Hosted special schemes skip any run of slashes, as a URL parser does.
std::optional<std::string_view> after_slashes(std::string_view rest, std::string_view scheme) {
  bool special = is_special(scheme);
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special && scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    return rest;
  }
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) return rest.substr(2);
  return std::nullopt;
}

// The dot in the suffix matters: "app.localhost" passes, "notlocalhost" does not.
bool local_http_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host.ends_with(".localhost");
}

}  // namespace

std::optional<Destination> parse_destination(std::string_view url) {
  std::string text = cleaned(url);
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
  }
  Destination destination;
  destination.scheme = util::ascii_lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (std::optional<std::string_view> authority_on = after_slashes(rest, destination.scheme)) {
    rest = *authority_on;
    size_t end = rest.find_first_of(is_special(destination.scheme) ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    destination.host = authority_host(authority, destination.scheme);
    // A malformed authority rejects the whole address, unlike an address without a host part,
    // which goes on with host unset.
    if (!destination.host) return std::nullopt;
  }
  // Query and fragment are dropped, so "about:blank#top" has the path "blank".
  destination.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return destination;
}

bool navigation_allowed(std::string_view url) {
  std::optional<Destination> destination = parse_destination(url);
  if (!destination) return false;
  const std::string& scheme = destination->scheme;
  // The port is checked while parsing but not kept, so a local host is allowed on any valid port.
  if (scheme == "http" || scheme == "https") return destination->host && local_http_host(*destination->host);
  if (scheme == assets::kPreviewScheme) return true;
  // An address without a host compares unequal and is refused.
  if (scheme == assets::kAppScheme) return destination->host == "localhost";
  if (scheme == "about") return destination->path == "blank" || destination->path == "srcdoc";
  return false;
}

shell::WindowHooks main_window_hooks(shell::App& app) {
  shell::WindowHooks hooks;
  // The hooks hold the app by reference, so it must outlive them. Returning false refuses the
  // navigation.
  hooks.on_navigation = [&app](const std::string& url) {
    if (navigation_allowed(url)) return true;
    app.log("Blocked navigation to " + url);
    return false;
  };
  hooks.on_new_window = [&app](const std::string& url) { app.log("Blocked a new window for " + url); };
  return hooks;
}

Result<shell::WindowPtr> build_main_window(shell::App& app) {
  // These defaults with the main label apply only when no configured window has that label; the
  // first match replaces them entirely.
  shell::WindowConfig config;
  config.label = std::string(kMainLabel);
  for (const shell::WindowConfig& configured : app.context().windows) {
    if (configured.label == kMainLabel) {
      config = configured;
      break;
    }
  }
  return app.create_window(config, main_window_hooks(app));
}

}  // namespace corvandel::navigation
