// Rows of Antigravity's databases read by storage class: its columns are
// loosely typed, and whether a value is TEXT, INTEGER, BLOB or NULL
// decides how it is read. Internal to the agy reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::adapters::agy {

class Rows {
 public:
  [[nodiscard]] static Result<Rows> prepare(util::Database& db, std::string_view sql);

  // True with a row ready, false when done.
  [[nodiscard]] Result<bool> next();

  // A TEXT value holding valid UTF-8; none for every other value.
  std::optional<std::string> text(int column) const;
  // An INTEGER value; none for every other value.
  std::optional<std::int64_t> integer(int column) const;
  // A BLOB's bytes, or none for NULL; false for every other value.
  bool blob_or_null(int column, std::optional<std::string>& out) const;
  // Any value as text: TEXT (invalid UTF-8 replaced), an INTEGER's digits,
  // a REAL in the shortest plain decimal form, "" for NULL and BLOB.
  std::string value_or_number(int column) const;

 private:
  explicit Rows(util::Statement statement) : statement_(std::move(statement)) {}
  util::Statement statement_;
};

}  // namespace corvandel::adapters::agy
