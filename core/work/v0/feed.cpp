#include "core/work/v0/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/work/v0/store.h"

namespace corvandel::v0::feed {

namespace {

namespace fs = std::filesystem;

// Bytes read at a time while looking for a line's end or start.
constexpr std::size_t kProbeBytes = 1024;
constexpr std::uint64_t kMaxIdDigits = 19;

// One whole line of the file: [start, next) holds its text and its line
// feed; `event` is set when the text is an event.
struct FeedLine {
  off_t start = 0;
  off_t next = 0;
  std::optional<nlohmann::json> event;

  std::uint64_t id() const { return (*event)["id"].get<std::uint64_t>(); }
};

std::optional<nlohmann::json> event_of(std::string_view text) {
  auto value = util::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto id = value->find("id");
  auto kind = value->find("kind");
  if (id == value->end() || !id->is_number_unsigned() || kind == value->end() || !kind->is_string()) {
    return std::nullopt;
  }
  return std::move(*value);
}

// The feed's bytes as they were when it was opened; a line is whole once
// its line feed is within them.
class FeedFile {
 public:
  FeedFile(int fd, off_t size) : fd_(fd), size_(size) {}

  off_t size() const { return size_; }

  // The whole line beginning at `start`, or none at the end of the feed
  // (or before a last line still being written).
  Result<std::optional<FeedLine>> line_at(off_t start) const {
    std::string text;
    for (off_t at = start; at < size_;) {
      std::string chunk = TRY(read_at(at, kProbeBytes));
      std::size_t feed = chunk.find('\n');
      if (feed != std::string::npos) {
        // A line longer than any event is not one: its text is not kept.
        if (text.size() + feed <= kMaxEventBytes) text.append(chunk, 0, feed);
        FeedLine line{start, at + static_cast<off_t>(feed) + 1, std::nullopt};
        if (text.size() == static_cast<std::size_t>(line.next - start - 1)) line.event = event_of(text);
        return std::optional<FeedLine>(std::move(line));
      }
      if (text.size() <= kMaxEventBytes) text += chunk;
      at += static_cast<off_t>(chunk.size());
    }
    return std::optional<FeedLine>();
  }

  // Where the first line at or after `offset` begins.
  Result<off_t> line_start_from(off_t offset) const {
    if (offset <= 0) return off_t{0};
    for (off_t at = offset - 1; at < size_;) {
      std::string chunk = TRY(read_at(at, kProbeBytes));
      std::size_t feed = chunk.find('\n');
      if (feed != std::string::npos) return at + static_cast<off_t>(feed) + 1;
      at += static_cast<off_t>(chunk.size());
    }
    return size_;
  }

  // The first event whose line begins at or after `offset`.
  Result<std::optional<FeedLine>> event_from(off_t offset) const {
    off_t start = TRY(line_start_from(offset));
    while (true) {
      std::optional<FeedLine> line = TRY(line_at(start));
      if (!line || line->event) return line;
      start = line->next;
    }
  }

  // Where the line that ends just before `end` (a line start) begins.
  Result<off_t> previous_line_start(off_t end) const {
    off_t at = end - 1;  // the line feed of that line
    while (at > 0) {
      const off_t from = std::max<off_t>(0, at - static_cast<off_t>(kProbeBytes));
      std::string chunk = TRY(read_at(from, static_cast<std::size_t>(at - from)));
      std::size_t feed = chunk.rfind('\n');
      if (feed != std::string::npos) return from + static_cast<off_t>(feed) + 1;
      at = from;
    }
    return off_t{0};
  }

  // Where the whole lines end: a last line without its line feed is left out.
  Result<off_t> whole_lines_end() const {
    if (size_ == 0) return off_t{0};
    std::string last = TRY(read_at(size_ - 1, 1));
    if (last == "\n") return size_;
    return previous_line_start(size_ + 1);
  }

  // Up to `count` events before `end` (a line start), newest first.
  Result<std::vector<FeedLine>> events_before(off_t end, std::size_t count) const {
    std::vector<FeedLine> lines;
    while (end > 0 && lines.size() < count) {
      const off_t start = TRY(previous_line_start(end));
      std::optional<FeedLine> line = TRY(line_at(start));
      end = start;
      if (line && line->event) lines.push_back(std::move(*line));
    }
    return lines;
  }

  // The newest event, if any.
  Result<std::optional<FeedLine>> last_event() const {
    std::vector<FeedLine> last = TRY(events_before(TRY(whole_lines_end()), 1));
    if (last.empty()) return std::optional<FeedLine>();
    return std::optional<FeedLine>(std::move(last.front()));
  }

