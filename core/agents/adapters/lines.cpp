#include "core/agents/adapters/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/util/fd.h"
#include "core/base/util/text.h"

namespace corvandel::adapters {

namespace {

// Lines are decoded one by one: an invalid sequence never spans a line
// feed, so this equals decoding the whole text first.
template <class Sink>
auto emit(std::string_view bytes, Sink&& sink) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (util::is_valid_utf8(bytes)) return sink(bytes);
  return sink(std::string_view(util::lossy_utf8(bytes)));
}

// read(2) retried on EINTR; -1 on failure.
ssize_t read_some(int fd, char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

Result<void> for_each_stored_line(int fd, const std::function<Result<void>(std::string_view)>& line) {
  std::string pending;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = read_some(fd, buffer, sizeof buffer);
    if (n < 0) return fail(Error::last_os());
    if (n == 0) break;
    // Only the new bytes are searched, so one huge line stays linear.
    size_t end = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    while ((end = pending.find('\n', end)) != std::string::npos) {
      TRY(line(std::string_view(pending).substr(start, end - start)));
      start = ++end;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) TRY(line(pending));
  return {};
}

Result<void> for_each_line(const std::filesystem::path& file, const std::function<void(std::string_view)>& line) {
  auto fd = TRY(util::open_fd(file.c_str(), O_RDONLY));
  return for_each_stored_line(fd.get(), [&](std::string_view bytes) -> Result<void> {
    emit(bytes, line);
    return {};
  });
}

bool scan_head_lines(int fd, size_t limit, const std::function<bool(std::string_view, LineEnd)>& on_line) {
  std::string pending;
  size_t total = 0;
  char buffer[16 * 1024];
  while (total < limit) {
    ssize_t n = read_some(fd, buffer, std::min(sizeof buffer, limit - total));
    if (n < 0) return false;
    if (n == 0) {
      if (!pending.empty()) emit(pending, [&](std::string_view line) { return on_line(line, LineEnd::EndOfFile); });
      return true;
    }
    total += static_cast<size_t>(n);
    size_t end = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    while ((end = pending.find('\n', end)) != std::string::npos) {
      bool done = emit(std::string_view(pending).substr(start, end - start),
                       [&](std::string_view line) { return on_line(line, LineEnd::Newline); });
      if (done) return true;
      start = ++end;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending, [&](std::string_view line) { return on_line(line, LineEnd::Limit); });
  return true;
}

std::optional<std::string> first_line(int fd, size_t limit) {
  std::optional<std::string> found;
  bool any = false;
  // One byte past the limit tells a line of exactly `limit` bytes from a
  // longer one.
  bool read = scan_head_lines(fd, limit + 1, [&](std::string_view line, LineEnd end) {
    any = true;
    if (end != LineEnd::Limit) {
      while (line.ends_with('\r')) line.remove_suffix(1);
      found = std::string(line);
    }
    return true;
  });
  if (!read) return std::nullopt;
  if (!any) return std::string();  // an empty file
  return found;
}

}  // namespace corvandel::adapters
