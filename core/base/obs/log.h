// Structured events, one line each, on standard error and optionally in a
// size-capped rotating log file under the Corvandel home. Configured only
// through environment variables, read once when the process-wide logger is
// first used. Every text field is redacted and cut before it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::obs::log {

namespace fs = std::filesystem;

// Most severe first.
enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

// A level, or off.
class LevelFilter {
 public:
  static constexpr LevelFilter off() { return LevelFilter(); }
  constexpr LevelFilter(Level level) : level_(level) {}  // NOLINT: a level is a filter
  std::optional<Level> level() const { return level_; }
  // True when events of `level` pass (as severe as the filter or more).
  bool allows(Level level) const { return level_ && level <= *level_; }
  bool operator==(const LevelFilter&) const = default;

 private:
  constexpr LevelFilter() = default;
  std::optional<Level> level_;
};

// Trimmed, ASCII case ignored: "off"/"none", "error", "warn"/"warning",
// "info", "debug", "trace"; anything else (and empty text) is none.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

enum class Format : std::uint8_t { Text = 0, Json = 1 };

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

// The fields of one log line. Optional texts are absent unless set.
class Event {
 public:
  // Stamped with the current time.
  Event(Level level, std::string component, std::string event);

  std::int64_t ts() const { return ts_; }  // milliseconds since the Unix epoch
  Level level() const { return level_; }
  const std::string& component() const { return component_; }
  const std::string& event() const { return event_; }
  const std::optional<std::string>& job_id() const { return job_id_; }
  const std::optional<std::string>& tenant_id() const { return tenant_id_; }
  const std::optional<std::string>& repo() const { return repo_; }
  const std::optional<std::string>& provider() const { return provider_; }
  const std::optional<std::string>& state() const { return state_; }
  const std::optional<std::string>& error_category() const { return error_category_; }
  const std::optional<std::string>& correlation_id() const { return correlation_id_; }
  const std::optional<std::string>& request_id() const { return request_id_; }
  const std::optional<std::string>& message() const { return message_; }
  std::optional<std::uint64_t> duration_ms() const { return duration_ms_; }

  Event& ts(std::int64_t unix_ms);
  Event& job_id(std::string value);
  Event& tenant_id(std::string value);
  Event& repo(std::string value);
  Event& provider(std::string value);
  Event& state(std::string value);
  Event& error_category(std::string value);
  Event& correlation_id(std::string value);
  Event& request_id(std::string value);
  Event& message(std::string value);
  Event& duration_ms(std::uint64_t value);

 private:
  std::int64_t ts_;
  Level level_;
  std::string component_;
  std::string event_;
  std::optional<std::string> job_id_;
  std::optional<std::string> tenant_id_;
  std::optional<std::string> repo_;
  std::optional<std::string> provider_;
  std::optional<std::string> state_;
  std::optional<std::string> error_category_;
  std::optional<std::string> correlation_id_;
  std::optional<std::string> request_id_;
  std::optional<std::string> message_;
  std::optional<std::uint64_t> duration_ms_;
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

class Logger {
 public:
  // Never fails: a log file that cannot be opened is reported on standard
  // error and left out.
  static Logger create(const LogConfig& config, bool echo_stderr);

  // Writes the event, or drops it by the level filter. Never fails.
  void write(const Event& event);

 private:
  struct GuardedFile;
  Logger(std::shared_ptr<GuardedFile> file, Format format, bool echo, LevelFilter level)
      : file_(std::move(file)), format_(format), echo_(echo), level_(level) {}

  std::shared_ptr<GuardedFile> file_;
  Format format_;
  bool echo_;
  LevelFilter level_;
};

// The process-wide logger, built on first use from the environment, with
// echo to standard error on.
Logger& logger();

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
