// The names of TOML value types as messages print them.
#pragma once

#include <string_view>

#include <toml++/toml.h>

namespace corvandel::util {

// What a table is called: the configuration's messages say "inline table"
// (a table there can only be a value written in place), the Hermes lane
// file's say "table".
enum class TableName { Table, InlineTable };

// "string", "integer", "float", "boolean", "datetime", "array", the table
// name, or "value".
std::string_view toml_type_name(const toml::node& node, TableName table);

}  // namespace corvandel::util
