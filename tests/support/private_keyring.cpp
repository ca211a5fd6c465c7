/*
 * Starts a D-Bus session bus and a GNOME keyring daemon that live entirely in a test's folder, and
 * waits until the Secret Service is on that bus. The order is fixed: the bus prints the address
 * that both the keyring and the waiting gdbus need. An exception on the way becomes the text in
 * failure_ instead of leaving the constructor. The destructor stops whatever was started.
 */
#include "tests/support/private_keyring.h"

#include <unistd.h>

#include <stdexcept>

#include "core/base/process_group/process_group.h"
#include "core/base/util/paths.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPassword = "throw-away-test-password";

// The first line a child writes, without its line break; empty when the
// child closes its output first.
std::string first_line(util::UniqueFd& out) {
  std::string line;
  char c = 0;
  while (true) {
    // Reads single bytes so that nothing after the line break is taken from the pipe.
    const ssize_t got = ::read(out.get(), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A failed status query counts as exited too, so a wait on this can't go on forever over a child
// that can't be queried.
bool exited(util::Child& child) {
  auto status = child.try_wait();
  return !status || status->has_value();
}

// The daemons see only the test's folders: their own HOME, keyrings and
// runtime folder, and no other keyring's control socket.
util::Command& private_environment(util::Command& command, const fs::path& folder) {
  // Leaves the bus address to the caller: the bus daemon must not inherit one, and the keyring
  // gets the private one. Returns the same command for chaining.
  return command.env("HOME", util::path_text(folder / "home"))
      .env("XDG_DATA_HOME", util::path_text(folder / "data"))
      .env("XDG_CONFIG_HOME", util::path_text(folder / "config"))
      .env("XDG_CACHE_HOME", util::path_text(folder / "cache"))
      .env("XDG_RUNTIME_DIR", util::path_text(folder / "runtime"))
      .env_remove("GNOME_KEYRING_CONTROL")
      .env_remove("SSH_AUTH_SOCK");
}

}  // namespace

PrivateKeyring::PrivateKeyring(const fs::path& folder) {
  try {
    start(folder);
  } catch (const std::exception& failed) {
    // Because the constructor still completes, the destructor runs and stops a bus that had
    // started before the keyring failed.
    failure_ = failed.what();
  }
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring goes first, while the bus it is connected to still runs.
  stop(keyring_);
  stop(bus_);
}

void PrivateKeyring::start(const fs::path& folder) {
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(folder / sub);
  // The runtime folder is for its owner alone, as XDG_RUNTIME_DIR requires.
  fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  start_bus(folder);
  start_keyring(folder);
  wait_for_service();
}

void PrivateKeyring::start_bus(const fs::path& folder) {
  util::Command command("dbus-daemon");
  // With --nofork the daemon stays the spawned child, so bus_ refers to the process that has to be
  // stopped.
  command.args({"--session", "--nofork", "--nopidfile", "--address=unix:path=" + util::path_text(folder / "bus"),
                "--print-address=1"});
  private_environment(command, folder).env_remove("DBUS_SESSION_BUS_ADDRESS");
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null).process_group(0);
  auto started = util::spawn(command);
  if (!started) throw std::runtime_error("dbus-daemon: " + started.error().full_message());
  bus_ = std::move(*started);
  // The daemon prints its address once it listens.
  bus_address_ = first_line(bus_.stdout_pipe());
  // An empty line means the output ended before an address came.
  if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

void PrivateKeyring::start_keyring(const fs::path& folder) {
  util::Command command("gnome-keyring-daemon");
  // --foreground keeps the daemon as our child, and --unlock makes it read the password from
  // standard input.
  command.args({"--foreground", "--unlock", "--components=secrets"});
  private_environment(command, folder).env("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  command.stdin_mode(util::Stdio::Piped)
      .stdout_mode(util::Stdio::Null)
      .stderr_mode(util::Stdio::Null)
      .process_group(0);
  auto started = util::spawn(command);
  if (!started) throw std::runtime_error("gnome-keyring-daemon: " + started.error().full_message());
  keyring_ = std::move(*started);
  // The password unlocks (first creates) the login keyring; end of input
  // ends it.
  (void)util::write_all(keyring_.stdin_pipe().get(), kPassword.data(), kPassword.size());
  keyring_.stdin_pipe().reset();
}

void PrivateKeyring::wait_for_service() {
  util::Command command("gdbus");
  // gdbus wait blocks until the name has an owner on the bus, so its exit marks the service as
  // present.
  command.args({"wait", "--address", bus_address_, "org.freedesktop.secrets"})
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Null)
      .process_group(0);
  auto started = util::spawn(command);
  if (!started) throw std::runtime_error("gdbus wait: " + started.error().full_message());
  util::Child waiter = std::move(*started);
  // Watches the keyring as well, since the name would never appear once that daemon has died.
  wait_until([&] { return exited(waiter) || exited(keyring_); });
  // With the waiter still running, it was the keyring that ended. The waiter is stopped here, so
  // it doesn't outlive the failure.
  if (!exited(waiter)) {
    stop(waiter);
    throw std::runtime_error("gnome-keyring-daemon ended before its Secret Service answered");
  }
  if (util::exit_code(waiter.status().value_or(-1)) != 0) throw std::runtime_error("gdbus wait failed");
}

void PrivateKeyring::stop(util::Child& child) {
  // Skips a child that never started or whose status is already known, which lets the destructor
  // run after a start that failed halfway.
  if (child.id() <= 0 || child.status()) return;
  (void)process_group::terminate(child);
  (void)child.wait();
}

}  // namespace corvandel::testing
