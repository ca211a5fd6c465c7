// Internal to the obs module (and its tests): what the process-wide logger
// is built from: the environment's settings, the rotating file and the
// line renderers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/obs/log.h"
#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::obs::log {

namespace fs = std::filesystem;

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

// Trimmed, ASCII case ignored: "off"/"none", "error", "warn"/"warning",
// "info", "debug", "trace"; anything else (and empty text) is none.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

// Trimmed, ASCII case ignored: "text" or "json"; anything else is none.
std::optional<Format> parse_format(std::string_view text);

struct LogConfig {
  std::optional<fs::path> file;
  std::uint64_t max_bytes = 5 * 1024 * 1024;
  std::uint32_t keep = 3;
  Format format = Format::Text;
  LevelFilter level = Level::Warn;

  // Reads CORVANDEL_LOG, CORVANDEL_LOG_FORMAT (unless `format` is given),
  // CORVANDEL_LOG_FILE, CORVANDEL_LOG_MAX_BYTES and CORVANDEL_LOG_KEEP.
  // Never fails: unset or unusable values give the defaults.
  static LogConfig from_env(std::optional<Format> format = std::nullopt);
};

// An append-only log file that rotates itself when it would outgrow
// max_bytes, keeping `keep` numbered copies (1 the newest). The first
// failure disables it for good.
class LogFile {
 public:
  // Creates the parent folders (0700) and opens the file for appending
  // (0600), never through a symbolic link.
  [[nodiscard]] static Result<LogFile> open(fs::path path, std::uint64_t max_bytes, std::uint32_t keep);

  // Appends one rendered line and its line feed. A failure is reported
  // once on standard error and disables the file.
  void append(std::string_view line);

  const fs::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  bool enabled() const { return fd_.valid(); }

 private:
  LogFile(fs::path path, std::uint64_t max_bytes, std::uint32_t keep, std::uint64_t size, util::UniqueFd fd)
      : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), size_(size), fd_(std::move(fd)) {}
  Result<void> rotate();
  Result<void> write_text(std::string_view text);

  fs::path path_;
  std::uint64_t max_bytes_;
  std::uint32_t keep_;
  std::uint64_t size_;
  util::UniqueFd fd_;
};

namespace file {
// The path with "." and n appended.
fs::path rotated(const fs::path& path, std::uint32_t n);
// Renames `from` to `to`; a missing `from` counts as success.
[[nodiscard]] Result<void> rename_if_present(const fs::path& from, const fs::path& to);
}  // namespace file

namespace render {
// Redacted, then cut to 2000 bytes with " …[truncated]" appended.
std::string clean(std::string_view text);
// Bare when non-empty visible ASCII without '"', '=' or '\'; else a JSON string.
std::string quoted(std::string_view text);
// One JSON object, no spaces, members in a fixed order; no line feed.
std::string render_json(const Event& event);
// "<time> <LEVEL> <component> <event> key=value…"; no line feed.
std::string render_text(const Event& event);
}  // namespace render

}  // namespace corvandel::obs::log
