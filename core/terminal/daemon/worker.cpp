#include "core/terminal/daemon/worker.h"

#include "core/terminal/daemon/attach.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/registry.h"

namespace corvandel::daemon {

ServerOptions daemon_options(DaemonPaths paths) {
  return ServerOptions{std::move(paths), kEndedSessionRetention, registry::default_launcher(), kDaemonRingCapacity};
}

Result<void> run_daemon(const DaemonPaths& paths) { return server::run(daemon_options(paths)); }

std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args) {
  DaemonPaths paths = DaemonPaths::from_env();
  if (args.size() == 1 && args[0] == "--corvandel-daemon") return run_daemon(paths);
  if (args.size() == 2 && args[0] == "--corvandel-attach") return attach::run(paths, args[1]);
  return std::nullopt;
}

std::optional<std::string> cause_category(const std::any& cause) {
  if (const auto* error = std::any_cast<DaemonError>(&cause)) return std::string(error->category());
  return std::nullopt;
}

}  // namespace corvandel::daemon
