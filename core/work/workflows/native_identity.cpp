/*
 * Converts a provider binding into the session record of a task run; nothing is validated here, so
 * record_native_binding calls validate before storing.
 */
#include "core/work/workflows/native_runs.h"

namespace corvandel::sessions {

std::optional<workflows::NativeTaskSession> native_identity(const desktop_handoff::ProviderSessionBinding& binding) {
  const auto* exact = binding.origin.exact();
  if (exact == nullptr) return std::nullopt;
  // Positional: the values must follow the field order of NativeTaskSession.
  return workflows::NativeTaskSession{binding.agent, exact->session.id, exact->session.cwd,
                                      exact->session.native_path};
}

}  // namespace corvandel::sessions
