/*
 * Keeps values by account in a mutex-guarded map, and wraps any other store so that writes with
 * characters outside a small ASCII set are refused before reaching it.
 */
#include "core/base/secret_store/secret_store.h"

#include <algorithm>
#include <utility>

namespace corvandel::secret_store {

Result<std::optional<std::string>> MemoryStore::load(std::string_view account) {
  if (!available_) return fail(std::string(kNotAvailable));
  std::lock_guard lock(mutex_);
  auto found = values_.find(account);
  // An empty value reads as absent: after storing "" for an account, load returns none.
  if (found == values_.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

Result<void> MemoryStore::store(std::string_view account, std::string_view value) {
  if (!available_) return fail(std::string(kNotAvailable));
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(account), std::string(value));
  return {};
}

namespace {

// "ab+/=" passes, while a space, quote, line feed or non-ASCII byte fails; an empty value passes,
// as it has no character to refuse.
bool plain(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+-./=_").find(c) != std::string_view::npos;
  });
}

class PlainValues final : public Store {
 public:
  explicit PlainValues(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  bool available() override { return inner_->available(); }
  Result<std::optional<std::string>> load(std::string_view account) override { return inner_->load(account); }
  Result<void> store(std::string_view account, std::string_view value) override {
    // Checked before the value, so an unavailable store reports kNotAvailable even when the value
    // is not plain either.
    if (!inner_->available()) return fail(std::string(kNotAvailable));
    if (!plain(value)) return fail(std::string(kNotPlain));
    return inner_->store(account, value);
  }

 private:
  std::shared_ptr<Store> inner_;
};

}  // namespace

std::shared_ptr<Store> plain_values_only(std::shared_ptr<Store> store) {
  return std::make_shared<PlainValues>(std::move(store));
}

}  // namespace corvandel::secret_store
