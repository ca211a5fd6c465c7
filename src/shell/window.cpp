/*
 * Implements the parts of a window that need no window system, and the registry of open ones.
 * Closing and event delivery end up on the main thread, which is why the listener table has no
 * lock. Windows may be used from several threads and guards its list with a mutex.
 */
#include "src/shell/window.h"

#include <algorithm>
#include <utility>

namespace corvandel::shell {

Window::Window(std::string label, std::shared_ptr<MainThread> main_thread)
    : label_(std::move(label)), main_thread_(std::move(main_thread)) {}

Window::~Window() = default;

Result<void> Window::close() {
  if (main_thread_->is_current()) return close_now();
  // The weak pointer lets the window die while the task is queued. Success here means only queued;
  // the later result is dropped.
  main_thread_->post([window = weak_from_this()] {
    if (auto open = window.lock()) (void)open->close_now();
  });
  return {};
}

Result<void> Window::destroy() {
  if (main_thread_->is_current()) return destroy_now();
  main_thread_->post([window = weak_from_this()] {
    if (auto open = window.lock()) (void)open->destroy_now();
  });
  return {};
}

void Window::emit(std::string event, std::string payload_json) {
  // Posted even from the main thread, so events keep their queue order and the subscription is
  // checked at delivery.
  main_thread_->post([window = weak_from_this(), event = std::move(event), payload = std::move(payload_json)] {
    auto open = window.lock();
    if (open && open->listens(event)) open->deliver_event(event, payload);
  });
}

std::uint32_t Window::listen(const std::string& event) {
  // Ids are shared by all events and not reset by clear_listeners, so a late unlisten from an
  // earlier page cannot hit a new subscription.
  std::uint32_t id = next_listener_++;
  listeners_[event].insert(id);
  return id;
}

void Window::unlisten(const std::string& event, std::uint32_t id) {
  auto found = listeners_.find(event);
  if (found == listeners_.end()) return;
  found->second.erase(id);
  // listens tests only for the key, so an empty set must not remain.
  if (found->second.empty()) listeners_.erase(found);
}

void Window::clear_listeners() { listeners_.clear(); }

bool Window::listens(const std::string& event) const { return listeners_.count(event) != 0; }

Result<void> Windows::add(WindowPtr window) {
  std::lock_guard lock(mutex_);
  for (const auto& open : windows_) {
    if (open->label() == window->label()) return fail("a window labelled " + window->label() + " already exists");
  }
  windows_.push_back(std::move(window));
  return {};
}

WindowPtr Windows::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& open : windows_) {
    if (open->label() == label) return open;
  }
  return nullptr;
}

bool Windows::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(windows_.begin(), windows_.end(), [&](const WindowPtr& w) { return w->label() == label; });
  if (found == windows_.end()) return false;
  windows_.erase(found);
  return true;
}

std::vector<WindowPtr> Windows::list() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

}  // namespace corvandel::shell
