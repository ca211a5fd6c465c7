#include "core/work/desktop_handoff/outcome.h"

#include <mutex>
#include <utility>

namespace corvandel::desktop_handoff {

namespace {

// The one process-wide seam to the ledger, set at start-up.
struct LedgerSeam {
  std::mutex mutex;
  LedgerStatusUpdate update;
};

LedgerSeam& ledger_seam() {
  static LedgerSeam seam;
  return seam;
}

}  // namespace

void set_ledger_status_update(LedgerStatusUpdate update) {
  auto& seam = ledger_seam();
  std::lock_guard lock(seam.mutex);
  seam.update = std::move(update);
}

Result<void> record_handoff_outcome(const std::filesystem::path& project, const std::string& entry_id, bool launched,
                                    const std::optional<std::string>& error) {
  LedgerStatusUpdate update;
  {
    auto& seam = ledger_seam();
    std::lock_guard lock(seam.mutex);
    update = seam.update;
  }
  if (!update) return fail("the handoff ledger is not available");
  LaunchOutcomeStatus status{launched, launched ? std::string() : error.value_or("Launch interrupted")};
  return update(project, entry_id, status);
}

}  // namespace corvandel::desktop_handoff
