// The URL parser: GLib's, in its relaxed mode (surrounding white space and
// stray line breaks are dropped and a stray "%" is kept, as browsers do),
// with the host of web links lower-cased and their default port dropped.
#include <glib.h>

#include <memory>

#include "core/base/util/text.h"
#include "src/external_url/external_url.h"
#include "src/shell/gobject_ptr.h"

namespace corvandel::external_url {
namespace {

constexpr GUriFlags kParseFlags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED |
                                                         G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_SCHEME_NORMALIZE);

using UriPtr = shell::GOwned<GUri, g_uri_unref>;

std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

bool is_web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

int default_port(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

const char* c_text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

std::string serialise(const WebLink& link) {
  const char* user = link.username.empty() ? nullptr : link.username.c_str();
  shell::GCharPtr text(g_uri_join_with_user(
      G_URI_FLAGS_ENCODED, link.scheme.c_str(), user, c_text(link.password), nullptr, c_text(link.host),
      link.port ? *link.port : -1, link.path.c_str(), c_text(link.query), c_text(link.fragment)));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

tl::expected<WebLink, std::string> parse_url(std::string_view text) {
  // GLib reads C strings: a NUL inside would silently cut the link short.
  if (text.find('\0') != std::string_view::npos) return tl::unexpected(std::string("link contains a NUL character"));
  std::string owned(text);
  GError* error = nullptr;
  UriPtr uri(g_uri_parse(owned.c_str(), kParseFlags, &error));
  if (!uri) {
    shell::GErrorPtr owned(error);
    return tl::unexpected(std::string(owned ? owned->message : "invalid URL"));
  }
  // The relaxed mode also ends a host at ";", where browsers read on: a
  // host of "github.com;.example.com" must not pass for "github.com".
  const char* host = g_uri_get_host(uri.get());
  const char* path = g_uri_get_path(uri.get());
  if (host != nullptr && path[0] != '\0' && path[0] != '/') {
    return tl::unexpected(std::string("Illegal character in host"));
  }
  WebLink link;
  link.scheme = g_uri_get_scheme(uri.get());
  if (const char* user = g_uri_get_user(uri.get())) link.username = user;
  // An empty password is no password, as browsers read it.
  link.password = optional_text(g_uri_get_password(uri.get()));
  if (link.password && link.password->empty()) link.password.reset();
  link.host = optional_text(host);
  if (link.host && is_web_scheme(link.scheme)) link.host = util::ascii_lower(*link.host);
  int port = g_uri_get_port(uri.get());
  if (port >= 0 && port != default_port(link.scheme)) link.port = static_cast<std::uint16_t>(port);
  link.path = path;
  link.query = optional_text(g_uri_get_query(uri.get()));
  link.fragment = optional_text(g_uri_get_fragment(uri.get()));
  link.text = serialise(link);
  return link;
}

}  // namespace corvandel::external_url
