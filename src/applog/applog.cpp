/*
 * Writes log lines to a private file that is rotated by size, and reads its end back for reports.
 * init opens the file and keeps its path and descriptor together in file_; write checks the size
 * through the descriptor before it appends, while redacted_tail reads through the path. mutex_
 * guards file_ and stays held over rotation and append, so two threads cannot rotate at once.
 * Secrets are masked on the way in and once more on the way out.
 */
#include "src/applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/base/redact/redact.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::applog {
namespace {

namespace fs = std::filesystem;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar (H. Hinnant's
// civil_from_days), valid for every day count of non-negative seconds.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths need no leap case. 1970-01-01 becomes 719468: era 4, day_of_era 135080.
  days += 719468;
  const std::int64_t era = days / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month 0 is March. Day_of_year 306 gives (1530 + 2) / 153 = 10, then day 306 - 1532 / 5 + 1 = 1
  // and month 10 - 9 = 1, so 1 January.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February still belong to the March-based year before: 369 + 4 * 400 + 1 = 1970.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::int64_t now_unix_secs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

Result<util::UniqueFd> open_for_append(const fs::path& path) {
  // A FIFO in the log's place is refused rather than waited on.
  util::UniqueFd fd = TRY(util::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0600));
  TRY(util::regular_status(fd.get()));
  // A file left by an older run may carry wider permissions.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  return fd;
}

Result<void> create_private_folder(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(Error::os(ec.value()));
  // Set explicitly because create_directories also succeeds on an existing folder and gives new
  // ones a mode that depends on the umask.
  if (::chmod(directory.c_str(), 0700) != 0) return fail(Error::last_os());
  return {};
}

fs::path rotated(const fs::path& path, int number) {
  fs::path copy = path;
  copy += fmt::format(".{}", number);
  return copy;
}

std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines = util::split_lines(text);
  // Compared before subtracting, since the unsigned difference would wrap for a short text. 250
  // lines with a count of 200 start at index 50.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t kept = 0;
  // The search resumes behind each match, so inserted text is not searched again. kept stays 0
  // only when nothing matched.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, kept)) {
    out.append(text, kept, at - kept).append(to);
    kept = at + from.size();
  }
  if (kept == 0) return;
  out.append(text, kept);
  text = std::move(out);
}

}  // namespace

std::string format_line(std::int64_t unix_secs, std::string_view message) {
  if (unix_secs < 0) unix_secs = 0;
  const std::int64_t days = unix_secs / 86400;
  const std::int64_t secs_of_day = unix_secs % 86400;
  CivilDate date = civil_from_days(days);
  // 11045 seconds into the day give 03:04:05.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {}\n", date.year, date.month, date.day,
                     secs_of_day / 3600, secs_of_day % 3600 / 60, secs_of_day % 60, message);
}

Result<fs::path> AppLog::init(const fs::path& directory) {
  TRY(create_private_folder(directory));
  fs::path path = directory / kFileName;
  util::UniqueFd fd = TRY(open_for_append(path));
  // Taken only once the file is open, so a failed init leaves an earlier file in use.
  std::lock_guard lock(mutex_);
  file_ = LogFile{path, std::move(fd)};
  return path;
}

void AppLog::write(std::string_view message) {
  // One entry per line: a message's own final line break is not repeated.
  const std::string line = format_line(now_unix_secs(), util::trim_end_unicode(redact::redact(message)));
  (void)util::write_all(STDERR_FILENO, line.data(), line.size());
  std::lock_guard lock(mutex_);
  if (!file_) return;
  rotate_if_full(*file_);
  (void)util::write_all(file_->fd.get(), line.data(), line.size());
}

// Call with mutex_ held, as file.fd may be replaced. Copies move from the highest number down, so
// .2 goes to .3 before .1 takes its place; the old .3 is overwritten. When the size cannot be
// read, nothing is rotated.
void AppLog::rotate_if_full(LogFile& file) {
  struct stat st;
  if (::fstat(file.fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kRotateBytes) return;
  // A failed rename is passed over; the next one runs all the same.
  for (int number = kKeptFiles; number > 1; --number) {
    ::rename(rotated(file.path, number - 1).c_str(), rotated(file.path, number).c_str());
  }
  ::rename(file.path.c_str(), rotated(file.path, 1).c_str());
  // Without a new file, writing goes on into the renamed one.
  if (Result<util::UniqueFd> reopened = open_for_append(file.path)) file.fd = std::move(*reopened);
}

std::optional<std::string> AppLog::redacted_tail(std::size_t count) const {
  fs::path path;
  {
    // Held only to copy the path, so writers do not wait for the reading and masking below.
    std::lock_guard lock(mutex_);
    if (!file_) return std::nullopt;
    path = file_->path;
  }
  auto read = util::read_file(path, util::kLargeFileLimit);
  if (!read || !*read || !util::is_valid_utf8((*read)->bytes)) return std::nullopt;
  const std::string& text = (*read)->bytes;
  std::string tail = redact::redact(last_lines(text, count));
  std::string home = util::path_text(util::home_dir());
  if (!home.empty()) replace_all(tail, home, "~");
  return tail;
}

AppLog& process_log() {
  // Never destroyed: threads may still log while the process exits.
  static AppLog* log = new AppLog;
  return *log;
}

}  // namespace corvandel::applog
