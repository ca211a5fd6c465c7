// The host of a URL whose scheme always has one, read as a browser reads
// it: percent-decoded, international names mapped to their ASCII form,
// numbers read as IPv4 addresses and bracketed text as an IPv6 address,
// each written back in its one canonical form.
#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/internal.h"
#include "core/base/util/text.h"

namespace corvandel::util {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Gives at least one part, so callers may use back(): "" is one empty part, and "a..b" has an
// empty part in the middle.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool has_punycode_label(std::string_view domain) {
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") return true;
  }
  return false;
}

// Plain ASCII names are only lower-cased; everything else goes through the
// UTS #46 mapping (non-transitional, so "ß" stays itself).
Result<std::string> domain_to_ascii(const std::string& domain) {
  // A label that starts with "xn--" is ASCII already but goes through libidn2 all the same, which
  // can refuse it.
  if (is_ascii(domain) && !has_punycode_label(domain)) return ascii_lower(domain);
  char* mapped = nullptr;
  const int status = idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (status != IDN2_OK) return fail("invalid international domain name");
  std::string ascii(mapped);
  idn2_free(mapped);
  if (ascii.empty()) return fail("invalid international domain name");
  return ascii_lower(ascii);
}

bool is_forbidden_domain_byte(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x1F || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

bool is_decimal_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_hex_prefix(std::string_view part) {
  return part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
}

// A name whose last label is a number is an IPv4 address or nothing.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> labels = split_dots(domain);
  // One trailing dot is allowed, as in "127.0.0.1."; the size check keeps a list with a single
  // empty label from becoming empty.
  if (labels.back().empty() && labels.size() > 1) labels.pop_back();
  std::string_view last = labels.back();
  return is_decimal_digits(last) || (has_hex_prefix(last) && is_hex_digits(last.substr(2)));
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // "0x7f" is 127 and "017" is 15, while a lone "0" stays decimal. "0x" with nothing after it
  // reads as 0.
  unsigned radix = 10;
  if (has_hex_prefix(part)) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

Result<std::string> ipv4_host(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last number fills all the bytes the others leave. In "10.1.258" three parts leave it 16
  // bits, so 258 fits and becomes 1.2, giving 10.1.1.2. A single part may fill 32 bits, and
  // ipv4_number()'s cap of 2^32 just fails the test.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (1ull << last_bits)) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Eight groups in lower-case hexadecimal; the first longest run of two or
// more zero groups written as "::".
std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // Start 8 means no run found, and length 1 makes a run need at least two groups; the strict
  // comparison below keeps the first of equal runs.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    // Moves past the run just measured, or past one non-zero group, so the loop advances in either
    // case.
    i = j == i ? i + 1 : j;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The group before has already written one colon, so only a run at the start writes two. For
      // the groups 1,0,0,0,0,0,0,1 the text grows "1:", "1::", "1::1".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string group;
    // The test on `group` makes a zero group print "0"; digits come out lowest first, hence the
    // insertion at the front.
    for (unsigned value = groups[i]; group.empty() || value != 0; value >>= 4)
      group.insert(group.begin(), kHex[value & 0xF]);
    out += group;
    if (i + 1 < 8) out += ':';
  }
  return out;
}

}  // namespace

Result<std::string> ipv6_host(std::string_view inside_brackets) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(inside_brackets);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return fail("invalid IPv6 address");
  std::string host = "[";
  host += serialize_ipv6(bytes);
  host += ']';
  return host;
}

Result<std::string> special_host(std::string_view text) {
  if (text.starts_with('[')) {
    // With both brackets present there are at least two characters, so the subtraction below
    // cannot wrap.
    if (!text.ends_with(']')) return fail("invalid IPv6 address");
    return ipv6_host(text.substr(1, text.size() - 2));
  }
  const std::string decoded = percent_decode(text);
  if (!is_valid_utf8(decoded)) return fail("invalid international domain name");
  const std::string ascii = TRY(domain_to_ascii(decoded));
  if (std::any_of(ascii.begin(), ascii.end(),
                  [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return fail("invalid domain character");
  }
  if (ends_in_number(ascii)) return ipv4_host(ascii);
  return ascii;
}

}  // namespace corvandel::util
