// The process table through /proc, standing in for `ps -o stat=,uid=,comm=`,
// and signals through process descriptors (pidfd).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <string_view>
#include <vector>

#include "core/spend/cost_cap/process_table.h"

namespace corvandel::cost_cap::process_table {

namespace {

// The kernel's largest pid_max (PID_MAX_LIMIT on 64-bit systems).
constexpr std::uint64_t kPidMaxLimit = 4194304;

std::optional<std::string> read_proc_file(const std::string& path) {
  auto fd = util::open_fd(path.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = util::read_up_to(fd->get(), 64 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(" \t\n", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

// The value after `key` on the line that starts with it.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

std::uint64_t pid_max() {
  if (auto text = read_proc_file("/proc/sys/kernel/pid_max")) {
    auto words = split_words(*text);
    if (!words.empty()) {
      if (auto value = parse_number<std::uint64_t>(words.front())) return *value;
    }
  }
  return kPidMaxLimit;
}

std::optional<std::uint32_t> effective_uid(std::uint32_t pid) {
  auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  auto uids = line_value(*status, "Uid:");
  if (!uids) return std::nullopt;
  auto words = split_words(*uids);  // real, effective, saved, filesystem
  if (words.size() < 2) return std::nullopt;
  return parse_number<std::uint32_t>(words[1]);
}

std::optional<std::chrono::system_clock::time_point> boot_time() {
  auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  auto value = line_value(*stat, "btime ");
  if (!value) return std::nullopt;
  auto seconds = parse_number<std::int64_t>(*value);
  if (!seconds) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

// Start time in clock ticks after boot. The boot time is truncated to whole
// seconds, so the result is never later than the true start.
std::optional<std::chrono::system_clock::time_point> start_time(std::string_view start_ticks) {
  auto ticks = parse_number<std::uint64_t>(start_ticks);
  auto boot = boot_time();
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return std::nullopt;
  auto since_boot =
      std::chrono::nanoseconds(*ticks / per_second * 1000000000 + *ticks % per_second * 1000000000 / per_second);
  return *boot + std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
}

}  // namespace

bool names_one_process(std::uint32_t pid) { return pid >= 1 && pid <= INT32_MAX && pid <= pid_max(); }

// /proc/<pid>/stat is "pid (comm) state ppid ... starttime ..."; the command
// may hold blanks and parentheses, so fields are counted after the last ")".
std::optional<Facts> read(std::uint32_t pid) {
  if (!names_one_process(pid)) return std::nullopt;
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  std::string_view text = *stat;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::vector<std::string_view> fields = split_words(text.substr(close + 1));
  constexpr size_t kStartTimeField = 19;  // field 22 of the file, counted from the state
  if (fields.size() <= kStartTimeField) return std::nullopt;

  Facts facts;
  facts.state = std::string(fields[0]);
  facts.command = std::string(text.substr(open + 1, close - open - 1));
  facts.effective_uid = effective_uid(pid);
  facts.started_at = start_time(fields[kStartTimeField]);
  return facts;
}

Result<Pinned> Pinned::open(std::uint32_t pid) {
  if (!names_one_process(pid)) return fail(Error::os(ESRCH));
  // Called through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage
  // for C++. Process descriptors are always close-on-exec.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0 && errno != ENOSYS) return fail(Error::last_os());
  return Pinned(util::UniqueFd(fd), pid);
}

Result<void> Pinned::signal(int signo) const {
  long rc =
      fd_ ? ::syscall(SYS_pidfd_send_signal, fd_.get(), signo, nullptr, 0u) : ::kill(static_cast<pid_t>(pid_), signo);
  if (rc != 0) return fail(Error::last_os());
  return {};
}

}  // namespace corvandel::cost_cap::process_table
