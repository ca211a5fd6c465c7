// What git prints, read strictly: the porcelain v2 status, and the texts
// the front end hands to git (paths), shown from git (remote URLs).
#include <charconv>
#include <utility>

#include "core/base/redact/redact.h"
#include "core/base/source_control/internal.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/text.h"

namespace corvandel::source_control {

namespace {

// Up to `count` fields split at single spaces, the last keeping the rest.
std::vector<std::string_view> split_fields(std::string_view record, std::size_t count) {
  std::vector<std::string_view> fields;
  // Stops one short of `count`, so a path with spaces stays whole: "? a b.txt" split in 2 gives
  // "?" and "a b.txt". If the spaces run out early the result is shorter, which read_change treats
  // as an incomplete record.
  while (fields.size() + 1 < count) {
    std::size_t space = record.find(' ');
    if (space == std::string_view::npos) break;
    fields.push_back(record.substr(0, space));
    record.remove_prefix(space + 1);
  }
  fields.push_back(record);
  return fields;
}

// The character whose code point is the byte's value.
std::string latin1_char(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  // The two-byte UTF-8 form: 0xE9 becomes 0xC3 0xA9. The result is valid UTF-8 for each possible
  // byte.
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

Result<std::uint64_t> parse_count(std::string_view token, char sign) {
  while (!token.empty() && token.front() == sign) token.remove_prefix(1);
  if (token.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Overflow is told apart from a malformed number. The test of `end` below refuses trailing text,
  // so "12x" fails instead of reading as 12.
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != token.data() + token.size()) return fail("invalid digit found in string");
  return value;
}

// "+A -B", each token optional.
Result<void> read_ahead_behind(std::string_view value, GitStatus& status) {
  std::vector<std::string_view> tokens;
  while (!value.empty()) {
    std::size_t start = value.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string_view::npos) break;
    value.remove_prefix(start);
    std::size_t end = value.find_first_of(" \t\n\r\f\v");
    tokens.push_back(value.substr(0, end));
    value.remove_prefix(end == std::string_view::npos ? value.size() : end);
  }
  // A missing token counts as zero, and tokens after the second are ignored. "+2 -1" gives ahead 2
  // and behind 1.
  status.ahead = TRY(parse_count(tokens.size() > 0 ? tokens[0] : "+0", '+'));
  status.behind = TRY(parse_count(tokens.size() > 1 ? tokens[1] : "-0", '-'));
  return {};
}

// Fills only the field its line names. A header with another prefix is skipped without an error,
// so additional headers from git don't break the parse. Bytes that are not UTF-8 fail the whole
// status, unlike those in a path.
Result<void> read_header(std::string_view header, GitStatus& status) {
  if (!util::is_valid_utf8(header)) return fail("invalid utf-8 sequence in Git status header");
  auto value_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!header.starts_with(prefix)) return std::nullopt;
    return header.substr(prefix.size());
  };
  if (auto oid = value_of("# branch.oid ")) {
    status.head = std::string(*oid);
  } else if (auto head = value_of("# branch.head ")) {
    status.branch = std::string(*head);
  } else if (auto upstream = value_of("# branch.upstream ")) {
    status.upstream = std::string(*upstream);
  } else if (auto counts = value_of("# branch.ab ")) {
    TRY(read_ahead_behind(*counts, status));
  }
  return {};
}

// The number of space-separated fields in each porcelain v2 record, the kind and the path
// included. A rename ('2') has one more than an ordinary change ('1') for its score, and an
// unmerged entry ('u') lists three stages. Zero marks a kind that read_change refuses.
std::size_t field_count(char kind) {
  switch (kind) {
    case '1': return 9;
    case '2': return 10;
    case 'u': return 11;
    case '?': return 2;
    default: return 0;
  }
}

