/*
 * Looks up a window's terminal manager and keeps the session bindings by token. Each bindings
 * method holds the mutex for its whole read or change, and lookups return copies, so callers never
 * hold references into the map.
 */
#include "src/state/desktop_state.h"

namespace corvandel::state {

tl::expected<std::shared_ptr<TerminalManager>, std::string> DesktopState::manager(const shell::Window& window) const {
  std::shared_ptr<TerminalManager> found = windows.find(window.label());
  if (!found) return tl::unexpected<std::string>("Unknown or closed project window");
  return found;
}

void RecordedBindings::record(desktop_handoff::ProviderSessionBinding binding) {
  std::lock_guard lock(mutex_);
  auto found = by_token_.find(binding.token);
  // A token closed at 10 and recorded again without a close time, or with 12, keeps 10.
  if (found != by_token_.end() && found->second.closed_at) binding.closed_at = found->second.closed_at;
  // Copied first, since the binding that holds the token is moved in the same call.
  std::string token = binding.token;
  by_token_.insert_or_assign(std::move(token), std::move(binding));
}

void RecordedBindings::mark_closed(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto found = by_token_.find(token);
  // Only the first close counts; an unknown token is ignored.
  if (found != by_token_.end() && !found->second.closed_at) found->second.mark_closed();
}

void RecordedBindings::remove(const std::string& token) {
  std::lock_guard lock(mutex_);
  by_token_.erase(token);
}

std::optional<desktop_handoff::ProviderSessionBinding> RecordedBindings::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = by_token_.find(token);
  if (found == by_token_.end()) return std::nullopt;
  return found->second;
}

std::vector<desktop_handoff::ProviderSessionBinding> RecordedBindings::all() const {
  std::lock_guard lock(mutex_);
  std::vector<desktop_handoff::ProviderSessionBinding> copies;
  for (const auto& [token, binding] : by_token_) copies.push_back(binding);
  return copies;
}

}  // namespace corvandel::state
