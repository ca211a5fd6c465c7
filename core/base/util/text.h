// Text helpers shared by readers, reports and logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Appends one code point in UTF-8.
void append_utf8(std::string& out, char32_t c);

// The code point at byte `i`, advancing `i` past it; an invalid sequence
// reads as U+FFFD and advances past its maximal invalid subpart.
char32_t next_code_point(std::string_view text, size_t& i);
// Unicode White_Space.
bool is_unicode_whitespace(char32_t c);
// Holds a code point below 32 or from 127 to 159 (an invalid sequence
// reads as U+FFFD, which is none).
bool has_control_character(std::string_view text);

// Bytes at the end that begin a UTF-8 character whose remaining bytes have
// not arrived; 0 when the text ends on a character boundary or in bytes
// that can never become valid.
size_t unfinished_char_length(std::string_view bytes);

// The largest character boundary at or before byte `index` (the text's
// size when `index` lies past it).
size_t floor_char_boundary(std::string_view text, size_t index);

// The text cut at `limit` bytes (on a character boundary) with
// " …[truncated]" appended when it was longer.
std::string truncate(std::string_view text, size_t limit);

// The text's lines without their "\n" or "\r\n" (a carriage return is
// dropped only before a line feed); a final line feed starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Short age of a wall-clock time: "5m ago", "2h ago", "3d ago".
std::string fmt_age(std::chrono::system_clock::time_point time);

// The first `limit` characters (Unicode scalars, not bytes).
std::string first_chars(std::string_view text, size_t limit);

// ASCII white space trimming (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);
// Trims Unicode white space as well as ASCII.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

// The one integer reader of command lines, keys and cursors. Its failures
// read "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type" and, for the signed
// form, "number too small to fit in target type".
//
// An unsigned decimal number: one optional leading "+", then ASCII digits,
// nothing else (no blanks, no "-"), no larger than `max`.
[[nodiscard]] Result<std::uint64_t> parse_unsigned_decimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
// A signed 64-bit decimal number: an optional "+" or "-", then ASCII digits.
[[nodiscard]] Result<std::int64_t> parse_signed_decimal(std::string_view text);

// The text as a quoted literal with quotes, backslashes and control
// characters escaped (\n, \r, \t, \0, else \u{hex}), so that blanks and
// control characters in a refused value stay visible in messages.
std::string debug_quoted(std::string_view text);
// One character as a quoted character literal ('$', '\\', '\n', '\u{1b}'),
// control characters (C0, DEL and C1) escaped.
std::string debug_char(char32_t c);

// One single-quoted shell word, every inner ' written as '\''.
std::string shell_quote(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when ASCII letters are compared without case; other bytes exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace corvandel::util
