#include <fcntl.h>

#include <algorithm>

#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/work/v0/port.h"
#include "src/engine/engine.h"

namespace corvandel::engine {
namespace {

constexpr std::size_t kShortestPath = 4;
constexpr std::size_t kLongestPath = 2048;

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

bool path_byte(char c) {
  bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alphanumeric || std::string_view("%&-./=?_~").find(c) != std::string_view::npos;
}

bool has_parent_piece(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/?&", start);
    if (path.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::uint16_t engine_port() { return v0::engine_port(); }

tl::expected<std::string, std::string> read_token_from(const std::filesystem::path& file) {
  auto unavailable = tl::unexpected<std::string>(kStillSettingUp);
  auto opened = util::open_fd(file.c_str(), O_RDONLY);
  if (!opened) return unavailable;
  auto text = util::read_all(opened->get());
  if (!text || !util::is_valid_utf8(*text)) return unavailable;
  std::string_view token = util::trim_unicode(*text);
  if (token.empty() || !visible_ascii(token)) return unavailable;
  return std::string(token);
}

bool valid_path(std::string_view path) {
  return path.size() >= kShortestPath && path.size() <= kLongestPath && path.starts_with("/v0/") &&
         std::all_of(path.begin(), path.end(), path_byte) && !has_parent_piece(path);
}

}  // namespace corvandel::engine
