/*
 * Implements the file manager for a Linux desktop. Selecting an item is a blocking D-Bus call on
 * the session bus, while opening a folder goes to the default application; both pass the path as a
 * file URI.
 */
#include <gio/gio.h>

#include <memory>
#include <string>

#include "src/navigation/open_link.h"
#include "src/reveal/reveal.h"
#include "src/shell/gobject_ptr.h"

namespace corvandel::reveal {
namespace {

// A file manager that D-Bus starts on demand needs a moment to come up.
constexpr int kShowItemsTimeoutMs = 10000;

// GIO escapes the path, so a space becomes %20. The wrappers release the GFile and the C string on
// return.
std::string file_uri(const std::filesystem::path& path) {
  auto file = shell::GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
  shell::GCharPtr uri(g_file_get_uri(file.get()));
  return uri.get();
}

// Takes ownership of the error, which may be null, and copies its message before it is freed.
Result<void> from_gerror(GError* error) {
  shell::GErrorPtr owned(error);
  return fail(owned ? owned->message : "unknown D-Bus failure");
}

class DesktopFileManager final : public FileManager {
 public:
  Result<void> show_item(const std::filesystem::path& item) override {
    GError* error = nullptr;
    auto bus = shell::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return from_gerror(error);
    const std::string uri = file_uri(item);
    // The ^as format reads strings up to a null pointer, so the terminator is required.
    const char* uris[] = {uri.c_str(), nullptr};
    shell::GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error));
    if (!reply) return from_gerror(error);
    return {};
  }

  Result<void> open_folder(const std::filesystem::path& folder) override {
    return navigation::open_with_default_app(file_uri(folder));
  }
};

}  // namespace

FileManager& desktop_file_manager() {
  static DesktopFileManager manager;
  return manager;
}

}  // namespace corvandel::reveal
