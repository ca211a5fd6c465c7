// Recording how a handoff launch ended in the project's handoff ledger.
//
// The ledger belongs to a later subsystem; it plugs its status update in
// at start-up, so this module needs nothing of it but that one call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/util/error.h"

namespace corvandel::desktop_handoff {

// The ledger state a launch outcome sets: "launched", or "failed" with its
// reason.
struct LaunchOutcomeStatus {
  bool launched = false;
  std::string reason;  // set when not launched

  bool operator==(const LaunchOutcomeStatus&) const = default;
};

// The ledger's status update: project folder, ledger entry id, new state.
using LedgerStatusUpdate =
    std::function<Result<void>(const std::filesystem::path& project, const std::string& entry_id,
                               const LaunchOutcomeStatus& status)>;

// Installs the ledger's update (process-wide); an empty function removes it.
void set_ledger_status_update(LedgerStatusUpdate update);

// Sets the entry to launched, or to failed with the error text or "Launch
// interrupted" when there is none; returns the ledger's result. Fails
// when no ledger is installed, since the outcome would be lost.
[[nodiscard]] Result<void> record_handoff_outcome(const std::filesystem::path& project, const std::string& entry_id,
                                                  bool launched, const std::optional<std::string>& error);

}  // namespace corvandel::desktop_handoff
