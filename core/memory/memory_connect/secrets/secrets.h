// The few secret values a memory connection needs (a note-taking model's
// API key): held in memory, kept at rest in the user's secret store, handed
// to an installer only as an environment variable of that one child, and
// removed from every text that is shown or recorded.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/secret_store/secret_store.h"

namespace corvandel::memory_connect::secrets {

// The secret store's service of memory tools' keys; the account names the
// tool and provider ("claude-mem/gemini").
inline constexpr std::string_view kService = "corvandel-memory";

// One secret value. It has no stream operator, so that it cannot end up in
// a log line by accident; `value()` is for the child's environment only.
class Secret {
 public:
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

using SecretStore = secret_store::Store;

// The store of memory tools' keys over `service` (the desktop passes
// secret_store::secret_service(kService)). Values beyond ASCII letters,
// digits and "+-./=_" are refused before anything is stored, since such a
// key is a paste gone wrong. Without a store, load finds nothing rather
// than failing: the install then asks for the key's environment variable.
std::shared_ptr<SecretStore> memory_store(std::shared_ptr<secret_store::Store> service);

// The text with every secret value of at least 8 bytes replaced by
// "[redacted]" (shorter ones would hit ordinary words), then passed
// through the general redaction, which masks "[REDACTED]" whatever else
// looks like a secret.
std::string scrub(std::string_view text, std::span<const Secret> secrets);

}  // namespace corvandel::memory_connect::secrets
