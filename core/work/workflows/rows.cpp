#include "core/work/workflows/rows.h"

#include <fmt/core.h>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::workflows::rows {
namespace {

std::string_view type_name(util::ColumnType type) {
  switch (type) {
    case util::ColumnType::Null: return "Null";
    case util::ColumnType::Integer: return "Integer";
    case util::ColumnType::Real: return "Real";
    case util::ColumnType::Text: return "Text";
    case util::ColumnType::Blob: return "Blob";
  }
  return "Null";
}

Error invalid_type(const util::Statement& row, int column) {
  return Error::msg(fmt::format("Invalid column type {} at index: {}", type_name(row.column_type(column)), column));
}

}  // namespace

Result<std::string> text(const util::Statement& row, int column) {
  if (row.column_type(column) != util::ColumnType::Text) return fail(invalid_type(row, column));
  return row.column_text(column);
}

Result<std::optional<std::string>> optional_text(const util::Statement& row, int column) {
  if (row.column_type(column) == util::ColumnType::Null) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text(row, column)));
}

Result<std::int64_t> integer(const util::Statement& row, int column) {
  if (row.column_type(column) != util::ColumnType::Integer) return fail(invalid_type(row, column));
  return row.column_int64(column);
}

Result<std::optional<std::int64_t>> optional_integer(const util::Statement& row, int column) {
  if (row.column_type(column) == util::ColumnType::Null) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(integer(row, column)));
}

Error conversion_failure(int column, std::string_view type, Error cause) {
  return std::move(cause).context(fmt::format("Conversion error from type {} at index: {}", type, column));
}

std::string workspace_text(const std::filesystem::path& project) { return util::path_text(project); }

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < limit && end < text.size(); ++count) util::next_code_point(text, end);
  return std::string(text.substr(0, end));
}

}  // namespace corvandel::workflows::rows
