// Recording how a handoff launch ended in the project's handoff ledger.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/util/error.h"

namespace corvandel::desktop_handoff {

// Sets the entry to launched, or to failed with the error text or "Launch
// interrupted" when there is none; returns the ledger's result.
[[nodiscard]] Result<void> record_handoff_outcome(const std::filesystem::path& project, const std::string& entry_id,
                                                  bool launched, const std::optional<std::string>& error);

}  // namespace corvandel::desktop_handoff
