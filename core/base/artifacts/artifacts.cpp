/*
 * Maps a file name to a MIME type through its lower-cased extension. content_type asks extension
 * for the suffix and scans a small table of pairs in order; a name without a match gets the
 * generic binary type.
 */
#include "core/base/artifacts/artifacts.h"

#include <array>
#include <utility>

#include "core/base/util/text.h"

namespace corvandel::artifacts {

std::optional<std::string> extension(std::string_view name) {
  // Cutting at the last slash first keeps a dot in a folder name from counting: "a.b/readme" has
  // no extension, while "a/b.tar.GZ" gives "gz".
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return util::ascii_lower(last.substr(dot + 1));
}

std::string_view content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"markdown", "text/markdown; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"", "application/octet-stream"},
  }};
  if (auto ext = extension(name)) {
    for (const auto& [known, type] : kTypes) {
      // A name ending in a dot has an empty extension; the table's empty entry is skipped, so such
      // a name reaches the fallback below.
      if (!known.empty() && known == *ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace corvandel::artifacts
