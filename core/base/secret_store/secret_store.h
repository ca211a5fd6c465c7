// Secret values at rest in the user's secret store: one item per service
// and account, never in a file, an argument list, a log or a message. The
// real store is the Secret Service on the session bus (libsecret); tests
// and callers without a bus use the in-memory double.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::secret_store {

// The MCP servers' secrets: the account is the variable name.
inline constexpr std::string_view kMcpService = "corvandel-mcp";
// What load and store fail with when no Secret Service answers; the
// reason (the bus's own) lies below it.
inline constexpr std::string_view kNotAvailable = "secret store is not available";
inline constexpr std::string_view kCouldNotStore = "secret store could not store the secret";
inline constexpr std::string_view kCouldNotLoad = "secret store could not read the secret";
// What a plain-values store refuses a value with (plain_values_only).
inline constexpr std::string_view kNotPlain =
    "secret store skipped; the secret stays in the environment for this run";

// No message of a store holds a value or an account.
class Store {
 public:
  virtual ~Store() = default;
  virtual bool available() = 0;  // a Secret Service answers on the session bus
  // None: no item, or an empty value.
  [[nodiscard]] virtual Result<std::optional<std::string>> load(std::string_view account) = 0;
  // Creates the item or replaces its value.
  [[nodiscard]] virtual Result<void> store(std::string_view account, std::string_view value) = 0;
};

// The Secret Service, items with the attributes `service` and `account`.
// Creating it touches nothing. The bus is the one DBUS_SESSION_BUS_ADDRESS
// names at the first use in this process (GLib keeps that connection);
// an unreachable one makes load and store fail at once with kNotAvailable.
// Defined in the library corvandel_secret_service, apart from the core, so
// that only the programs that link it (the window, tests) map GLib.
std::shared_ptr<Store> secret_service(std::string service);

// The in-memory double: one process, no bus. An unavailable one fails
// load and store as the real store does without a bus.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(bool available = true) : available_(available) {}
  bool available() override { return available_; }
  [[nodiscard]] Result<std::optional<std::string>> load(std::string_view account) override;
  [[nodiscard]] Result<void> store(std::string_view account, std::string_view value) override;

 private:
  const bool available_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The store, refusing values beyond ASCII letters, digits and "+-./=_"
// (an empty value passes) with kNotPlain once the store is available: for
// API keys, where anything else is a paste gone wrong.
std::shared_ptr<Store> plain_values_only(std::shared_ptr<Store> store);

}  // namespace corvandel::secret_store
