/*
 * Answers which executable roles start from: the named override if set, otherwise the running one.
 */
#include "src/state/executable.h"

#include <optional>
#include <utility>

#include "core/base/util/process_info.h"

namespace corvandel::state {

namespace {

// The override has no lock, so it must be set before other threads read it.
std::optional<std::filesystem::path>& roles_executable() {
  static std::optional<std::filesystem::path> named;
  return named;
}

}  // namespace

Result<std::filesystem::path> current_executable() {
  if (const auto& named = roles_executable()) return *named;
  return util::current_executable();
}

void start_roles_from(std::filesystem::path executable) { roles_executable() = std::move(executable); }

}  // namespace corvandel::state
