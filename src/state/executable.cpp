#include "src/state/executable.h"

#include <system_error>

namespace corvandel::state {

Result<std::filesystem::path> current_executable() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::os(error.value()));
  return self;
}

}  // namespace corvandel::state
