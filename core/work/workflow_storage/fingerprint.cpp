// The content fingerprint of an older store: every value of every supported
// table fed, as it is read, into one SHA-256 digest.
#include <cstdint>
#include <cstring>

#include "core/base/util/digest.h"
#include "core/work/workflow_storage/tables.h"
#include "core/work/workflow_storage/workflow_storage.h"

namespace corvandel::workflow_storage {
namespace {

// Shifts put the low byte first whatever the machine's own byte order: 258 (0x0102) gives the
// bytes 02 01 and then six zeros.
void append_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Tag byte and payload of one stored value.
std::string encode_value(const util::Statement& row, int column) {
  // The tag keeps classes apart whose payloads are equal: integer 0 and real 0.0 both have eight
  // zero bytes, and only the tags 1 and 2 differ.
  std::string out;
  switch (row.column_type(column)) {
    case util::ColumnType::Null:
      out += '\0';
      break;
    case util::ColumnType::Integer:
      out += '\1';
      append_le64(out, static_cast<std::uint64_t>(row.column_int64(column)));
      break;
    case util::ColumnType::Real: {
      out += '\2';
      double value = row.column_double(column);
      std::uint64_t bits;
      static_assert(sizeof bits == sizeof value);
      // Copies the bits of the number as they are, so no rounding or text form enters the digest.
      std::memcpy(&bits, &value, sizeof bits);
      append_le64(out, bits);
      break;
    }
    case util::ColumnType::Text:
      out += '\3';
      out += row.column_text(column);
      break;
    case util::ColumnType::Blob: {
      out += '\4';
      auto bytes = row.column_blob(column);
      out.append(bytes.begin(), bytes.end());
      break;
    }
  }
  return out;
}

Result<std::vector<std::string>> listed_tables(util::Database& older) {
  auto stmt = TRY(older.prepare(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
  std::vector<std::string> names;
  while (TRY(stmt.step()) == util::StepResult::Row) {
    std::string name = stmt.column_text(0);
    if (!tables::supported(name)) {
      return fail("Legacy task database contains unsupported table " + name + "; migration stopped without losing it");
    }
    // The ignored table stays out of the digest, so a change in it leaves the fingerprint as it
    // was.
    if (name != tables::kIgnored) names.push_back(std::move(name));
  }
  return names;
}

// Equal content must be fed in the same order each time, hence the order by rowid here and by name
// in listed_tables.
Result<void> digest_table(util::Database& older, const std::string& table, util::Sha256Stream& digest) {
  digest.update(table);
  auto stmt = TRY(older.prepare("SELECT * FROM " + tables::quoted(table) + " ORDER BY rowid"));
  while (TRY(stmt.step()) == util::StepResult::Row) {
    for (int column = 0; column < stmt.column_count(); ++column) {
      std::string encoded = encode_value(stmt, column);
      std::string length;
      // The length marks where a value ends; without it, neighbouring values could run together
      // into the same bytes as other values. The text "ab" has length 3, its tag included.
      append_le64(length, encoded.size());
      digest.update(length);
      digest.update(encoded);
    }
  }
  return {};
}

}  // namespace

// The result is stored at import and compared on later runs, so a change to the tags, the lengths
// or the order would make each store already imported look changed.
Result<std::string> fingerprint(util::Database& older) {
  // Every table is checked before any is read, so an unsupported one stops
  // the import whatever its name sorts after.
  auto names = TRY(listed_tables(older));
  auto digest = TRY(util::Sha256Stream::start());
  for (const auto& table : names) TRY(digest_table(older, table, digest));
  return digest.finish_hex();
}

}  // namespace corvandel::workflow_storage
