/*
 * Passes column reads and path text on to the util helpers, so that the store's row readers go
 * through one set of names, and words the error for a column whose value does not convert.
 */
#include "core/work/workflows/rows.h"

#include <fmt/core.h>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::workflows::rows {

Result<std::string> text(const util::Statement& row, int column) { return util::text_column(row, column); }

Result<std::optional<std::string>> optional_text(const util::Statement& row, int column) {
  return util::optional_text_column(row, column);
}

Result<std::int64_t> integer(const util::Statement& row, int column) { return util::integer_column(row, column); }

Result<std::optional<std::int64_t>> optional_integer(const util::Statement& row, int column) {
  return util::optional_integer_column(row, column);
}

// Keeps the cause and adds the column to it, for example "Conversion error from type Text at
// index: 8".
Error conversion_failure(int column, std::string_view type, Error cause) {
  return std::move(cause).context(fmt::format("Conversion error from type {} at index: {}", type, column));
}

std::string workspace_text(const std::filesystem::path& project) { return util::path_text(project); }

}  // namespace corvandel::workflows::rows
