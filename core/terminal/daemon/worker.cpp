#include "core/terminal/daemon/worker.h"

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "core/base/util/termination.h"
#include "core/terminal/daemon/attach.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/registry.h"
#include "core/terminal/daemon/server.h"

namespace corvandel::daemon {

namespace {

constexpr std::uint64_t kDaemonRingCapacity = 0x400000;
// Ended sessions without binding (closed shell tabs) keep their record a
// day; at the session limit an ended session gives its place sooner.
constexpr std::chrono::hours kEndedSessionRetention{24};

// Runs the daemon of the folder until it is asked to shut down, or a
// termination signal stops it the same way: every record written first.
Result<void> run_daemon(const DaemonPaths& paths) {
  std::stop_source signalled;
  auto watch = TRY(util::TerminationWatch::start([signalled]() mutable { signalled.request_stop(); }));
  ServerOptions options{paths, kEndedSessionRetention, registry::default_launcher(), kDaemonRingCapacity, nullptr};
  options.stop = signalled.get_token();
  return server::run(std::move(options));
}

}  // namespace

std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args) {
  DaemonPaths paths = DaemonPaths::from_env();
  if (args.size() == 1 && args[0] == "--corvandel-daemon") return run_daemon(paths);
  if (is_attach_bridge(args)) return attach::run(paths, args[1]);
  return std::nullopt;
}

bool is_attach_bridge(const std::vector<std::string>& args) {
  return args.size() == 2 && args[0] == "--corvandel-attach";
}

std::optional<std::string> cause_category(const std::any& cause) {
  if (const auto* error = std::any_cast<DaemonError>(&cause)) return std::string(error->category());
  return std::nullopt;
}

}  // namespace corvandel::daemon
