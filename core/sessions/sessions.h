// The native session a provider session binding names, in the form that
// task runs and terminal launches report.
#pragma once

#include <optional>

#include "core/desktop_handoff/desktop_handoff.h"
#include "core/workflows/native_runs.h"

namespace corvandel::sessions {

// The session of an Exact binding; none for a Fresh or Untracked one, whose
// session is not confirmed.
std::optional<workflows::NativeTaskSession> native_identity(const desktop_handoff::ProviderSessionBinding& binding);

}  // namespace corvandel::sessions
