// Databases made outside the storage module, for its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/util/sqlite.h"

namespace corvandel::dot::storage::fixtures {

// A database in rollback mode with one table t(v TEXT) holding `value`.
void make_database(const std::filesystem::path& path, std::string_view value, int page_size = 4096);
// The first value of table t on a connection, or "<none>".
std::string value_in(util::Database& db);
// The value of table t read through a plain connection, or "<error>".
std::string value_of(const std::filesystem::path& path);
// Adds rows to table t until the database has exactly `pages` pages.
void grow_to_pages(const std::filesystem::path& path, std::int64_t pages);
// Bytes that no reader takes for a database.
std::string garbage(std::size_t size);
unsigned mode_of(const std::filesystem::path& path);
std::uint64_t size_of(const std::filesystem::path& path);
// Extends a file with zeros (a hole) to `size` bytes.
void extend_to(const std::filesystem::path& path, std::uint64_t size);

}  // namespace corvandel::dot::storage::fixtures
