#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/automation/background/background.h"
#include "core/base/util/wake_fd.h"

namespace corvandel::automations::background {

namespace {

constexpr std::string_view kMarker = "--corvandel-scheduler";

// Process-wide by nature: signal handlers are.
std::atomic<bool> g_installed{false};
std::atomic<bool> g_received{false};
std::atomic<int> g_wake_fd{-1};

}  // namespace

void foreground_signal(int) {
  g_received.store(true);
  if (const int fd = g_wake_fd.load(); fd >= 0) util::wake(fd);
}

bool ForegroundSignals::received() { return g_received.load(); }

int ForegroundSignals::wake_fd() { return g_wake_fd.load(); }

void ForegroundSignals::restore(Saved& saved) {
  for (auto entry = saved.rbegin(); entry != saved.rend(); ++entry) (void)::sigaction(entry->first, &entry->second, nullptr);
  saved.clear();
  // Closed only once no handler of ours can write to it.
  if (const int fd = g_wake_fd.exchange(-1); fd >= 0) ::close(fd);
}

Result<ForegroundSignals> ForegroundSignals::install() {
  bool free = false;
  if (!g_installed.compare_exchange_strong(free, true)) {
    return fail("A foreground scheduler already owns the process signal handlers");
  }
  g_received.store(false);
  auto wake = util::make_wake_fd();
  if (!wake) {
    g_installed.store(false);
    return fail(std::move(wake).error().context("Could not install foreground scheduler signal handlers"));
  }
  g_wake_fd.store(wake->release());
  Saved saved;
  // SIGHUP too: a scheduler outlives the session that started it, and a
  // hang-up sent by hand or at logout asks for the same orderly stop.
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    // No SA_RESTART: a blocked call returns at once and the loop sees the flag.
    struct sigaction action {};
    action.sa_handler = foreground_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (::sigaction(signal, &action, &previous) != 0) {
      Error error = Error::last_os();
      restore(saved);
      g_installed.store(false);
      return fail(std::move(error).context("Could not install foreground scheduler signal handlers"));
    }
    saved.emplace_back(signal, previous);
  }
  return ForegroundSignals(std::move(saved));
}

ForegroundSignals::~ForegroundSignals() {
  if (saved_.empty()) return;
  restore(saved_);
  g_installed.store(false);
}

Result<void> run(const std::filesystem::path& store_directory) {
  ForegroundSignals signals = TRY(ForegroundSignals::install());
  return run_control(store_directory);
}

std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != kMarker) return std::nullopt;
  Result<void> result = args.size() == 2 ? run(args[1]) : fail("Invalid scheduler invocation");
  if (!result) std::fprintf(stderr, "corvandel scheduler: %s\n", result.error().full_message().c_str());
  return result;
}

}  // namespace corvandel::automations::background
