// The process table through /proc: whether a group has members that are not
// zombies.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/process_group/group_signals.h"
#include "core/base/util/fd.h"

namespace corvandel::process_group {

namespace {

struct ProcessRecord {
  char state;
  int64_t pgrp;
};

// Reads until end of file instead of asking for the size, which /proc reports as 0. An error part
// way discards what was read.
std::optional<std::string> read_small_file(const std::string& path) {
  auto fd = util::open_fd(path.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[1024];
  while (true) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// /proc/<pid>/stat is "pid (comm) state ppid pgrp ..."; comm may hold
// spaces and parentheses, so fields are counted after the last ")".
std::optional<ProcessRecord> parse_stat(std::string_view stat) {
  size_t close = stat.rfind(')');
  // Skips ") " and requires at least the state character after it. For "7 (a) b) S 1 42 42" the
  // rest is "S 1 42 42", giving state S and group 42.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);
  const char state = rest.front();
  size_t ppid_start = rest.find(' ');
  if (ppid_start == std::string_view::npos) return std::nullopt;
  size_t pgrp_start = rest.find(' ', ppid_start + 1);
  if (pgrp_start == std::string_view::npos) return std::nullopt;
  ++pgrp_start;
  int64_t pgrp = 0;
  // Parsing stops at the space after the number, so the fields that follow do not matter.
  auto [end, ec] = std::from_chars(rest.data() + pgrp_start, rest.data() + rest.size(), pgrp);
  if (ec != std::errc()) return std::nullopt;
  return ProcessRecord{state, pgrp};
}

bool is_pid_name(const std::string& name) {
  // Process folders have all-digit names; entries such as "self" or "meminfo" are skipped.
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Scans the process table and stops at the first member that is not a zombie. If /proc cannot be
// opened the answer is false: the group counts as alive, so group_gone keeps waiting and signal
// reports its EPERM.
bool group_has_no_live_members(int32_t group_id) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (!is_pid_name(name)) continue;
    auto stat = read_small_file("/proc/" + name + "/stat");
    if (!stat) continue;  // the process ended while we looked
    auto record = parse_stat(*stat);
    // A zombie has already exited and only waits to be reaped, so it does not keep the group
    // alive. A record that cannot be parsed is passed over.
    if (record && record->pgrp == group_id && record->state != 'Z') return false;
  }
  return true;
}

}  // namespace corvandel::process_group
