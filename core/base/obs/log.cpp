/*
 * Reads the log settings from the environment and writes events to stderr and, if asked, to a
 * file. logger() builds one process-wide Logger on first use; write drops events the level filter
 * refuses and renders the rest for each destination. Event setters return the event itself, so
 * calls can be chained. Unreadable settings fall back to a default, and numbers out of range are
 * clamped. One lock orders the writes to stderr, another guards the open log file.
 */
#include "core/base/obs/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/base/obs/log_parts.h"
#include "core/base/obs/stderr_line.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"

namespace corvandel::obs::log {

namespace {

constexpr std::uint64_t kMinMaxBytes = 4096;
constexpr std::uint64_t kMaxMaxBytes = 256ull * 1024 * 1024;
constexpr std::uint32_t kMaxKeep = 20;

std::string normalised(std::string_view text) { return util::ascii_lower(util::trim_unicode(text)); }

// An unsigned decimal number with an optional leading "+", after trimming.
template <class Number>
std::optional<Number> parse_unsigned(std::string_view text) {
  // The limit is the largest value of Number, so the cast below cannot cut off high bits.
  auto value = util::parse_unsigned_decimal(util::trim_unicode(text), std::numeric_limits<Number>::max());
  if (!value) return std::nullopt;
  return static_cast<Number>(*value);
}

bool file_logging_on() {
  auto value = util::env_text("CORVANDEL_LOG_FILE");
  if (!value) return false;
  std::string word = normalised(*value);
  // Other words, such as "0" or "off", leave file logging off, just like an unset variable.
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

}  // namespace

void detail::write_stderr(std::string_view text) {
  // All threads share this lock, so their lines do not mix. A failed write is ignored.
  static std::mutex lock;
  std::lock_guard guard(lock);
  (void)util::write_all(STDERR_FILENO, text.data(), text.size());
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "error";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  std::string word = normalised(text);
  // "off" is a valid filter, distinct from the empty result for an unknown word, for which the
  // caller picks its own fallback.
  if (word == "off" || word == "none") return LevelFilter::off();
  if (word == "error") return Level::Error;
  if (word == "warn" || word == "warning") return Level::Warn;
  if (word == "info") return Level::Info;
  if (word == "debug") return Level::Debug;
  if (word == "trace") return Level::Trace;
  return std::nullopt;
}

std::optional<Format> parse_format(std::string_view text) {
  std::string word = normalised(text);
  if (word == "text") return Format::Text;
  if (word == "json") return Format::Json;
  return std::nullopt;
}

LogConfig LogConfig::from_env(std::optional<Format> format) {
  LogConfig config;
  // An unset variable keeps the default of LogConfig, while one that is set but unreadable gives
  // Warn.
  if (auto text = util::env_text("CORVANDEL_LOG")) config.level = parse_level_filter(*text).value_or(Level::Warn);
  // A format passed by the caller wins, and the variable is then not read at all.
  if (format) {
    config.format = *format;
  } else if (auto text = util::env_text("CORVANDEL_LOG_FORMAT")) {
    config.format = parse_format(*text).value_or(Format::Text);
  }
  if (file_logging_on()) config.file = util::corvandel_home() / "logs" / "corvandel.log";
  if (auto text = util::env_text("CORVANDEL_LOG_MAX_BYTES")) {
    if (auto bytes = parse_unsigned<std::uint64_t>(*text)) {
      // A size of "100" becomes 4096. Text that is not a number leaves the default in place.
      config.max_bytes = std::clamp(*bytes, kMinMaxBytes, kMaxMaxBytes);
    }
  }
  if (auto text = util::env_text("CORVANDEL_LOG_KEEP")) {
    // "0" becomes 1 and "50" becomes 20.
    if (auto keep = parse_unsigned<std::uint32_t>(*text)) config.keep = std::clamp(*keep, 1u, kMaxKeep);
  }
  return config;
}

// The time is taken when the event is built, not when it is written; ts replaces it.
Event::Event(Level level, std::string component, std::string event)
    : ts_(util::now_unix_ms()), level_(level), component_(std::move(component)), event_(std::move(event)) {}

Event& Event::ts(std::int64_t unix_ms) {
  ts_ = unix_ms;
  return *this;
}

// The ## joins the name and an underscore, so the setter job_id fills the member job_id_. Each
// name used here needs a string-like member of that form.
#define CORVANDEL_EVENT_TEXT_SETTER(name) \
  Event& Event::name(std::string value) { \
    name##_ = std::move(value);           \
    return *this;                         \
  }
CORVANDEL_EVENT_TEXT_SETTER(job_id)
CORVANDEL_EVENT_TEXT_SETTER(tenant_id)
CORVANDEL_EVENT_TEXT_SETTER(repo)
CORVANDEL_EVENT_TEXT_SETTER(provider)
CORVANDEL_EVENT_TEXT_SETTER(state)
CORVANDEL_EVENT_TEXT_SETTER(error_category)
CORVANDEL_EVENT_TEXT_SETTER(correlation_id)
CORVANDEL_EVENT_TEXT_SETTER(request_id)
CORVANDEL_EVENT_TEXT_SETTER(message)
#undef CORVANDEL_EVENT_TEXT_SETTER

Event& Event::duration_ms(std::uint64_t value) {
  duration_ms_ = value;
  return *this;
}

// A mutex cannot be moved, so lock and file sit together behind a shared pointer. Loggers that
// share the pointer also share the lock.
struct Logger::GuardedFile {
  explicit GuardedFile(LogFile opened) : file(std::move(opened)) {}
  std::mutex lock;
  LogFile file;
};

Logger Logger::create(const LogConfig& config, bool echo_stderr) {
  std::shared_ptr<GuardedFile> file;
  if (config.file) {
    auto opened = LogFile::open(*config.file, config.max_bytes, config.keep);
    if (opened) {
      file = std::make_shared<GuardedFile>(std::move(*opened));
    } else {
      // The message goes to stderr even when echo_stderr is false. The logger then works on
      // without a file.
      detail::write_stderr("corvandel: log file disabled: " + opened.error().full_message() + "\n");
    }
  }
  return Logger(std::move(file), config.format, echo_stderr, config.level);
}

void Logger::write(const Event& event) {
  // Filtering before rendering spares dropped events the cost of formatting.
  if (!level_.allows(event.level())) return;
  if (echo_) {
    std::string line = format_ == Format::Json ? render::render_json(event) : render::render_text(event);
    // The newline joins the text before the single call, so no other thread's line can come
    // between them.
    line.push_back('\n');
    detail::write_stderr(line);
  }
  if (file_) {
    std::lock_guard guard(file_->lock);
    // The file gets JSON whatever format_ says; that setting affects only stderr.
    file_->file.append(render::render_json(event));
  }
}

Logger& logger() {
  // A local static is set up once, even when several threads call at the same time. Later changes
  // to the environment have no effect on it.
  static Logger instance = Logger::create(LogConfig::from_env(), true);
  return instance;
}

}  // namespace corvandel::obs::log
