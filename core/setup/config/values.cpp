/*
 * Decides whether a text fits the rule of its kind and words the refusal when it does not. check()
 * picks the rule by the kind held in the variant, while is_path and is_bind are called directly by
 * the parser, which words those refusals itself. The rules depend on nothing but the text. Those
 * for URLs and paths decode whole code points, so characters outside ASCII are judged too; the
 * others work byte by byte.
 */
#include "core/setup/config/values.h"

#include <cstdint>

#include "core/base/util/text.h"

namespace corvandel::config::values {

namespace {

constexpr size_t kMaxUrlBytes = 2048;
constexpr size_t kMaxEnvNameBytes = 128;
constexpr size_t kMaxModelIdBytes = 120;
constexpr size_t kMaxBackendIdBytes = 64;
constexpr size_t kMaxIdBytes = 40;
constexpr size_t kMaxPathBytes = 4096;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Covers the ASCII controls, including tab and newline, then DEL and the range U+0080 to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Barring "?" and "#" is what keeps out a query and a fragment.
bool is_forbidden_in_url(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case '\\':
    case '#':
    case '?':
    case '{':
    case '}': return true;
    default: return util::is_unicode_whitespace(c) || is_control(c);
  }
}

// A digit may follow but not lead: "A1" passes, "1A" does not.
bool is_env_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxEnvNameBytes) return false;
  if (!is_letter(text[0]) && text[0] != '_') return false;
  for (char c : text) {
    if (!is_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

// Empty text is valid here, unlike in is_backend_id, and is settled before text[0] is read.
bool is_model_id(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > kMaxModelIdBytes || text[0] == '-') return false;
  for (char c : text) {
    if (!is_letter(c) && !is_digit(c) && !is_one_of(c, "._-:/")) return false;
  }
  return true;
}

// Sets no length limit of its own; is_memory_backend applies one before calling it.
bool is_backend_id(std::string_view text) {
  if (text.empty() || (!is_letter(text[0]) && !is_digit(text[0]))) return false;
  for (char c : text) {
    if (!is_letter(c) && !is_digit(c) && !is_one_of(c, "._-")) return false;
  }
  return true;
}

bool is_memory_backend(std::string_view text) {
  if (text.empty() || text == "files") return true;
  // Decided before the backend id limit, so a URL is held to the longer limit in is_url and not to
  // 64 bytes.
  if (text.starts_with("mcp:")) return is_url(text.substr(4));
  if (text.size() > kMaxBackendIdBytes) return false;
  return is_backend_id(text);
}

bool is_id(std::string_view item) {
  if (item.empty() || item.size() > kMaxIdBytes || !is_lower(item[0])) return false;
  for (char c : item) {
    if (!is_lower(c) && !is_digit(c) && !is_one_of(c, "-:_")) return false;
  }
  return true;
}

// Empty text means no ids, but an empty item is refused, so "claude," fails. White space around an
// item is trimmed: "claude, codex" passes.
bool is_id_list(std::string_view text) {
  if (text.empty()) return true;
  while (true) {
    size_t comma = text.find(',');
    if (!is_id(util::trim_unicode(text.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

std::string refusal(std::string_view key, std::string_view expectation) {
  std::string out = "`";
  out.append(key).append("` must be ").append(expectation);
  return out;
}

}  // namespace

bool is_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || text.size() > kMaxUrlBytes) return false;
  if (host.find('@') != std::string_view::npos) return false;
  // next_code_point moves `i` forward itself, which is why the loop has no step.
  for (size_t i = 0; i < text.size();) {
    if (is_forbidden_in_url(util::next_code_point(text, i))) return false;
  }
  return true;
}

bool is_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathBytes) return false;
  for (size_t i = 0; i < text.size();) {
    if (is_control(util::next_code_point(text, i))) return false;
  }
  return true;
}

bool is_bind(std::string_view text) {
  // Splitting at the last colon lets the host contain colons: "[::1]:8090" gives port 8090.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t number = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit also prevents overflow, since the number never exceeds 65535 * 10
    // + 9 before it is refused.
    if (number > 65535) return false;
  }
  // Only zero is left to refuse here; leading zeros are accepted, so "0080" is port 80.
  return number >= 1;
}

// An empty result means accepted, either because the text fits its rule or because the kind has
// none here.
std::optional<std::string> check(const keys::Kind& kind, std::string_view key,
                                 std::string_view text) {
  namespace k = keys::kind;
  if (std::holds_alternative<k::Url>(kind) && !is_url(text)) {
    std::string expectation =
        "an http:// or https:// URL with no credentials, query, spaces, quotes or braces, e.g. ";
    expectation.append(keys::DEFAULT_OPENCODE_BASE_URL);
    return refusal(key, expectation);
  }
  if (std::holds_alternative<k::EnvName>(kind) && !is_env_name(text)) {
    return refusal(key, "an environment variable name such as NEBIUS_API_KEY");
  }
  if (std::holds_alternative<k::ModelId>(kind) && !is_model_id(text)) {
    return refusal(key,
                   "a model id of 1\u2013120 letters, digits and ._-:/ that does not start with "
                   "-, or empty");
  }
  if (std::holds_alternative<k::MemoryBackend>(kind) && !is_memory_backend(text)) {
    return refusal(key,
                   "empty, `files`, `mcp:` plus an http(s) URL with no credentials, or a backend "
                   "id such as claude-mem");
  }
  if (std::holds_alternative<k::IdList>(kind) && !is_id_list(text)) {
    return refusal(key, "a comma-separated list of ids such as claude,codex (empty for none)");
  }
  return std::nullopt;
}

}  // namespace corvandel::config::values
