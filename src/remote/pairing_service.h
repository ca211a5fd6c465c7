// Phone pairing: the open pairing token this desktop created and the phone
// service (the CLI sidecar's `serve` role) listening on a private address
// for the phone that scans the pair link.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/process.h"

namespace corvandel::desktop_remote {

// The answer to a start: where the phone service listens and the link
// that carries its address and the new token.
struct PairStart {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
  std::uint64_t expires_at = 0;
  std::string link;
};

// A started phone service. Its output is read by a thread of its own to
// the end: the first line is handed to the launch, the rest discarded, so
// the service never writes into a closed pipe (SIGPIPE would end it).
class SdkChild {
 public:
  SdkChild(util::Child child, util::OwnedThread reader) : child_(std::move(child)), reader_(std::move(reader)) {}
  // Not movable: a moved util::Child keeps its pid, and two owners would
  // both reap it.
  SdkChild(const SdkChild&) = delete;
  SdkChild& operator=(const SdkChild&) = delete;
  ~SdkChild() { stop(); }

  pid_t id() const { return child_.id(); }
  // A non-blocking check; a failed check counts as exited.
  bool exited();
  // SIGKILL, reaped, and the reader joined. Failures (an ended process)
  // are ignored.
  void stop();

 private:
  util::Child child_;
  util::OwnedThread reader_;
};

// Starts the sidecar as the phone service for that address and waits up
// to 5 seconds for its listening line; anything else kills it.
[[nodiscard]] Result<std::unique_ptr<SdkChild>> launch_sdk(const std::string& sidecar, const std::string& host, std::uint16_t port);

// What the desktop runs for phone pairing; guarded by the service's lock.
struct RunningService {
  std::string host;
  std::optional<std::string> token;
  std::unique_ptr<SdkChild> child;
  std::uint16_t port = 0;

  RunningService() = default;
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  ~RunningService();

  // Cancels the held token in the pairing store; on failure it stays held.
  [[nodiscard]] Result<void> cancel();
  // Kills and reaps the held phone service.
  void stop();
};

// The registered state: every copy reaches the same RunningService.
class RemotePairService {
 public:
  RemotePairService();

  // A new token and a phone service for the host (the LAN address when
  // none or blank) and port (4173 when none).
  [[nodiscard]] Result<PairStart> start(std::optional<std::string> host, std::optional<std::uint16_t> port);
  // Cancels the open token; the phone service stops unless a device is
  // paired.
  [[nodiscard]] Result<void> cancel();
  // At application exit: the token cancelled, the service stopped.
  void shutdown();

 private:
  struct Guarded {
    std::mutex mutex;
    RunningService running;
  };
  std::shared_ptr<Guarded> shared_;
};

}  // namespace corvandel::desktop_remote