 private:
  Result<std::string> read_at(off_t offset, std::size_t bytes) const {
    bytes = std::min<std::size_t>(bytes, static_cast<std::size_t>(size_ - offset));
    std::string buffer(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::pread(fd_, buffer.data() + got, bytes - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::last_os());
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    return buffer;
  }

  int fd_;
  off_t size_;
};

// Refuses what is not a regular file: a FIFO in the feed's place would
// never end.
Result<off_t> size_of(int fd) { return TRY(util::regular_status(fd)).st_size; }

// The feed's events on and after `first`, `limit` at most.
Result<Page> page_from(const FeedFile& file, std::optional<FeedLine> first, std::size_t limit) {
  Page page;
  while (first) {
    if (page.events.size() == limit) {
      page.more = true;
      break;
    }
    const off_t next = first->next;
    page.events.push_back(std::move(*first->event));
    first = TRY(file.event_from(next));
  }
  return page;
}

Result<Page> newest(const FeedFile& file, std::size_t limit) {
  std::vector<FeedLine> lines = TRY(file.events_before(TRY(file.whole_lines_end()), limit));
  Page page;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) page.events.push_back(std::move(*line->event));
  return page;
}

// The first event whose id is greater than `after`, found by halving the
// file: events lie in id order, whatever damaged lines sit between them.
Result<std::optional<FeedLine>> first_after(const FeedFile& file, std::uint64_t after) {
  off_t low = 0;
  off_t high = file.size();
  while (low < high) {
    const off_t middle = low + (high - low) / 2;
    std::optional<FeedLine> line = TRY(file.event_from(middle));
    if (!line || line->id() > after) {
      high = middle;
    } else {
      low = line->next;
    }
  }
  return file.event_from(low);
}

// Opens the feed for appending, locked, once the locked file is still the
// one at the path (another writer may have set a damaged one aside).
Result<util::UniqueFd> open_locked(const fs::path& file) {
  while (true) {
    util::UniqueFd fd = TRY_CONTEXT(util::open_fd(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600),
                                    "opening " + util::path_text(file));
    TRY_CONTEXT(host::lock(fd.get(), false), "locking " + util::path_text(file));
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fail(Error::last_os());
    if (::lstat(file.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) return fd;
  }
}

// Cuts off a last line that its writer did not finish, and gives the id
// the next event takes.
Result<std::uint64_t> next_id_locked(int fd, const fs::path& file) {
  FeedFile feed(fd, TRY_CONTEXT(size_of(fd), "appending to " + util::path_text(file)));
  const off_t whole = TRY(feed.whole_lines_end());
  if (whole != feed.size() && ::ftruncate(fd, whole) != 0) {
    return fail(Error::last_os().context("cutting a torn event off " + util::path_text(file)));
  }
  std::optional<FeedLine> last = TRY(FeedFile(fd, whole).last_event());
  if (last) return last->id() + 1;
  if (whole == 0) return std::uint64_t{1};
  // Lines, but not one event among them: set aside, a new feed begins.
  fs::path damaged = file;
  damaged += ".damaged";
  std::error_code ec;
  fs::rename(file, damaged, ec);
  if (ec) return fail(Error::os(ec.value()).context("setting aside the damaged " + util::path_text(file)));
  return fail(Error::msg(util::path_text(file) + " held no event and was set aside as " + util::path_text(damaged)));
}

}  // namespace

fs::path path(std::string_view project_id) {
  return store::Store::home_dir() / "engine" / "streams" / (std::string(project_id) + ".jsonl");
}

Result<nlohmann::json> append(std::string_view project_id, std::string_view kind, const nlohmann::json& data) {
  const fs::path file = path(project_id);
  TRY(util::create_private_directories(file.parent_path()));
  for (int attempt = 0;; ++attempt) {
    util::UniqueFd fd = TRY(open_locked(file));
    auto id = next_id_locked(fd.get(), file);
    // A damaged feed was set aside: the second attempt begins the new one.
    if (!id && attempt == 0 && !fs::exists(file)) continue;
    if (!id) return fail(std::move(id).error());
    nlohmann::ordered_json event = {
        {"id", *id},
        {"kind", kind},
        {"at", util::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                                    util::FractionDigits::Millis)},
        {"data", data},
    };
    std::string line = util::to_compact(event) + "\n";
    if (line.size() > kMaxEventBytes) return fail("the event is larger than the feed takes");
    TRY_CONTEXT(util::write_all(fd.get(), line.data(), line.size()), "appending to " + util::path_text(file));
    return nlohmann::json(event);
  }
}

Result<Page> read_after(std::string_view project_id, std::optional<std::uint64_t> after, std::size_t limit) {
  const fs::path file = path(project_id);
  auto fd = util::open_fd(file.c_str(), util::kReadFlags | O_NOFOLLOW);
  if (!fd) {
    const IoError* io = fd.error().io_error();
    if (io != nullptr && io->os_code == ENOENT) return Page{};
    return fail(std::move(fd).error().context("reading " + util::path_text(file)));
  }
  const FeedFile feed(fd->get(), TRY_CONTEXT(size_of(fd->get()), "reading " + util::path_text(file)));
  if (!after) return newest(feed, limit);
  std::optional<FeedLine> first = TRY(first_after(feed, *after));
  if (!first) {
    // Caught up, unless the reader's id is beyond every event: a feed
    // begun anew, whose newest events it has not seen.
    std::optional<FeedLine> last = TRY(feed.last_event());
    if (last && last->id() < *after) return newest(feed, limit);
    return Page{};
  }
  return page_from(feed, std::move(first), limit);
}

std::optional<std::uint64_t> parse_event_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdDigits) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto value = util::parse_unsigned_decimal(text);
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

}  // namespace corvandel::v0::feed
