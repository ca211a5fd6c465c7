// The TOML side of the file parser. Internal: only parse.cpp includes it,
// so that toml++ stays out of the public headers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <toml++/toml.h>

#include "core/setup/config/keys.h"
#include "core/setup/config/parse.h"

namespace corvandel::config::parse {

// The state of one file walk.
struct Walk {
  std::vector<Setting> settings;
  std::vector<Issue> issues;
  std::filesystem::path path;
  std::string_view text;
  bool project = false;

  // Walks the entries of a table in document order; `prefix` is the table's
  // full key, empty for the root.
  void table(const toml::table& table, std::string_view prefix);

 private:
  // `in_value` is true inside an inline table, where every nested table is
  // part of one value.
  void walk_table(const toml::table& table, std::string_view prefix, bool in_value);
  void entry(const toml::key& key, const toml::node& item, std::string_view prefix, bool in_value);
};

// Validates one TOML item for a row. Any table that reaches it is part of
// an inline value.
tl::expected<keys::Val, std::string> file_value(const keys::KeySpec& row, const toml::node& item);

}  // namespace corvandel::config::parse
