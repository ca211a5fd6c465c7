// Custom URI schemes: the program answers a web view's loads of
// "scheme://…" addresses itself, with a status, headers and a body.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvandel::shell {

struct SchemeRequest {
  std::string uri;
  // The address's path as sent, percent-encoding intact, without query or
  // fragment; "/" when empty.
  std::string path;
  std::string method;
  // The label of the window whose web view asked.
  std::string window;
};

struct SchemeResponse {
  int status = 200;
  // In order; a "Content-Type" header also sets the body's MIME type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs on the main thread, where the web view delivers scheme requests;
// must not throw.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct SchemeOptions {
  // Pages of the scheme count as a secure context.
  bool secure = false;
  // Pages of other origins may load the scheme's resources with CORS
  // (module scripts with the crossorigin attribute need it).
  bool cors_enabled = false;
};

// The path part of an address as SchemeRequest::path gives it.
std::string uri_path(std::string_view uri);

}  // namespace corvandel::shell
