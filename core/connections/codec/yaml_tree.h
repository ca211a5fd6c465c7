// A YAML file as the nodes libyaml's events describe, each with its byte
// span, for reading into JSON and for splicing edits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::connections::codec::detail {

enum class YamlKind { Scalar, Mapping, Sequence, Alias };
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct YamlNode {
  YamlKind kind = YamlKind::Scalar;
  bool flow = false;
  size_t begin = 0;
  size_t end = 0;  // collections: past the closing bracket (flow) or where the next token starts (block)
  std::string value;  // a scalar's content; an alias's anchor name
  ScalarStyle style = ScalarStyle::Plain;
  std::string tag;
  std::string anchor;
  std::vector<size_t> children;  // mappings: key, value, key, value, …
};

struct YamlTree {
  std::vector<YamlNode> nodes;
  std::optional<size_t> root;  // none when the text holds no document
};

enum class YamlFailure { Syntax, Duplicate, TooDeep };

struct YamlError {
  YamlFailure failure;
};

// One document at most; duplicate scalar keys in one mapping are refused.
[[nodiscard]] tl::expected<YamlTree, YamlError> build_yaml_tree(std::string_view text);

}  // namespace corvandel::connections::codec::detail
