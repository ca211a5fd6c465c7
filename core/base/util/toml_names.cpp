/*
 * Maps a parsed TOML node to the word messages use for its type, with the caller choosing how a
 * table is called.
 */
#include "core/base/util/toml_names.h"

namespace corvandel::util {

std::string_view toml_type_name(const toml::node& node, TableName table) {
  // Without a default case, compilers that warn about unhandled enumerators can point out a new
  // node type.
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return table == TableName::InlineTable ? "inline table" : "table";
    case toml::node_type::none: break;
  }
  return "value";
}

}  // namespace corvandel::util
