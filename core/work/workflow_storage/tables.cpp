/*
 * Decides which table names of an older store are accepted and quotes names for SQL; the name
 * lists come from the header.
 */
#include "core/work/workflow_storage/tables.h"

#include <algorithm>

namespace corvandel::workflow_storage::tables {

bool supported(std::string_view table) {
  auto listed = [&](const auto& list) { return std::find(list.begin(), list.end(), table) != list.end(); };
  return listed(kCopyOrder) || listed(kDerived) || table == kIgnored;
}

std::string quoted(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    // Doubling keeps an inner quote inside the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace corvandel::workflow_storage::tables
