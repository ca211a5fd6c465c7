// The concrete syntax tree of a JSON or JSON-with-comments file: every
// value with its byte span, so that an edit can splice the text around the
// untouched parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::connections::codec::detail {

struct JsonOptions {
  bool comments = false;
  bool trailing_commas = false;
};

inline JsonOptions json_options(bool jsonc) { return JsonOptions{jsonc, jsonc}; }

enum class NodeKind { Object, Array, String, Number, Literal };

struct JsonMember {
  size_t name_begin = 0;  // the opening quote
  size_t name_end = 0;    // past the closing quote
  size_t value = 0;       // node index
  std::optional<size_t> comma;  // the comma after the value, if any
};

struct JsonNode {
  NodeKind kind = NodeKind::Literal;
  size_t begin = 0;
  size_t end = 0;  // past the value; for containers past the closing bracket
  std::vector<JsonMember> members;  // objects
  std::vector<size_t> elements;     // arrays
};

struct JsonTree {
  std::string_view text;
  std::vector<JsonNode> nodes;
  std::optional<size_t> root;
  const JsonNode& node(size_t index) const { return nodes[index]; }
};

// Syntax only: the text may still hold names or strings that do not
// decode. Fails with "syntax" or with the nesting message when the text
// nests far beyond any document the codec accepts.
[[nodiscard]] Result<JsonTree> build_tree(std::string_view text, JsonOptions options);

// The decoded text of a string token (quotes included in `token`); none
// when an escape names a lone surrogate.
std::optional<std::string> decode_string(std::string_view token);

// validate_json on the root object: names decode, none twice in one
// object, nesting within the limit.
[[nodiscard]] Result<void> validate_tree(const JsonTree& tree);

// The JSON value of a node; none when a string does not decode or a number
// does not fit a double.
std::optional<nlohmann::json> tree_value(const JsonTree& tree, size_t node);

// The root object's value in one walk, when validate_tree and tree_value
// would both succeed; none otherwise (they then say why).
std::optional<nlohmann::json> validated_value(const JsonTree& tree);

}  // namespace corvandel::connections::codec::detail
