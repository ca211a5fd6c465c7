// The desktop application's own log: one private file of timestamped lines
// ("2025-01-02T03:04:05Z message"), each line also echoed to standard error.
// Desktop code writes here whatever goes wrong without the user being told.
// Until init succeeds, lines go to standard error only.
//
//   auto path = applog::init(log_dir);   // once, first thing in the window application
//   applog::write("menu forwarding failed: " + error.message());
//   applog::install_panic_hook();
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::applog {

inline constexpr const char* kFileName = "corvandel.log";
// A line that finds the file this large or larger rotates it first.
inline constexpr std::uint64_t kRotateBytes = 5 * 1024 * 1024;
// Rotated copies kept: corvandel.log.1 (newest) to corvandel.log.3.
inline constexpr int kKeptFiles = 3;
// How many lines the troubleshooting report shows.
inline constexpr std::size_t kReportTailLines = 200;

// "<UTC timestamp> <message>\n" for whole seconds since the Unix epoch; a
// time before the epoch counts as 0.
std::string format_line(std::int64_t unix_secs, std::string_view message);

// One log: the process has one (below); tests make their own.
class AppLog {
 public:
  // Creates the folder (mode 0700) and opens "corvandel.log" in it for
  // appending (mode 0600), replacing any file opened before. Answers the
  // file's path, or the I/O error.
  [[nodiscard]] Result<std::filesystem::path> init(const std::filesystem::path& directory);
  // Writes one line with secrets masked, to standard error and to the file,
  // rotating the file first when it has grown too large. Never fails.
  void write(std::string_view message);
  // The last `count` lines of the file joined by line feeds, secrets masked
  // and the home folder written as "~"; nothing without a readable file.
  std::optional<std::string> redacted_tail(std::size_t count) const;

 private:
  struct LogFile {
    std::filesystem::path path;
    util::UniqueFd fd;
  };
  void rotate_if_full(LogFile& file);

  mutable std::mutex mutex_;
  std::optional<LogFile> file_;
};

// The process's log, created empty on first use and never destroyed.
AppLog& process_log();

[[nodiscard]] inline Result<std::filesystem::path> init(const std::filesystem::path& directory) {
  return process_log().init(directory);
}
inline void write(std::string_view message) { process_log().write(message); }
inline std::optional<std::string> redacted_tail(std::size_t count) { return process_log().redacted_tail(count); }

// "panic at <location>: <message>".
std::string panic_line(std::string_view location, std::string_view message);

// Makes the process's terminate handler (an uncaught exception, a joinable
// thread destroyed, std::terminate) write "panic at unknown location: "
// and the exception's text, or "non-string panic payload" when it carries
// no text, to the process's log, then run the handler installed before,
// which reports to standard error and aborts. C++ gives no source location
// of the failure.
void install_panic_hook();

}  // namespace corvandel::applog
