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

tl::expected<LaunchReservation, std::string> TerminalManager::reserve_in(terminal::TerminalTarget target,
                                                                         std::string id,
                                                                         std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  if (closed_) return tl::unexpected<std::string>("This project window has closed");
  std::filesystem::path cwd = folder ? std::move(*folder) : cwd_;
  // The filesystem root and an empty path have no parent: no project.
  if (cwd.relative_path().empty()) return tl::unexpected<std::string>("Choose a project before opening terminals");
  if (reserved_.count(id) != 0) return tl::unexpected<std::string>("Terminal session ID is already in use");
  reserved_.insert(id);
  return LaunchReservation(std::move(cwd), std::move(id), shared_from_this(), target);
}

bool TerminalManager::reserved(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return reserved_.find(id) != reserved_.end();
}

void TerminalManager::release_reserved(const std::string& id) {
  std::lock_guard lock(mutex_);
  reserved_.erase(id);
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
