// The Secret Service through libsecret's synchronous calls, which run on a
// private main context of the calling thread: any thread but the window's
// may call them.
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "core/base/secret_store/secret_store.h"

namespace corvandel::secret_store {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// Items are matched by their attributes alone, as other Secret Service
// clients (secret-tool) write them.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "dev.corvandel.terminal.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &kSchema;
}

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  // GLib's own text; D-Bus errors name the call, never its arguments.
  Error take(std::string_view outer) const {
    return Error::msg(error != nullptr && error->message != nullptr ? error->message : "unknown error")
        .context(std::string(outer));
  }
};

// The session bus and a Secret Service answering on it: a missing bus
// fails at once instead of leaving libsecret to wait on it.
Result<void> reach_service() {
  ErrorSlot failed;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failed.error);
  if (bus == nullptr) return fail(failed.take(kNotAvailable));
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kServicePath, "org.freedesktop.DBus.Peer", "Ping",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failed.error);
  g_object_unref(bus);
  if (reply == nullptr) return fail(failed.take(kNotAvailable));
  g_variant_unref(reply);
  return {};
}

class SecretService final : public Store {
 public:
  explicit SecretService(std::string service) : service_(std::move(service)) {}

  bool available() override { return static_cast<bool>(reach_service()); }

  Result<std::optional<std::string>> load(std::string_view account_name) override {
    TRY(reach_service());
    const std::string account(account_name);
    ErrorSlot failed;
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
        secret_password_lookup_binary_sync(schema(), nullptr, &failed.error, "service", service_.c_str(), "account",
                                           account.c_str(), nullptr),
        &secret_value_unref);
    if (failed.error != nullptr) return fail(failed.take(kCouldNotLoad));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || length == 0) return std::nullopt;
    return std::string(bytes, length);
  }

  Result<void> store(std::string_view account_name, std::string_view value) override {
    TRY(reach_service());
    const std::string account(account_name);
    const std::string label = service_ + " " + account;
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"), &secret_value_unref);
    ErrorSlot failed;
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                          &failed.error, "service", service_.c_str(), "account", account.c_str(),
                                          nullptr);
    if (!stored) return fail(failed.take(kCouldNotStore));
    return {};
  }

 private:
  const std::string service_;
};

}  // namespace

std::shared_ptr<Store> secret_service(std::string service) {
  return std::make_shared<SecretService>(std::move(service));
}

}  // namespace corvandel::secret_store
