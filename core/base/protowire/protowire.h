// Reading Protocol Buffers wire-format bytes without a schema: the
// printable texts inside, each with the path of field numbers leading to
// it. Damaged or foreign input gives fewer texts, never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvandel::protowire {

// Field values that are read past and not kept.
struct Varint {};
struct Fixed64 {};
struct Fixed32 {};
// A length-delimited payload: a view into the input, nothing copied.
struct Bytes {
  std::string_view payload;
};
using Field = std::variant<Varint, Fixed64, Fixed32, Bytes>;

struct ParsedFields {
  std::vector<std::pair<std::uint32_t, Field>> fields;
  // True only when the last field ends exactly at the end of the input.
  bool complete = false;
};

struct WireString {
  // Field numbers, outermost first; never empty.
  std::vector<std::uint32_t> path;
  // The payload exactly as stored.
  std::string text;

  bool operator==(const WireString&) const = default;
};

// Splits a message into its fields, stopping at the first thing that is
// not a well-formed field (groups and unknown wire types included).
ParsedFields parse_fields(std::string_view input);

// The texts of one message, depth first; none for an empty input or one
// over 4 MiB.
std::vector<WireString> strings(std::string_view input, unsigned level_limit, size_t min_len);

}  // namespace corvandel::protowire
