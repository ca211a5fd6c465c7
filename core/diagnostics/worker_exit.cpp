#include "core/diagnostics/worker_exit.h"

#include <unistd.h>

namespace corvandel::diagnostics {

// The terminal daemon's protocol errors get categories of their own when
// that error type joins the core; until then they count as unclassified.
std::string worker_error_category(const Error& error) {
  if (const IoError* io = error.io_error()) {
    std::string code = io->os_code ? "Some(" + std::to_string(*io->os_code) + ")" : "None";
    return "io-" + std::string(io_kind_name(io->kind)) + " os-code=" + code;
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
