#include <gio/gio.h>

#include <memory>
#include <string>

#include "src/navigation/open_link.h"
#include "src/reveal/reveal.h"

namespace corvandel::reveal {
namespace {

// A file manager that D-Bus starts on demand needs a moment to come up.
constexpr int kShowItemsTimeoutMs = 10000;

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct TextDeleter {
  void operator()(char* text) const { g_free(text); }
};

std::string file_uri(const std::filesystem::path& path) {
  std::unique_ptr<GFile, ObjectDeleter> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, TextDeleter> uri(g_file_get_uri(file.get()));
  return uri.get();
}

Result<void> from_gerror(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown D-Bus failure";
  g_clear_error(&error);
  return fail(std::move(message));
}

class DesktopFileManager final : public FileManager {
 public:
  Result<void> show_item(const std::filesystem::path& item) override {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, ObjectDeleter> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return from_gerror(error);
    const std::string uri = file_uri(item);
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    if (reply == nullptr) return from_gerror(error);
    g_variant_unref(reply);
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
