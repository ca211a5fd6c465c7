// Typed column reads, parameter binding and small text rules shared by the
// store's operations and by the subsystems that keep their tables in the
// store (automations), so that a project folder is written one way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/sqlite_params.h"
#include "core/base/util/text.h"

namespace corvandel::workflows::rows {

// A text column; any other storage class is a typed error.
[[nodiscard]] Result<std::string> text(const util::Statement& row, int column);
[[nodiscard]] Result<std::optional<std::string>> optional_text(const util::Statement& row, int column);
[[nodiscard]] Result<std::int64_t> integer(const util::Statement& row, int column);
[[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(const util::Statement& row, int column);
// A value of the column that does not convert to the record's field.
Error conversion_failure(int column, std::string_view type, Error cause);

// The project folder as the store compares it: its path as text, invalid
// UTF-8 replaced.
std::string workspace_text(const std::filesystem::path& project);

using util::first_chars;

// ---- binding (shared with stores outside the workflow store) ----

using util::bind_one;
using util::execute;
using util::prepare;

}  // namespace corvandel::workflows::rows
