/*
 * Decides which port, token and path a request to the engine may use. Paths are tested by length,
 * prefix, bytes and pieces. The token is cached with the file's stamp and served again while a
 * stat shows the same file unchanged; otherwise the file is read and checked afresh.
 */
#include <sys/stat.h>

#include <algorithm>

#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/work/v0/port.h"
#include "src/engine/engine.h"
#include "src/engine/token_file.h"

namespace corvandel::engine {
namespace {

constexpr std::size_t kShortestPath = 4;
constexpr std::size_t kLongestPath = 2048;

// Holds for empty text too, which is why token_of_text tests for that itself.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

bool path_byte(char c) {
  bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alphanumeric || std::string_view("%&-./=?_~").find(c) != std::string_view::npos;
}

// A change under this old may still share its times with a later rewrite.
constexpr std::chrono::seconds kTokenSettled{1};

// Both times must be earlier: setting mtime back by hand still moves ctime.
bool token_changed_before(const struct stat& info, std::chrono::system_clock::time_point moment) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch());
  return util::nanoseconds_of(info.st_ctim) < since_epoch.count() &&
         util::nanoseconds_of(info.st_mtim) < since_epoch.count();
}

std::optional<std::string> token_of_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  std::string_view token = util::trim_unicode(text);
  if (token.empty() || !visible_ascii(token)) return std::nullopt;
  return std::string(token);
}

// "/v0/a/../b" splits into "", "v0", "a", ".." and is caught, while "/v0/a..b" is not. On the last
// piece end is npos and substr stops at the end of the text.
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

tl::expected<std::string, std::string> TokenFile::read(const std::filesystem::path& file,
                                                      std::chrono::system_clock::time_point now) {
  auto unavailable = tl::unexpected<std::string>(kStillSettingUp);
  std::lock_guard lock(mutex_);
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return unavailable;
  if (stamp_ && file_ == file && *stamp_ == util::FileStamp::of(info)) return token_;
  // Cleared first so that a failed read cannot leave the old token in use.
  stamp_.reset();
  // The stamp is taken before the bytes are read: a change made while they
  // are read shows at the next call.
  auto read = util::read_file(file, util::kTokenFileLimit);
  if (!read || !*read) return unavailable;
  info = (*read)->status;
  std::optional<std::string> token = token_of_text((*read)->bytes);
  if (!token) return unavailable;
  // A file changed at 10.0 s and read at 10.4 s is compared with 9.4 s: the token is returned but
  // not kept, so the next call reads again. From just after 11.0 s it is cached.
  if (token_changed_before(info, now - kTokenSettled)) {
    file_ = file;
    stamp_ = util::FileStamp::of(info);
    token_ = *token;
  }
  return std::move(*token);
}

tl::expected<std::string, std::string> read_token_from(const std::filesystem::path& file) {
  static TokenFile token_file;
  return token_file.read(file, std::chrono::system_clock::now());
}

bool valid_path(std::string_view path) {
  return path.size() >= kShortestPath && path.size() <= kLongestPath && path.starts_with("/v0/") &&
         std::all_of(path.begin(), path.end(), path_byte) && !has_parent_piece(path);
}

}  // namespace corvandel::engine
