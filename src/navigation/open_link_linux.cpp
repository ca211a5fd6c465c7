/*
 * Asks GIO to launch the default application for the address, and turns a GError into a failed
 * Result.
 */
#include <gio/gio.h>

#include "src/navigation/open_link.h"
#include "src/shell/gobject_ptr.h"

namespace corvandel::navigation {

Result<void> open_with_default_app(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  shell::GErrorPtr owned(error);
  // The fallback text covers a refusal that left no GError.
  return fail(owned ? std::string(owned->message) : "the desktop could not open " + uri);
}

}  // namespace corvandel::navigation
