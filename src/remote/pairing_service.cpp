/*
 * Opens and closes phone pairing by keeping one token in the pairing store and one sidecar process
 * listening for the phone. A start validates its input, cancels the earlier token, creates a new
 * one, then reuses or launches the process and builds the link. The launch hands the process's
 * output to a reader thread and accepts the process only when its first line names the requested
 * address. Token and process share one mutex, which a start holds through the launch, so a cancel
 * or shutdown may wait for seconds behind it.
 */
#include "src/remote/pairing_service.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/control/approvals/approvals.h"
#include "core/control/control/control.h"
#include "core/remote/pairing/pairing.h"
#include "core/remote/sdk/pairing_store.h"

namespace corvandel::desktop_remote {

namespace {

constexpr std::uint16_t kDefaultPort = 4173;
// Added to the start time to fill expires_at. The store is not passed this value, so changing it
// alters only what the caller is told.
constexpr std::uint64_t kPairingLifetimeSecs = 300;
constexpr std::string_view kPhoneName = "Corvandel phone";
constexpr std::string_view kLinkLabel = "Corvandel on Linux";

constexpr std::string_view kNotPrivate =
    "Enter this computer\u2019s private Wi-Fi or VPN IP address. Public, loopback and wildcard addresses cannot be "
    "used for direct phone pairing.";
constexpr std::string_view kPortZero = "Choose a port between 1 and 65535.";
constexpr std::string_view kNoSidecar =
    "The bundled Corvandel CLI is unavailable. Reinstall the complete desktop app before enabling phone pairing.";
constexpr std::string_view kCouldNotStart = "Could not start the bundled phone service: ";
constexpr std::string_view kNotListening =
    "The phone service could not listen on this address and port. Check that the private IP belongs to this "
    "computer and the port is free. The desktop bundle must include the SDK-enabled CLI. No pairing code was "
    "activated.";

// Serves both as the size of one read and as the length at which an unfinished first line is given
// up.
constexpr std::size_t kLineBuffer = 8 * 1024;
constexpr auto kListenWait = std::chrono::seconds(5);

// A channel with room for one message: the first output line, or none
// when the output failed or ended first.
class FirstLine {
 public:
  void send(std::optional<std::string> line) {
    {
      std::lock_guard lock(mutex_);
      // The first message wins. The flag is needed beside line_ because an empty line_ could mean
      // either "nothing yet" or "ended without a line".
      if (sent_) return;
      sent_ = true;
      line_ = std::move(line);
    }
    ready_.notify_all();
  }

