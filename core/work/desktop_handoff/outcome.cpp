/*
 * Turns a launch result into one ledger status and hands it to the ledger's update, whose result
 * goes back unchanged; an error text that comes with a successful launch is ignored.
 */
#include "core/work/desktop_handoff/outcome.h"

#include <utility>

#include "core/work/ledger/ledger.h"

namespace corvandel::desktop_handoff {

Result<void> record_handoff_outcome(const std::filesystem::path& project, const std::string& entry_id, bool launched,
                                    const std::optional<std::string>& error) {
  auto status = launched ? ledger::LedgerStatus::launched()
                         : ledger::LedgerStatus::failed(error.value_or("Launch interrupted"));
  return ledger::update_status(project, entry_id, std::move(status));
}

}  // namespace corvandel::desktop_handoff
