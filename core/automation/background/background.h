// The background scheduler: a detached process per workflow store folder
// (`corvandel-desktop --corvandel-scheduler <store>`) that hosts the
// automation runner and answers status and stop requests on a private
// Unix socket, and the client handle that finds, starts and stops it.
//
// Protocol: one compact JSON line each way per connection, each at most
// 8192 bytes with its newline. Requests {"action":"status"} and
// {"action":"stop","owner":"…"}; replies {"status":…,"error":…}.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <signal.h>

#include "core/automation/service/service.h"
#include "core/base/util/error.h"

namespace corvandel::automations::background {

using service::SchedulerStatus;

inline constexpr std::size_t kMessageLimit = 8192;
inline constexpr const char* kStartLockName = "scheduler-start.lock";
inline constexpr const char* kStartLogName = "scheduler-start.log";

inline constexpr std::string_view kInvalidMessage = "Invalid scheduler control message";
inline constexpr std::string_view kOwnerChanged = "Scheduler owner changed; refresh before stopping it";
inline constexpr std::string_view kStoppingMessage =
    "Stopping the shared scheduler and cancelling active automation and conversation workers; saved work is "
    "retained.";
inline constexpr std::string_view kStoppedOrUnavailable =
    "Background scheduler stopped or unavailable. Start it to resume enabled schedules; missed intervals coalesce "
    "into one run. Existing definitions and history are retained.";

struct Request {
  enum class Action { Status, Stop };
  Action action = Action::Status;
  // The owner a stop expects; empty for a status.
  std::string owner;

  bool operator==(const Request&) const = default;
};

struct Reply {
  std::optional<SchedulerStatus> status;
  std::optional<std::string> error;

  bool operator==(const Reply&) const = default;
};

// The request and reply lines without their newline.
std::string request_line(const Request& request);
std::string reply_line(const Reply& reply);

// Reads one framed line from a connected socket and parses it: the read's
// own error (a time-out, say), "stream did not contain valid UTF-8", "Invalid
// scheduler control message" for an empty line, one over 8192 bytes or one
// without its newline, or the JSON reader's error.
template <class Message>
[[nodiscard]] Result<Message> read_message(int fd);
template <>
[[nodiscard]] Result<Request> read_message<Request>(int fd);
template <>
[[nodiscard]] Result<Reply> read_message<Reply>(int fd);

// "/tmp/corvandel-schedulers-<effective user id>".
std::filesystem::path socket_directory();
// The store folder's socket in the socket folder, which is created (0700)
// when missing and must be a folder of this user with mode 0700.
[[nodiscard]] Result<std::filesystem::path> socket_path(const std::filesystem::path& store_directory);

// One request to the store folder's scheduler: a status without an owner, a
// stop with one. The reply's error text fails the call.
[[nodiscard]] Result<SchedulerStatus> request(const std::filesystem::path& store_directory,
                                              std::optional<std::string_view> owner);

// The scheduler process role. None when the arguments (after the program
// name) do not begin with "--corvandel-scheduler"; otherwise the role's
// result, whose error has also gone to standard error as "corvandel
// scheduler: " and its chain.
std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args);

// The role's body with SIGTERM, SIGHUP and SIGINT taken over for an orderly
// stop.
[[nodiscard]] Result<void> run(const std::filesystem::path& store_directory);
// The scheduler process: starts the runner, serves the socket once the
// runner holds its lock, and shuts the runner down.
[[nodiscard]] Result<void> run_control(const std::filesystem::path& store_directory);

// Only sets the signal-received flag.
void foreground_signal(int signal);

// SIGTERM, SIGHUP and SIGINT handled by foreground_signal, without restarting
// interrupted calls; one holder per process. Dropping it restores the
// earlier actions.
class ForegroundSignals {
 public:
  [[nodiscard]] static Result<ForegroundSignals> install();
  ForegroundSignals(ForegroundSignals&& other) noexcept : saved_(std::exchange(other.saved_, {})) {}
  ForegroundSignals& operator=(ForegroundSignals&&) = delete;
  ~ForegroundSignals();

  // Whether a termination signal arrived since install.
  static bool received();
  // Woken (util::wake) by each termination signal; -1 while no holder
  // lives.
  static int wake_fd();

 private:
  using Saved = std::vector<std::pair<int, struct sigaction>>;
  explicit ForegroundSignals(Saved saved) : saved_(std::move(saved)) {}
  static void restore(Saved& saved);
  Saved saved_;
};

// The client handle of the desktop, the automation commands and the
// control tools.
class BackgroundScheduler {
 public:
  BackgroundScheduler(std::filesystem::path store_directory, std::filesystem::path executable);
  // Builds the handle and makes sure a scheduler runs; a failure stays
  // recorded for status().
  static BackgroundScheduler start(std::filesystem::path store_directory, std::filesystem::path executable);

  BackgroundScheduler(BackgroundScheduler&&) noexcept;
  BackgroundScheduler& operator=(BackgroundScheduler&&) noexcept;
  ~BackgroundScheduler();

  // Finds the running scheduler or starts one, under the store folder's
  // start lock, and returns its status.
  [[nodiscard]] Result<SchedulerStatus> ensure_running();
  // The scheduler's status; when none answers, a stopped status whose
  // message is the last start failure or the stopped-or-unavailable text.
  SchedulerStatus status() const;
  // stop_owner for the owner the user last saw; an empty owner is refused.
  [[nodiscard]] Result<void> stop_expected(std::string_view owner);
  // Asks the scheduler to stop if `owner` still runs it, and waits until it
  // has. Never signals a process.
  [[nodiscard]] Result<void> stop_owner(std::string_view owner);

  const std::filesystem::path& store_directory() const { return store_directory_; }

 private:
  struct LastError;
  Result<SchedulerStatus> start_locked(const std::filesystem::path& canonical);
  std::filesystem::path store_directory_;
  std::filesystem::path executable_;
  std::unique_ptr<LastError> last_error_;
};

}  // namespace corvandel::automations::background
