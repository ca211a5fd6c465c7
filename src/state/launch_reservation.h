// A terminal session id held in its window while a launch is under way.
// Letting go of the reservation gives the id back, so every way a launch
// ends (success, error, an abandoned command) frees it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/terminal/terminal/target.h"

namespace corvandel::state {

class TerminalManager;

class LaunchReservation {
 public:
  LaunchReservation(LaunchReservation&& other) noexcept = default;
  LaunchReservation& operator=(LaunchReservation&& other) noexcept;
  LaunchReservation(const LaunchReservation&) = delete;
  LaunchReservation& operator=(const LaunchReservation&) = delete;
  ~LaunchReservation();

  // The tab's working folder: the one given to the reserve step, else the
  // window's project folder at that time.
  const std::filesystem::path& cwd() const { return cwd_; }
  // The window's own id of the tab, not the daemon's session id.
  const std::string& id() const { return id_; }
  // The window whose reserved set holds the id; kept alive by the
  // reservation, also after the window has closed.
  const std::shared_ptr<TerminalManager>& terminals() const { return terminals_; }
  const terminal::TerminalTarget& target() const { return target_; }

 private:
  friend class TerminalManager;
  LaunchReservation(std::filesystem::path cwd, std::string id, std::shared_ptr<TerminalManager> terminals,
                    terminal::TerminalTarget target)
      : cwd_(std::move(cwd)), id_(std::move(id)), terminals_(std::move(terminals)), target_(target) {}
  void release();

  std::filesystem::path cwd_;
  std::string id_;
  // Null once released or moved from.
  std::shared_ptr<TerminalManager> terminals_;
  terminal::TerminalTarget target_;
};

}  // namespace corvandel::state
