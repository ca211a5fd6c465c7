// A private Secret Service for tests: a session dbus-daemon and a
// gnome-keyring-daemon (secrets only), its login keyring unlocked with a
// throw-away password, both with HOME and XDG folders inside the test's
// folder. Both are stopped and reaped when the object ends.
//
// Point a child at it with DBUS_SESSION_BUS_ADDRESS = bus_address() (the
// command harness takes env pairs), or this process, before its first use
// of libsecret: GLib keeps its first session bus connection for the life of
// the process, and by default ends the process when that bus goes away.
// End the children that use the bus before this object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/base/util/process.h"

namespace corvandel::testing {

class PrivateKeyring {
 public:
  // Starts both under `folder` (created) and returns once the Secret
  // Service answers on the bus, or once either daemon has failed.
  explicit PrivateKeyring(const std::filesystem::path& folder);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Why it could not start; empty when it runs.
  const std::string& failure() const { return failure_; }
  bool running() const { return failure_.empty(); }
  const std::string& bus_address() const { return bus_address_; }

 private:
  void start(const std::filesystem::path& folder);
  void start_bus(const std::filesystem::path& folder);
  void start_keyring(const std::filesystem::path& folder);
  void wait_for_service();
  void stop(util::Child& child);

  util::Child bus_;
  util::Child keyring_;
  std::string bus_address_;
  std::string failure_;
};

}  // namespace corvandel::testing
