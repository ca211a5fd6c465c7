#include "core/work/ledger/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/base/host/host.h"
#include "core/base/util/beneath.h"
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

// Keeps the last readable line of each id, in the order ids are first
// seen. Lines are read into one spare entry, which trades buffers with the
// entry it replaces, so that a later version of an entry costs no
// allocation.
class LineCollector {
 public:
  void add(std::string_view line) {
    if (blank(line)) return;
    if (!read_common_line(line, spare_)) {
      auto entry = parse_line_in_full(line);
      if (!entry) return;
      spare_ = std::move(*entry);
    }
    if (const auto known = by_id_.find(spare_.id); known != by_id_.end()) {
      LedgerEntry& kept = entries_[known->second];
      std::swap(kept, spare_);
      // The index points into the kept entry's id; both ids are equal.
      std::swap(kept.id, spare_.id);
      return;
    }
    entries_.push_back(std::move(spare_));
    spare_ = LedgerEntry();
    by_id_.emplace(entries_.back().id, entries_.size() - 1);
  }

  // Newest first, equal times in first-seen order; at most `limit`.
  std::vector<LedgerEntry> take(std::optional<std::size_t> limit) {
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto newer = [&](std::size_t a, std::size_t b) {
      return entries_[a].ts != entries_[b].ts ? entries_[a].ts > entries_[b].ts : a < b;
    };
    const std::size_t kept = std::min(order.size(), limit.value_or(order.size()));
    // Equal times are told apart by first-seen place, so no sort need be
    // stable.
    if (kept == order.size()) {
      std::sort(order.begin(), order.end(), newer);
    } else {
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), newer);
    }
    std::vector<LedgerEntry> out;
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) out.push_back(std::move(entries_[order[i]]));
    return out;
  }

 private:
  // A deque, so that an entry, and the id the index points into, never
  // moves.
  std::deque<LedgerEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
  LedgerEntry spare_;
};

// Line by line through a fixed buffer; a line loses its line feed and one
// carriage return before it.
Result<std::vector<LedgerEntry>> read_entries(int fd, const fs::path& path, std::optional<std::size_t> limit) {
  LineCollector lines;
  std::string pending;
  std::array<char, kReadBuffer> buffer;
  auto take_line = [&](std::string_view line) -> Result<void> {
    if (!util::is_valid_utf8(line)) {
      return fail(with_path(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"),
                            "could not read ledger", path));
    }
    lines.add(line);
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
      if (line.ends_with('\r')) line.remove_suffix(1);
      TRY(take_line(line));
      pending.clear();
    }
    pending.append(chunk.substr(start));
  }
  if (!pending.empty()) TRY(take_line(pending));
  return lines.take(limit);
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
  if (auto regular = util::regular_status(fd->get()); !regular) {
    return fail(with_path(std::move(regular).error(), "could not read ledger", path));
  }
  return read_entries(fd->get(), path, limit);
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
