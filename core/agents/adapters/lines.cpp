#include "core/agents/adapters/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/util/fd.h"
#include "core/base/util/lines.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::adapters {

namespace {

// Lines are decoded one by one: an invalid sequence never spans a line
// feed, so this equals decoding the whole text first.
template <class Sink>
auto decoded(std::string_view bytes, Sink&& sink) {
  if (util::is_valid_utf8(bytes)) return sink(bytes);
  return sink(std::string_view(util::lossy_utf8(bytes)));
}

// A line as stored up to its line feed, one carriage return removed.
template <class Sink>
auto emit(std::string_view bytes, Sink&& sink) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return decoded(bytes, sink);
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
  util::LineReader reader(fd, kRecordLineLimit);
  while (true) {
    std::optional<util::Line> next = TRY(reader.next());
    if (!next) return {};
    TRY(line(next->text));
  }
}

Result<void> for_each_line(const std::filesystem::path& file, const std::function<void(std::string_view)>& line) {
  auto fd = TRY(util::open_regular(file));
  return for_each_stored_line(fd.get(), [&](std::string_view bytes) -> Result<void> {
    decoded(bytes, line);
    return {};
  });
}

Result<void> for_each_strict_line(int fd, const std::function<void(std::string_view)>& line) {
  return for_each_stored_line(fd, [&](std::string_view bytes) -> Result<void> {
    if (!util::is_valid_utf8(bytes)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    line(bytes);
    return {};
  });
}

namespace {

constexpr size_t kBackwardBlock = 64 * 1024;

// `size` bytes of the file at `offset`; a file that shrank since it was
// measured is an error.
Result<std::string> read_at(int fd, std::uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) return fail(Error::io(IoKind::UnexpectedEof, "the file shrank while it was read"));
    got += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

LastLines::LastLines(int fd, std::uint64_t size, size_t limit)
    : fd_(fd), limit_(limit), unread_(size), done_(size == 0) {}

Result<std::optional<std::string_view>> LastLines::previous() {
  if (!started_ && !done_) {
    TRY(read_before(kBackwardBlock));
    // A final line feed ends the last line; no empty line follows it.
    if (tail_.ends_with('\n')) tail_.pop_back();
  }
  started_ = true;
  while (!done_) {
    if (const void* feed = ::memrchr(tail_.data(), '\n', tail_.size())) {
      const auto at = static_cast<size_t>(static_cast<const char*>(feed) - tail_.data());
      line_.assign(tail_, at + 1);
      tail_.resize(at);
      return std::optional<std::string_view>(kept(line_));
    }
    if (unread_ == 0) {
      done_ = true;
      line_.swap(tail_);
      tail_.clear();
      return std::optional<std::string_view>(kept(line_));
    }
    if (tail_.size() > limit_ + 1) return std::optional<std::string_view>(TRY(cut_line_ending_here()));
    // Doubling what is read keeps a long line's reading linear.
    TRY(read_before(std::min(tail_.size(), limit_ + 1)));
  }
  return std::optional<std::string_view>();
}

Result<void> LastLines::read_before(size_t at_least) {
  const auto size = static_cast<size_t>(std::min<std::uint64_t>(std::max(at_least, kBackwardBlock), unread_));
  std::string block = TRY(read_at(fd_, unread_ - size, size));
  unread_ -= size;
  block.append(tail_);
  tail_.swap(block);
  return {};
}

// The line that ends the tail is over the limit: the rest of it is passed
// over back to its start, and its first bytes read from there.
Result<std::string_view> LastLines::cut_line_ending_here() {
  tail_.clear();
  std::uint64_t start = 0;
  while (unread_ > 0) {
    const auto size = static_cast<size_t>(std::min<std::uint64_t>(kBackwardBlock, unread_));
    std::string block = TRY(read_at(fd_, unread_ - size, size));
    unread_ -= size;
    if (const void* feed = ::memrchr(block.data(), '\n', size)) {
      const auto at = static_cast<size_t>(static_cast<const char*>(feed) - block.data());
      start = unread_ + at + 1;
      tail_.assign(block, 0, at);
      break;
    }
  }
  done_ = start == 0;
  line_ = TRY(read_at(fd_, start, limit_ + 1));
  return util::cut_line(line_, limit_).text;
}

// A whole line without its carriage return, or the first bytes of a line
// over the limit, as the forward readers give them.
std::string_view LastLines::kept(std::string_view line) {
  const bool carriage_return = line.ends_with('\r');
  if (line.size() - (carriage_return ? 1 : 0) > limit_) return util::cut_line(line, limit_).text;
  if (carriage_return) line.remove_suffix(1);
  return line;
}

Result<void> for_each_line_backward(const std::filesystem::path& file,
                                    const std::function<bool(std::string_view)>& line) {
  auto fd = TRY(util::open_regular(file));
  struct stat status = TRY(util::regular_status(fd.get()));
  LastLines lines(fd.get(), static_cast<std::uint64_t>(status.st_size));
  while (true) {
    std::optional<std::string_view> next = TRY(lines.previous());
    if (!next || decoded(*next, line)) return {};
  }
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
