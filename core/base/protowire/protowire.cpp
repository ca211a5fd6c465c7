/*
 * Recovers readable strings from wire-format bytes by trial parsing, since the bytes alone do not
 * tell a nested message from a text. strings checks the input size and starts collect_strings at
 * level 0, which splits the input with parse_fields and tries each non-empty payload as a message
 * before judging it as text. parse_fields takes keys, values and lengths from read_varint, and
 * skip keeps every step inside the input. Payloads stay views into the caller's input until a text
 * is accepted and copied out.
 */
#include "core/base/protowire/protowire.h"

#include "core/base/protowire/varint.h"
#include "core/base/util/text.h"

namespace corvandel::protowire {

namespace {

constexpr size_t kMaxVarintBytes = 10;
constexpr double kPrintableShare = 0.85;

enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Moves `position` on by `count` bytes when they lie inside the input.
bool skip(std::string_view input, size_t& position, std::uint64_t count) {
  // Needs position <= input.size(), or the subtraction wraps. Comparing with the bytes left, not
  // adding first, keeps a huge declared length from overflowing the position.
  if (count > input.size() - position) return false;
  position += static_cast<size_t>(count);
  return true;
}

bool printable(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return true;
  return !(c <= 0x1F || (c >= 0x7F && c <= 0x9F));
}

bool mostly_printable(std::string_view text) {
  size_t total = 0;
  size_t shown = 0;
  for (size_t i = 0; i < text.size();) {
    // Moves i past the whole code point, so the share counts characters, not bytes.
    char32_t c = util::next_code_point(text, i);
    ++total;
    if (printable(c)) ++shown;
  }
  if (total == 0) return false;
  // With 20 code points, 17 printable ones pass (0.85) and 16 do not (0.80).
  return static_cast<double>(shown) / static_cast<double>(total) >= kPrintableShare;
}

bool is_text(std::string_view payload, size_t min_len) {
  if (payload.size() < min_len || payload.empty()) return false;
  if (!util::is_valid_utf8(payload)) return false;
  return mostly_printable(payload);
}

}  // namespace

std::optional<VarintRead> read_varint(std::string_view input, size_t position) {
  std::uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (position + i >= input.size()) return std::nullopt;
    auto byte = static_cast<std::uint8_t>(input[position + i]);
    bool more = (byte & 0x80) != 0;
    // Nine bytes fill bits 0 to 62, leaving room for one more bit. A tenth byte that asks for an
    // eleventh ends the read.
    if (i == kMaxVarintBytes - 1) {
      if (more) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
    } else {
      // Low groups come first: AC 02 gives 0x2C + (2 << 7) = 300.
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    }
    if (!more) return VarintRead{value, position + i + 1};
  }
  return std::nullopt;
}

ParsedFields parse_fields(std::string_view input) {
  ParsedFields parsed;
  size_t position = 0;
  while (true) {
    auto key = read_varint(input, position);
    if (!key) return parsed;
    // Key 0x12 is field 2 with wire type 2, a length-delimited payload.
    auto number = static_cast<std::uint32_t>(key->value >> 3);
    if (number == 0) return parsed;
    position = key->next;
    switch (key->value & 0x7) {
      case kVarint: {
        auto value = read_varint(input, position);
        if (!value) return parsed;
        parsed.fields.emplace_back(number, Varint{});
        position = value->next;
        break;
      }
      case kFixed64:
        if (!skip(input, position, 8)) return parsed;
        parsed.fields.emplace_back(number, Fixed64{});
        break;
      case kFixed32:
        if (!skip(input, position, 4)) return parsed;
        parsed.fields.emplace_back(number, Fixed32{});
        break;
      case kLengthDelimited: {
        auto length = read_varint(input, position);
        if (!length) return parsed;
        size_t start = length->next;
        position = start;
        if (!skip(input, position, length->value)) return parsed;
        parsed.fields.emplace_back(number, Bytes{input.substr(start, position - start)});
        break;
      }
      default:
        // Groups (3, 4) and the unused types 6 and 7.
        return parsed;
    }
    // Tested only after a field, so an empty input never counts as complete.
    if (position == input.size()) {
      parsed.complete = true;
      return parsed;
    }
  }
}

namespace {

// Appends the texts of `input`, a message held by the field at `path`.
// A payload below `level_limit` that splits completely into fields is a
// nested message and is descended into; any other payload is a text when
// it is valid UTF-8 of at least `min_len` bytes and at least 85% printable.
void collect_strings(std::string_view input, const std::vector<std::uint32_t>& path, unsigned level,
                     unsigned level_limit, size_t min_len, std::vector<WireString>& out) {
  // Fields read before a damaged spot are still used here; only nested payloads must split
  // completely.
  for (const auto& [number, field] : parse_fields(input).fields) {
    const auto* bytes = std::get_if<Bytes>(&field);
    if (bytes == nullptr) continue;
    std::vector<std::uint32_t> field_path = path;
    field_path.push_back(number);
    if (level < level_limit && !bytes->payload.empty()) {
      ParsedFields nested = parse_fields(bytes->payload);
      // "Hello" reads as field 9 with a varint, then 'l' (0x6C) gives wire type 4, so the split is
      // incomplete and it is judged as text.
      if (nested.complete && !nested.fields.empty()) {
        collect_strings(bytes->payload, field_path, level + 1, level_limit, min_len, out);
        continue;
      }
    }
    if (is_text(bytes->payload, min_len)) out.push_back({std::move(field_path), std::string(bytes->payload)});
  }
}

}  // namespace

std::vector<WireString> strings(std::string_view input, unsigned level_limit, size_t min_len) {
  std::vector<WireString> out;
  if (input.empty() || input.size() > kMaxInput) return out;
  collect_strings(input, {}, 0, level_limit, min_len, out);
  return out;
}

}  // namespace corvandel::protowire
