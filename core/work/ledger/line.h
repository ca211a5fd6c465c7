// The line an append writes; internal to the ledger.
#pragma once

#include <string>

#include "core/base/util/error.h"
#include "core/work/ledger/ledger.h"

namespace corvandel::ledger {

// to_line, refused with "could not serialize ledger entry" when a text is
// not valid UTF-8 rather than written with replaced characters.
[[nodiscard]] Result<std::string> checked_line(const LedgerEntry& entry);

}  // namespace corvandel::ledger