  std::optional<std::string> receive_within(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // Testing the flag covers a line sent before the wait began as well as spurious wakeups. A
    // timeout gives the same empty result as failed output, so the caller handles both alike.
    if (!ready_.wait_for(lock, limit, [this] { return sent_; })) return std::nullopt;
    return line_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool sent_ = false;
  std::optional<std::string> line_;
};

// Reads the service's output until it ends (or the owner stops the
// thread): the first line goes to `first`, everything after is dropped.
void read_output(const util::UniqueFd& pipe, FirstLine& first, const std::stop_token& stop) {
  std::string line;
  bool sent = false;
  std::array<char, kLineBuffer> chunk{};
  while (true) {
    // Waiting on the stop token too lets stop_and_join() end this loop while the pipe is silent
    // but still open.
    Result<bool> ready = util::wait_ready_or_stop(pipe.get(), POLLIN, stop);
    if (!ready || !*ready) break;
    ssize_t got = ::read(pipe.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Reading goes on after the line is settled, since a full pipe would block the service in its
    // next write.
    if (sent) continue;
    line.append(chunk.data(), static_cast<std::size_t>(got));
    // A line may arrive in pieces, so the search covers all text gathered so far, not just the
    // latest chunk.
    std::size_t newline = line.find('\n');
    if (newline != std::string::npos) {
      line.resize(newline + 1);
      first.send(std::move(line));
      sent = true;
    } else if (line.size() >= kLineBuffer) {
      // Longer than any listening line can be.
      first.send(std::nullopt);
      sent = true;
    }
  }
  // Wakes the launch at once when the output ends early, instead of leaving it to wait out its
  // full limit.
  if (!sent) first.send(std::nullopt);
}

// "corvandel sdk server listening on ws://host:port", an IPv6 host in
// brackets.
std::string listening_line(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 host, whose own colons would otherwise run into the one before the port.
  const bool bracketed = host.find(':') != std::string_view::npos;
  return fmt::format("corvandel sdk server listening on ws://{}{}{}:{}", bracketed ? "[" : "", host,
                     bracketed ? "]" : "", port);
}

std::string chosen_host(const std::optional<std::string>& given) {
  if (given) {
    std::string_view trimmed = util::trim_unicode(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return pairing::lan_ip();
}

// The sidecar path when it is absolute and names a regular file.
Result<std::string> bundled_sidecar() {
  std::string sidecar = control::cli_binary();
  std::error_code failed;
  // The error code overload keeps a path that cannot be examined from throwing; it counts as no
  // sidecar.
  if (!std::filesystem::path(sidecar).is_absolute() || !std::filesystem::is_regular_file(sidecar, failed)) {
    return fail(std::string(kNoSidecar));
  }
  return sidecar;
}

}  // namespace

bool SdkChild::exited() {
  Result<std::optional<int>> status = child_.try_wait();
  // The status is empty while the process still runs and filled once it has ended.
  return !status || status->has_value();
}

// The kill has to come before the wait, which would otherwise last as long as the service does. An
// explicit stop is followed by another from the destructor, so this must tolerate an ended
// process.
void SdkChild::stop() {
  (void)child_.kill();  // an ended process cannot be killed; it is reaped below
  (void)child_.wait();
  // The output ends with the process; the stop also ends the reader when
  // something the service started still holds the pipe.
  reader_.stop_and_join();
}

Result<std::unique_ptr<SdkChild>> launch_sdk(const std::string& sidecar, const std::string& host, std::uint16_t port) {
  util::Command command(sidecar);
  // Only standard output is piped, as the listening line is expected there. Error output is
  // discarded, which is why a failed launch answers with a general text.
  command.args({"serve", "--host", host, "--port", std::to_string(port), "--i-understand-lan-exposure"})
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Piped)
      .stderr_mode(util::Stdio::Null)
      .end_with_parent();
  Result<util::Child> spawned = util::spawn(command);
  if (!spawned) return fail(std::string(kCouldNotStart) + spawned.error().message());
  util::Child child = std::move(*spawned);

  // Shared with the reader thread, which keeps running after this function has returned.
  auto first = std::make_shared<FirstLine>();
  Result<util::OwnedThread> reader = util::OwnedThread::start(
      "phone-service", [pipe = std::move(child.stdout_pipe()), first](const std::stop_token& stop) {
        read_output(pipe, *first, stop);
      });
  // No SdkChild owns the process yet, so it has to be killed and reaped by hand.
  if (!reader) {
    (void)child.kill();
    (void)child.wait();
    return fail(std::string(kNotListening));
  }
  auto service = std::make_unique<SdkChild>(std::move(child), std::move(*reader));
  std::optional<std::string> line = first->receive_within(kListenWait);
  // Trimming removes the line's newline before the exact comparison. The last check catches a
  // process that announced itself and then ended.
  if (!line || util::trim_unicode(*line) != listening_line(host, port) || service->exited()) {
    service->stop();
    return fail(std::string(kNotListening));
  }
  return service;
}

RunningService::~RunningService() {
  (void)cancel();  // at exit nobody is left to tell
  stop();
}

Result<void> RunningService::cancel() {
  // Having no token counts as success, so cancelling twice is harmless.
  if (!token) return {};
  if (Result<void> cancelled = sdk::pairing::cancel_pairing(*token); !cancelled) {
    return fail(cancelled.error().message());
  }
  token.reset();
  return {};
}

void RunningService::stop() {
  // Emptying the member first makes a second stop do nothing and tells the next start that there
  // is no process to reuse.
  std::unique_ptr<SdkChild> held = std::move(child);
  if (held) held->stop();
}

RemotePairService::RemotePairService() : shared_(std::make_shared<Guarded>()) {}

Result<PairStart> RemotePairService::start(std::optional<std::string> given_host,
                                           std::optional<std::uint16_t> given_port) {
  // Taken before the lock and the launch, so the reported expiry errs on the early side: a start
  // at 1000 reports 1300 even if the launch takes 5 seconds.
  const std::uint64_t started = control::approvals::now_unix();
  std::string host = chosen_host(given_host);
  // The host, port and sidecar checks come before the lock, so a refused request leaves the open
  // token and the running service as they were.
  if (!pairing::private_pair_host(host)) return fail(std::string(kNotPrivate));
  const std::uint16_t port = given_port.value_or(kDefaultPort);
  if (port == 0) return fail(std::string(kPortZero));
  std::string sidecar = TRY(bundled_sidecar());

  std::lock_guard lock(shared_->mutex);
  RunningService& running = shared_->running;
  // A failed cancel ends the start here; going on would overwrite the held token and lose track of
  // it.
  TRY(running.cancel());
  Result<std::string> token = sdk::pairing::generate_pairing(kPhoneName, {});
  if (!token) return fail(token.error().message());
  // Recorded before the launch so that a failed launch can cancel it.
  running.token = *token;

  // A repeated start for the same host and port changes only the token. The pointer test must stay
  // first, because exited() is called through it.
  const bool reusable = running.child && running.host == host && running.port == port && !running.child->exited();
  if (!reusable) {
    // The old process must be gone before the new one listens, as both may want the same port.
    running.stop();
    Result<std::unique_ptr<SdkChild>> launched = launch_sdk(sidecar, host, port);
    if (!launched) {
      (void)running.cancel();  // the launch's message is what the user needs
      return fail(launched.error().message());
    }
    running.child = std::move(*launched);
    running.host = host;
    running.port = port;
  }

  Result<std::string> link = pairing::direct_pair_link(host, port, *token, kLinkLabel);
  if (!link) return fail(link.error().message());
  return PairStart{std::move(host), port, std::move(*token), started + kPairingLifetimeSecs, std::move(*link)};
}

Result<void> RemotePairService::cancel() {
  std::lock_guard lock(shared_->mutex);
  RunningService& running = shared_->running;
  TRY(running.cancel());
  Result<std::vector<sdk::pairing::DeviceInfo>> devices = sdk::pairing::list_devices();
  // When the list cannot be read, the service keeps running, since a paired phone may depend on
  // it. The token is already cancelled by then.
  if (!devices) return fail(devices.error().message());
  // A paired phone keeps using the service.
  if (devices->empty()) running.stop();
  return {};
}

void RemotePairService::shutdown() {
  std::lock_guard lock(shared_->mutex);
  (void)shared_->running.cancel();  // the application is going away either way
  shared_->running.stop();
}

}  // namespace corvandel::desktop_remote
