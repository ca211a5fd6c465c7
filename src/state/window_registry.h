// Which project each open window shows: window label → that window's
// terminal manager. The terminal sessions add the terminals themselves to
// TerminalManager; what the shell needs now is the project folder and the
// closed flag.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/terminal/terminal/target.h"
#include "src/state/launch_reservation.h"

namespace corvandel::state {

// One project window's terminals, shared by the registry and the commands
// that act on the window. Always owned through a shared_ptr: reservations
// keep a handle of it.
class TerminalManager : public std::enable_shared_from_this<TerminalManager> {
 public:
  explicit TerminalManager(std::filesystem::path project) : cwd_(std::move(project)) {}

  // The window's project folder.
  std::filesystem::path cwd() const;
  // Replaces the project folder; "This project window has closed" once the
  // manager is shut down.
  tl::expected<void, std::string> set_cwd(std::filesystem::path folder);
  // Marks the window closed; later calls do nothing.
  void shutdown();
  bool closed() const;

  // Holds the tab's session id for a launch in the given folder, or else
  // the project folder: "This project window has closed", "Choose a
  // project before opening terminals" (no folder or the filesystem root),
  // "Terminal session ID is already in use". Nothing is reserved on
  // failure.
  tl::expected<LaunchReservation, std::string> reserve_in(terminal::TerminalTarget target, std::string id,
                                                          std::optional<std::filesystem::path> folder);
  // Whether a launch holds the id.
  bool reserved(std::string_view id) const;

 private:
  friend class LaunchReservation;
  // Gives a reserved id back; an id no longer reserved is no error.
  void release_reserved(const std::string& id);

  mutable std::mutex mutex_;
  std::filesystem::path cwd_;
  std::set<std::string, std::less<>> reserved_;
  bool closed_ = false;
};

class WindowRegistry {
 public:
  // Makes the window's manager for the project; "Window label is already
  // registered" when the label has one.
  tl::expected<void, std::string> register_window(const std::string& label, std::filesystem::path project);
  // The label's manager, or nullptr.
  std::shared_ptr<TerminalManager> find(std::string_view label) const;
  // Takes the label's manager out and shuts it down; an unknown label
  // changes nothing.
  void remove(std::string_view label);
  // Takes every manager out and shuts each down.
  void shutdown_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TerminalManager>, std::less<>> managers_;
};

}  // namespace corvandel::state
