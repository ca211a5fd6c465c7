#include "core/work/ledger/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/host/host.h"
#include "core/base/util/beneath.h"
#include "core/base/util/lines_from_end.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/work/ledger/line.h"

namespace corvandel::ledger {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;

fs::path ledger_folder(const fs::path& project) { return project / ".corvandel"; }

Error with_path(Error cause, std::string_view message, const fs::path& path) {
  return std::move(cause).context(std::string(message) + " " + util::path_text(path));
}

bool is_missing(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->os_code == ENOENT;
}

// Anything there, a link or a file in the way included; an unreadable path
// counts as there, for the next step to report.
bool occupied(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// fsync, retried when a signal interrupts it.
Result<void> flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

// An existing `.corvandel` that is no folder is refused next, by lstat.
Result<void> create_folder(const fs::path& folder) {
  auto created = util::create_private_directories(folder);
  if (!created && !occupied(folder)) return created;
  return {};
}

// The lock file's path below the folder's canonical path, once the folder
// is known to be a real directory and not a link to one.
Result<fs::path> lock_path_of(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) return fail("Ledger storage must be a real directory");
  return TRY(util::canonical(folder)) / "ledger.lock";
}

// A file of the project's ".corvandel", opened from the project's
// descriptor: never through a link, whatever was checked before.
Result<util::UniqueFd> open_in_project(const fs::path& project, std::string_view name, int flags) {
  const util::Beneath below = TRY(util::Beneath::open(project));
  return below.open(".corvandel/" + std::string(name), flags | O_NONBLOCK, 0600);
}

Result<util::UniqueFd> open_lock(const fs::path& project, int create) {
  return open_in_project(project, "ledger.lock", O_RDWR | create);
}

// Makes the opened lock file private again and waits for its lock.
Result<util::UniqueFd> wait_for_lock(Result<util::UniqueFd> opened, const fs::path& lock_path) {
  if (!opened) return fail(with_path(std::move(opened).error(), "could not open ledger lock", lock_path));
  util::UniqueFd fd = std::move(*opened);
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("Ledger lock must be a regular file");
  auto locked = host::lock(fd.get(), false);
  if (!locked) return fail(std::move(locked).error().context("could not lock handoff ledger"));
  return fd;
}

Result<void> check_ledger_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (!util::is_private_regular(st)) {
    return fail("Ledger file must be regular and not hard-linked");
  }
  return {};
}

// Blank in the Unicode sense; an ASCII character that is no space settles
// it at once.
bool blank(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(line[first]) < 0x80) return false;
  return util::trim_unicode(line).empty();
}

// The entry a line holds; none for a blank or unreadable line, which
// listings pass over.
bool read_line(std::string_view line, LedgerEntry& entry) {
  if (blank(line)) return false;
  if (read_common_line(line, entry)) return true;
  auto parsed = parse_line_in_full(line);
  if (!parsed) return false;
  entry = std::move(*parsed);
  return true;
}

// Newest first; equal times, the one whose latest line came later first.
template <class Kept>
bool newer(const Kept& a, const Kept& b) {
  return a.entry.ts != b.entry.ts ? a.entry.ts > b.entry.ts : a.latest > b.latest;
}

// Keeps the last readable line of each id. Lines are read into one spare
// entry, which trades buffers with the entry it replaces, so that a later
// version of an entry costs no allocation.
class LineCollector {
 public:
  void add(std::string_view line) {
    const std::size_t number = lines_++;
    if (!read_line(line, spare_)) return;
    if (const auto known = by_id_.find(spare_.id); known != by_id_.end()) {
      Kept& kept = kept_[known->second];
      std::swap(kept.entry, spare_);
      // The index points into the kept entry's id; both ids are equal.
      std::swap(kept.entry.id, spare_.id);
      kept.latest = number;
      return;
    }
    kept_.push_back({std::move(spare_), number});
    spare_ = LedgerEntry();
    by_id_.emplace(kept_.back().entry.id, kept_.size() - 1);
  }

  std::vector<LedgerEntry> take() {
    std::vector<Kept*> order;
    order.reserve(kept_.size());
    for (Kept& kept : kept_) order.push_back(&kept);
    std::sort(order.begin(), order.end(), [](const Kept* a, const Kept* b) { return newer(*a, *b); });
    std::vector<LedgerEntry> out;
    out.reserve(order.size());
    for (Kept* kept : order) out.push_back(std::move(kept->entry));
    return out;
  }

