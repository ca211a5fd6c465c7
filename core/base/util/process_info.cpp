/*
 * Words a raw wait status for people, and finds the running program by reading the link the kernel
 * keeps at /proc/self/exe.
 */
#include "core/base/util/process_info.h"

#include <string.h>
#include <sys/wait.h>

#include <system_error>

namespace corvandel::util {

std::string status_words(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    // sigabbrev_np gives "SEGV" without the prefix, or null for a number it has no name for.
    // Status 139 (128 + 11) becomes "signal: 11 (SIGSEGV) (core dumped)".
    const char* name = sigabbrev_np(number);
    std::string words = "signal: " + std::to_string(number);
    if (name != nullptr) words += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) words += " (core dumped)";
    return words;
  }
  return "unknown wait status " + std::to_string(wait_status);
}

Result<std::filesystem::path> current_executable() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::os(error.value()));
  return self;
}

}  // namespace corvandel::util
