// The one call a process role makes so that the agents it launches recall
// and save memory; kept apart from the hooks' header, which needs the
// configuration's types.
#pragma once

namespace corvandel::memory_bridge::hooks {

// Installs the hooks behind the launches' seam (memory_bridge::set_recall)
// for this process.
void install();

}  // namespace corvandel::memory_bridge::hooks
