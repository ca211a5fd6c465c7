/*
 * Turns a worker's result into an exit status and, for a failure, one line that carries a category
 * in place of the error's message. The category is found by walking the error's causes: I/O errors
 * are named here, other types by namers that were added beforehand. These namers sit in one list
 * for the whole process, guarded by a mutex.
 */
#include "core/setup/diagnostics/worker_exit.h"
#include "core/setup/diagnostics/diagnostics_internal.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace corvandel::diagnostics {

namespace {

// Process-wide by design: the namers of the subsystems this program links.
struct Namers {
  std::mutex mutex;
  std::vector<CauseCategory> all;
};

Namers& namers() {
  // Built on first use, so a namer can be added even while other static objects are still being
  // set up.
  static Namers instance;
  return instance;
}

std::string io_category(const IoError& io) {
  // A stored code of 2 gives "os-code=Some(2)".
  std::string code = io.os_code ? "Some(" + std::to_string(*io.os_code) + ")" : "None";
  return "io-" + std::string(io_kind_name(io.kind)) + " os-code=" + code;
}

std::optional<std::string> category_of(const std::any& cause) {
  if (const auto* io = std::any_cast<IoError>(&cause)) return io_category(*io);
  Namers& registered = namers();
  // Held while the namers run, so a namer must not call add_cause_category: the thread would lock
  // the same mutex twice.
  std::lock_guard lock(registered.mutex);
  for (const CauseCategory& namer : registered.all) {
    // The namer added first wins when several know the cause.
    if (auto category = namer(cause)) return category;
  }
  return std::nullopt;
}

}  // namespace

void add_cause_category(CauseCategory category) {
  Namers& registered = namers();
  std::lock_guard lock(registered.mutex);
  registered.all.push_back(std::move(category));
}

std::string worker_error_category(const Error& error) {
  for (const std::any* cause : error.causes()) {
    if (auto category = category_of(*cause)) return *category;
  }
  return "unclassified-worker-error";
}

std::string worker_failure_line(std::string_view kind, long pid, const Error& error) {
  std::string line = "corvandel worker failed kind=";
  line.append(kind).append(" pid=").append(std::to_string(pid));
  line.append(" category=").append(worker_error_category(error));
  return line;
}

int worker_exit_code(std::string_view kind, const Result<void>& result,
                     const std::function<void(std::string_view)>& write_line) {
  if (result) return 0;
  write_line(worker_failure_line(kind, static_cast<long>(::getpid()), result.error()));
  return 1;
}

}  // namespace corvandel::diagnostics
