// The line format's internals, shared by the ledger's files and its tests.
#pragma once

#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/work/ledger/ledger.h"

namespace corvandel::ledger {

// to_line, refused with "could not serialize ledger entry" when a text is
// not valid UTF-8 rather than written with replaced characters.
[[nodiscard]] Result<std::string> checked_line(const LedgerEntry& entry);

// Reads a line of the object form with plain values (keys in any order,
// white space between tokens) straight into `entry`, reusing its buffers.
// False leaves the line to parse_line_in_full, which alone refuses lines
// and words why: it also takes whatever this reader does not (the array
// form, keys outside the table, \u escapes, long numbers), and on false
// `entry` holds no meaningful value.
bool read_common_line(std::string_view line, LedgerEntry& entry);
// The reading rules applied through a whole JSON parse of the line.
[[nodiscard]] Result<LedgerEntry> parse_line_in_full(std::string_view line);

}  // namespace corvandel::ledger
