#include "core/automation/mcp_server/authz/filter.h"

#include "core/base/util/regex.h"

namespace corvandel::mcp_server::authz::filter {

namespace {

// Verbose mode: white space and "#" comments are not part of the pattern.
// Groups: 1 kept before a path, 2 the path, 3 a kept "file://", 4 what it names.
constexpr std::string_view kPathPattern = R"pattern((?x)
            ( ^ | [\s"'`(\[{<=:,;] )                                  # 1: kept
            (                                                         # 2: the path
                (?: ~/
                  | /(?:Users|home|private|var|tmp|opt|root|srv|mnt|Volumes|etc|usr)/
                  | /?[A-Za-z]:[\\/]                                  # C:\ c:/ /C:/
                  | \\\\ [^\\/\s"'<>)\]]+ \\ [^\\/\s"'<>)\]]          # \\server\share
                  | \\\\\\\\ [^\\/\s"'<>)\]]+ \\\\ [^\\/\s"'<>)\]]    # escaped in JSON text
                )
                (?: [^\s"'<>)\]] | \]+ [^\s"'<>()\]] )*
            )
            | ( (?i:file):// )                                        # 3: kept
              ( (?: [^\s"'<>)\]] | \]+ [^\s"'<>()\]] )+ )             # 4: what it names
)pattern";

// Punctuation that closes a sentence or a bracket after a path stays.
bool is_tail_character(char c) {
  switch (c) {
    case ']':
    case '}':
    case '`':
    case ',':
    case '.':
    case ':':
    case ';':
      return true;
    default:
      return false;
  }
}

std::string replaced(const util::Match& match) {
  std::string_view kept;
  std::string_view path;
  if (auto whole_path = match.group(2)) {
    kept = match.group(1).value_or("");
    path = *whole_path;
  } else {
    kept = match.group(3).value_or("");
    path = match.group(4).value_or("");
  }
  // Tail characters are ASCII, so stepping back by bytes keeps whole characters.
  size_t tail = path.size();
  while (tail > 0 && is_tail_character(path[tail - 1])) --tail;
  std::string out(kept);
  out += kPlaceholder;
  out += path.substr(tail);
  return out;
}

}  // namespace

const util::Regex& path_pattern() {
  static const util::Regex pattern = util::Regex::compile_builtin(kPathPattern, "host path pattern");
  return pattern;
}

std::string replace_paths(std::string_view text) { return path_pattern().replace_all(text, replaced); }

}  // namespace corvandel::mcp_server::authz::filter
