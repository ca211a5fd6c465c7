/*
 * Wraps a secret store so that a load from an unavailable one yields nothing instead of an error,
 * and strips known secret values from text before the general redaction runs over it.
 */
#include "core/memory/memory_connect/secrets/secrets.h"

#include "core/base/redact/redact.h"

namespace corvandel::memory_connect::secrets {

namespace {

constexpr size_t kShortestScrubbed = 8;

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  // An empty needle would match at every step and grow the text without end; the length check in
  // scrub rules that out. Searching resumes after the inserted text, so that is not matched again.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
}

class MemoryKeys final : public SecretStore {
 public:
  explicit MemoryKeys(std::shared_ptr<secret_store::Store> service)
      : inner_(secret_store::plain_values_only(std::move(service))) {}

  bool available() override { return inner_->available(); }

  Result<std::optional<std::string>> load(std::string_view account) override {
    if (!inner_->available()) return std::nullopt;
    return inner_->load(account);
  }

  Result<void> store(std::string_view account, std::string_view value) override {
    return inner_->store(account, value);
  }

 private:
  std::shared_ptr<secret_store::Store> inner_;
};

}  // namespace

std::shared_ptr<SecretStore> memory_store(std::shared_ptr<secret_store::Store> service) {
  return std::make_shared<MemoryKeys>(std::move(service));
}

std::string scrub(std::string_view text, std::span<const Secret> secrets) {
  std::string cleaned(text);
  for (const Secret& secret : secrets) {
    if (secret.value().size() >= kShortestScrubbed) replace_all(cleaned, secret.value(), "[redacted]");
  }
  // Known values are replaced first, since the general redaction could alter part of one and the
  // exact match would then miss it.
  return redact::redact(cleaned);
}

}  // namespace corvandel::memory_connect::secrets
