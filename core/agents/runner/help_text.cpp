// Reading the options a command-line tool's help text declares.
#include <algorithm>
#include <limits>
#include <vector>

#include "core/agents/runner/provider_capability.h"
#include "core/base/util/regex.h"

namespace corvandel::automations::provider_capability {

namespace {

// Deeper indentation than this past the least indented option line is a
// description that happens to begin with "-", not a declaration.
constexpr size_t kOptionColumnSlack = 4;

struct Line {
  std::string_view text;  // without leading white space
  size_t indent = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::vector<Line> split_lines(std::string_view help) {
  std::vector<Line> lines;
  size_t start = 0;
  // Text after the last line feed is a line only when it is not empty.
  while (start < help.size()) {
    size_t end = help.find('\n', start);
    if (end == std::string_view::npos) end = help.size();
    std::string_view raw = help.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    size_t indent = 0;
    while (indent < raw.size() && is_blank(raw[indent])) ++indent;
    lines.push_back(Line{raw.substr(indent), indent});
    start = end + 1;
  }
  return lines;
}

bool is_option_line(const Line& line) {
  const std::string_view text = line.text;
  return text.size() >= 2 && text[0] == '-' && (text[1] == '-' || is_ascii_alnum(text[1]));
}

size_t column_limit(const std::vector<Line>& lines) {
  size_t least = std::numeric_limits<size_t>::max();
  for (const Line& line : lines) {
    if (is_option_line(line)) least = std::min(least, line.indent);
  }
  return (least == std::numeric_limits<size_t>::max() ? 0 : least) + kOptionColumnSlack;
}

const util::Regex& option_pattern() {
  static const util::Regex pattern = *util::Regex::compile(R"((?:^|[ ,])(-{1,2}[A-Za-z][A-Za-z0-9_-]*))");
  return pattern;
}

// The option names of a declaring line: its text before two blanks in a
// row, where the description column begins.
std::vector<std::string> declared_names(std::string_view text) {
  const size_t gap = text.find("  ");
  const std::string_view head = gap == std::string_view::npos ? text : text.substr(0, gap);
  std::vector<std::string> names;
  option_pattern().for_each_match(head, [&](const util::Match& match) {
    if (auto name = match.group(1)) names.emplace_back(*name);
  });
  return names;
}

bool is_word_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

}  // namespace

std::map<std::string, std::string> options(std::string_view help) {
  const std::vector<Line> lines = split_lines(help);
  const size_t limit = column_limit(lines);
  std::map<std::string, std::string> declared;
  std::vector<std::string> open;
  for (const Line& line : lines) {
    if (is_option_line(line) && line.indent <= limit) {
      open = declared_names(line.text);
      std::sort(open.begin(), open.end());
      open.erase(std::unique(open.begin(), open.end()), open.end());
      for (const std::string& name : open) declared[name].clear();
    }
    for (const std::string& name : open) {
      std::string& description = declared[name];
      description.append(line.text);
      description += '\n';
    }
  }
  return declared;
}

bool word(std::string_view text, std::string_view word) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (text.substr(i, end - i) == word) return true;
    i = end;
  }
  return false;
}

}  // namespace corvandel::automations::provider_capability