// The next non-empty NUL-separated piece, consumed.
std::optional<std::string_view> next_piece(std::string_view& rest) {
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Empty pieces are skipped, so a caller may take front() of whatever it gets.
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

// Reads one entry; `rest` is the output after `record`. The path comes last in the record, where
// split_fields keeps its spaces.
Result<GitChange> read_change(std::string_view record, std::string_view& rest) {
  const char kind = record.front();
  const std::size_t count = field_count(kind);
  if (count == 0) return fail("Unsupported Git status record");
  std::vector<std::string_view> fields = split_fields(record, count);
  if (fields.size() < count) return fail("Incomplete Git status record");
  const std::string_view path = fields.back();
  std::optional<std::string_view> original;
  if (kind == '2') {
    // With -z a rename's old path is a piece of its own after the record. It has to be consumed
    // here, or parse_status would take it for the next record.
    original = next_piece(rest);
    if (!original) return fail("Missing rename source");
  }
  const std::string_view flags = kind == '?' ? std::string_view("??") : fields[1];
  if (flags.size() != 2) return fail("Invalid Git status flags");
  GitChange change;
  change.path = util::lossy_utf8(path);
  if (original) change.original_path = util::lossy_utf8(*original);
  change.index = latin1_char(static_cast<unsigned char>(flags[0]));
  change.worktree = latin1_char(static_cast<unsigned char>(flags[1]));
  change.conflict = kind == 'u';
  // Looks at the raw bytes, not at the lossy text stored above. Once bytes have been replaced, the
  // text no longer names the file, and stage() passes over such an entry.
  change.actionable = util::is_valid_utf8(path) && (!original || util::is_valid_utf8(*original));
  return change;
}

bool is_scheme_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
  return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme's length when the text begins with "scheme:".
std::optional<std::size_t> scheme_length(std::string_view text) {
  if (text.empty() || !is_scheme_start(text.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  return i;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// An absolute URL without user name, password, query and fragment, as URL
// parsers write it: the scheme in lower case, tabs and line breaks dropped,
// leading and trailing blanks and controls dropped. None when the text is
// no absolute URL.
std::optional<std::string> url_without_secrets(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    // Dropped before the scheme is looked for, so that a scheme broken by a tab is still
    // recognised.
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  std::size_t last = text.size();
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  std::string_view view = std::string_view(text).substr(first, last - first);
  auto length = scheme_length(view);
  if (!length) return std::nullopt;
  const std::string scheme = util::ascii_lower(view.substr(0, *length));
  std::string_view rest = view.substr(*length + 1);
  const bool special = is_special(scheme);
  // Query and fragment go before the authority is searched, so an "@" or "/" inside them has no
  // effect on the host.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out = scheme + ":";
  // For the special schemes URL parsers treat a backslash as a slash, so each mix of the two opens
  // an authority.
  const bool has_authority = rest.starts_with("//") || (special && (rest.starts_with("\\\\") || rest.starts_with("/\\") ||
                                                                     rest.starts_with("\\/")));
  if (!has_authority) {
    if (special && scheme != "file") return std::nullopt;  // a web URL needs a host
    // "user:token@host:path" reads as a URL of scheme "user"; shown whole
    // it would carry the token, so it goes the way of the scp-like form.
    if (view.find('@') != std::string_view::npos) return std::nullopt;
    return out + std::string(rest);
  }
  rest.remove_prefix(2);
  const std::size_t authority_end = rest.find_first_of(special ? "/\\" : "/");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() && special && scheme != "file") return std::nullopt;
  std::string host(authority);
  // Only for special schemes; the host of an ssh URL keeps its case.
  if (special) host = util::ascii_lower(host);
  return out + "//" + host + std::string(path);
}

// The components of a relative path as path splitting yields them: empty
// pieces and "." after the first component skipped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // A "." in first place is kept so that validate_path can refuse it: "./a" yields "." and "a",
    // while "a//b/./c" yields "a", "b" and "c".
    if (part.empty() || (part == "." && !first)) continue;
    parts.push_back(part);
    first = false;
  }
  return parts;
}

}  // namespace

// Takes the pieces in order, with `rest` as the shared position that read_change also moves
// forward for renames. The first malformed record fails the whole status, so a caller never gets a
// partial list.
Result<GitStatus> parse_status(std::string_view output) {
  GitStatus status;
  std::string_view rest = output;
  while (auto piece = next_piece(rest)) {
    if (piece->size() >= 2 && piece->starts_with("# ")) {
      TRY(read_header(*piece, status));
      continue;
    }
    // Tested before adding, so exactly kMaxChanges entries still pass. The message spells the
    // number out and must follow the constant.
    if (status.changes.size() >= kMaxChanges) {
      return fail("More than 5000 changed files; use Git in the terminal to narrow this workspace");
    }
    status.changes.push_back(TRY(read_change(*piece, rest)));
  }
  return status;
}

std::string display_remote(std::string_view url) {
  if (auto shown = url_without_secrets(url)) return *shown;
  // For text that is no absolute URL, such as the scp-like form: "git@host:team/repo.git" becomes
  // "host:team/repo.git" and then goes through the redactor. Without an "@" the whole text does.
  std::size_t at = url.find('@');
  std::string_view host_and_path = at == std::string_view::npos ? url : url.substr(at + 1);
  return redact::redact_with_report(host_and_path).first;
}

Result<void> validate_path(std::string_view path) {
  auto refused = [] { return fail("Expected a project-relative Git path"); };
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') return refused();
  std::vector<std::string_view> parts = components(path);
  if (parts.empty()) return refused();
  for (std::string_view part : parts) {
    // Whole components are compared, at each depth: "sub/.git/config" is refused, ".gitignore"
    // passes.
    if (part == "." || part == ".." || part == ".git") return refused();
  }
  return {};
}

}  // namespace corvandel::source_control