 private:
  struct Kept {
    LedgerEntry entry;
    std::size_t latest = 0;  // the line of its latest version
  };
  // A deque, so that an entry, and the id the index points into, never
  // moves.
  std::deque<Kept> kept_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
  LedgerEntry spare_;
  std::size_t lines_ = 0;
};

// The newest `limit` entries, from lines given last first: the first
// readable line of an id met is its latest version. The ledger is appended
// as time goes, so once the page is full a line older than the page's
// oldest entry ends the reading: what lies before it is older still. A
// clock set back while entries were recorded can leave an entry recorded
// before that line with a later time off the page; the full listing, which
// orders every entry by its time, still shows it.
class NewestPage {
 public:
  explicit NewestPage(std::size_t limit) : limit_(limit) {}

  // False once the lines before this one can change nothing.
  bool add(std::string_view line) {
    if (!read_line(line, spare_)) return true;
    if (page_.size() == limit_ && spare_.ts < oldest()) return false;
    if (!seen_.insert(spare_.id).second) return true;
    Kept met{std::move(spare_), std::numeric_limits<std::size_t>::max() - met_++};
    spare_ = LedgerEntry();
    if (page_.size() < limit_) {
      page_.push_back(std::move(met));
      return true;
    }
    const auto last = std::min_element(page_.begin(), page_.end(), [](const Kept& a, const Kept& b) { return newer(b, a); });
    if (newer(met, *last)) *last = std::move(met);
    return true;
  }

  std::vector<LedgerEntry> take() {
    std::sort(page_.begin(), page_.end(), [](const Kept& a, const Kept& b) { return newer(a, b); });
    std::vector<LedgerEntry> out;
    out.reserve(page_.size());
    for (Kept& kept : page_) out.push_back(std::move(kept.entry));
    return out;
  }

 private:
  struct Kept {
    LedgerEntry entry;
    std::size_t latest = 0;  // larger for a line nearer the end
  };

  std::uint64_t oldest() const {
    std::uint64_t ts = std::numeric_limits<std::uint64_t>::max();
    for (const Kept& kept : page_) ts = std::min(ts, kept.entry.ts);
    return ts;
  }

  std::size_t limit_;
  std::vector<Kept> page_;
  std::unordered_set<std::string> seen_;
  LedgerEntry spare_;
  std::size_t met_ = 0;
};

// A line as both listings take it: valid UTF-8, without one carriage
// return before its line feed.
Result<std::string_view> checked_text(std::string_view line, const fs::path& path) {
  if (!util::is_valid_utf8(line)) {
    return fail(with_path(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"),
                          "could not read ledger", path));
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Line by line through a fixed buffer, the whole file.
Result<std::vector<LedgerEntry>> read_entries(int fd, const fs::path& path) {
  LineCollector lines;
  std::string pending;
  std::array<char, kReadBuffer> buffer;
  auto take_line = [&](std::string_view line) -> Result<void> {
    lines.add(TRY(checked_text(line, path)));
    return {};
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(with_path(Error::last_os(), "could not read ledger", path));
    if (n == 0) break;
    // Lines are read where they lie; only a line begun in an earlier read
    // is put together first.
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = chunk.find('\n', start)) != std::string_view::npos; start = end + 1) {
      std::string_view line = chunk.substr(start, end - start);
      if (!pending.empty()) line = pending.append(line);
      TRY(take_line(line));
      pending.clear();
    }
    pending.append(chunk.substr(start));
  }
  if (!pending.empty()) TRY(take_line(pending));
  return lines.take();
}

// From the file's end, only as far back as the page needs.
Result<std::vector<LedgerEntry>> read_newest(int fd, std::uint64_t size, const fs::path& path, std::size_t limit) {
  if (limit == 0) return std::vector<LedgerEntry>();
  NewestPage page(limit);
  util::LinesFromEnd lines(fd, size);
  for (;;) {
    auto line = lines.previous();
    if (!line) return fail(with_path(std::move(line).error(), "could not read ledger", path));
    if (!*line || !page.add(TRY(checked_text(**line, path)))) break;
  }
  return page.take();
}

}  // namespace

fs::path ledger_path(const fs::path& project) { return ledger_folder(project) / "ledger.jsonl"; }

