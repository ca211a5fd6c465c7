#include "src/state/window_registry.h"

#include <utility>
#include <vector>

namespace corvandel::state {

std::filesystem::path TerminalManager::cwd() const {
  std::lock_guard lock(mutex_);
  return cwd_;
}

tl::expected<void, std::string> TerminalManager::set_cwd(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  if (closed_) return tl::unexpected<std::string>("This project window has closed");
  cwd_ = std::move(folder);
  return {};
}

void TerminalManager::shutdown() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TerminalManager::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

tl::expected<void, std::string> WindowRegistry::register_window(const std::string& label,
                                                                std::filesystem::path project) {
  std::lock_guard lock(mutex_);
  if (managers_.count(label) != 0) return tl::unexpected<std::string>("Window label is already registered");
  managers_.emplace(label, std::make_shared<TerminalManager>(std::move(project)));
  return {};
}

std::shared_ptr<TerminalManager> WindowRegistry::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = managers_.find(label);
  return found == managers_.end() ? nullptr : found->second;
}

void WindowRegistry::remove(std::string_view label) {
  std::shared_ptr<TerminalManager> removed;
  {
    std::lock_guard lock(mutex_);
    auto found = managers_.find(label);
    if (found == managers_.end()) return;
    removed = std::move(found->second);
    managers_.erase(found);
  }
  // Outside the registry's lock: shutting terminals down can take a while.
  removed->shutdown();
}

void WindowRegistry::shutdown_all() {
  std::vector<std::shared_ptr<TerminalManager>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, manager] : managers_) removed.push_back(std::move(manager));
    managers_.clear();
  }
  for (const auto& manager : removed) manager->shutdown();
}

}  // namespace corvandel::state
