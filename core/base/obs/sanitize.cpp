#include "core/base/obs/sanitize.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/regex.h"

namespace corvandel::obs::sanitize {

namespace {

// A letter or digit (Unicode meaning), "-", "." or "_": a path that goes
// on with one of these is a different name (/home/meg after /home/me).
bool continues_name(std::string_view text, size_t index) {
  static const util::Regex name_char =
      util::Regex::compile_builtin(R"(\G[\p{Alphabetic}\p{N}\-._])", "valid path boundary pattern");
  return name_char.find(text, index).has_value();
}

std::string replace_prefix(std::string_view text, std::string_view prefix, std::string_view replacement) {
  std::string out;
  size_t copied = 0;
  size_t search = 0;
  for (size_t found; (found = text.find(prefix, search)) != std::string_view::npos;) {
    size_t end = found + prefix.size();
    if (end == text.size() || !continues_name(text, end)) {
      out.append(text.substr(copied, found - copied));
      out.append(replacement);
      copied = end;
    }
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::filesystem::path temp_dir() {
  return std::filesystem::path(util::env_var("TMPDIR").value_or("/tmp"));
}

// The text to search for a path (trailing "/" removed), or none when that
// is empty or one character long.
std::optional<std::string> prefix(const std::filesystem::path& path) {
  std::string text = util::path_text(path);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (char_count(text) <= 1) return std::nullopt;
  return text;
}

}  // namespace

std::string paths_with(std::string_view text, const std::filesystem::path& home,
                       const std::filesystem::path& temp) {
  std::string home_prefix = prefix(home).value_or("");
  std::string temp_prefix = prefix(temp).value_or("");
  if (temp_prefix == "/tmp") temp_prefix.clear();

  std::string out(text);
  auto apply = [&out](const std::string& found, std::string_view replacement) {
    if (!found.empty()) out = replace_prefix(out, found, replacement);
  };
  // The longer prefix first, so a temporary folder inside the home folder
  // shows as $TMPDIR rather than as a path under "~".
  if (temp_prefix.size() >= home_prefix.size()) {
    apply(temp_prefix, "$TMPDIR");
    apply(home_prefix, "~");
  } else {
    apply(home_prefix, "~");
    apply(temp_prefix, "$TMPDIR");
  }
  return out;
}

std::string paths(std::string_view text) { return paths_with(text, util::home_dir(), temp_dir()); }

}  // namespace corvandel::obs::sanitize