Result<LedgerLock> LedgerLock::acquire(const fs::path& project) {
  const fs::path folder = ledger_folder(project);
  TRY(create_folder(folder));
  const fs::path lock_path = TRY(lock_path_of(folder));
  const util::Beneath below = TRY(util::Beneath::open(project));
  (void)TRY(util::make_state_folder(below, 0700));
  return LedgerLock(TRY(wait_for_lock(open_lock(project, O_CREAT), lock_path)));
}

Result<std::optional<LedgerLock>> LedgerLock::acquire_existing(const fs::path& project) {
  const fs::path folder = ledger_folder(project);
  if (!occupied(folder)) return std::nullopt;
  const fs::path lock_path = TRY(lock_path_of(folder));
  auto opened = open_lock(project, 0);
  if (!opened && is_missing(opened.error())) {
    if (!occupied(ledger_path(project))) return std::nullopt;
    // A ledger put there without its lock gets the lock an append makes.
    opened = open_lock(project, O_CREAT);
  }
  return std::optional<LedgerLock>(LedgerLock(TRY(wait_for_lock(std::move(opened), lock_path))));
}

LedgerLock& LedgerLock::operator=(LedgerLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

LedgerLock::~LedgerLock() { release(); }

// Unlocked before the close, so that a copy of the descriptor in a child
// being started cannot keep holding it; a failed unlock changes nothing.
void LedgerLock::release() {
  if (fd_) (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<void> sync_parent(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto fd = util::open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fail(std::move(fd).error());
  auto flushed = flush(fd->get());
  if (!flushed) return fail(with_path(std::move(flushed).error(), "could not persist ledger directory", folder));
  return {};
}

Result<void> append_unlocked(const fs::path& project, const LedgerEntry& entry) {
  const fs::path path = ledger_path(project);
  // O_NONBLOCK: a FIFO put in the ledger's place fails instead of hanging.
  auto fd = open_in_project(project, "ledger.jsonl", O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(with_path(std::move(fd).error(), "could not open ledger", path));
  TRY(check_ledger_file(fd->get()));
  if (::fchmod(fd->get(), 0600) != 0) return fail(Error::last_os());
  const std::string line = TRY(checked_line(entry)) + "\n";
  auto written = util::write_all(fd->get(), line.data(), line.size());
  if (!written) return fail(with_path(std::move(written).error(), "could not append to ledger", path));
  auto flushed = flush(fd->get());
  if (!flushed) return fail(with_path(std::move(flushed).error(), "could not persist ledger", path));
  return sync_parent(path);
}

Result<std::vector<LedgerEntry>> list_unlocked(const fs::path& project, std::optional<std::size_t> limit) {
  const fs::path path = ledger_path(project);
  auto fd = open_in_project(project, "ledger.jsonl", O_RDONLY);
  if (!fd) {
    if (is_missing(fd.error())) return std::vector<LedgerEntry>();
    return fail(with_path(std::move(fd).error(), "could not read ledger", path));
  }
  auto regular = util::regular_status(fd->get());
  if (!regular) return fail(with_path(std::move(regular).error(), "could not read ledger", path));
  if (!limit) return read_entries(fd->get(), path);
  return read_newest(fd->get(), static_cast<std::uint64_t>(regular->st_size), path, *limit);
}

Result<void> append(const fs::path& project, const LedgerEntry& entry) {
  auto lock = TRY(LedgerLock::acquire(project));
  return append_unlocked(project, entry);
}

Result<std::vector<LedgerEntry>> list(const fs::path& project, std::optional<std::size_t> limit) {
  auto lock = TRY(LedgerLock::acquire_existing(project));
  if (!lock) return std::vector<LedgerEntry>();
  return list_unlocked(project, limit);
}

Result<void> update_status(const fs::path& project, std::string_view id, LedgerStatus status) {
  auto lock = TRY(LedgerLock::acquire_existing(project));
  std::vector<LedgerEntry> entries;
  if (lock) entries = TRY(list_unlocked(project, std::nullopt));
  auto found = std::find_if(entries.begin(), entries.end(), [&](const LedgerEntry& e) { return e.id == id; });
  if (found == entries.end()) return fail("no ledger entry with id " + std::string(id));
  LedgerEntry next = std::move(*found);
  next.status = std::move(status);
  next.ts = now_seconds();
  return append_unlocked(project, next);
}

}  // namespace corvandel::ledger
