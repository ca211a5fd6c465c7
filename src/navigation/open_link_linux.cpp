#include <gio/gio.h>

#include "src/navigation/open_link.h"

namespace corvandel::navigation {

Result<void> open_with_default_app(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "the desktop could not open " + uri;
  g_clear_error(&error);
  return fail(std::move(message));
}

}  // namespace corvandel::navigation
