// Structured events, one line each, on standard error and optionally in a
// size-capped rotating log file under the Corvandel home. Configured only
// through environment variables, read once when the process-wide logger is
// first used. Every text field is redacted and cut before it is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvandel::obs::log {

// Most severe first.
enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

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

enum class Format : std::uint8_t { Text = 0, Json = 1 };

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

struct LogConfig;  // log_parts.h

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

}  // namespace corvandel::obs::log
