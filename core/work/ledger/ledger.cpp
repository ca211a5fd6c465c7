#include "core/work/ledger/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/base/host/host.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::ledger {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;

fs::path ledger_folder(const fs::path& project) { return project / ".corvandel"; }

Error with_path(Error cause, std::string_view message, const fs::path& path) {
  return std::move(cause).context(std::string(message) + " " + util::path_text(path));
}

// fsync, retried when a signal interrupts it.
Result<void> flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

// An existing `.corvandel` that is no folder is told apart below, by lstat.
Result<void> create_folder(const fs::path& folder) {
  auto created = util::create_private_directories(folder);
  struct stat st;
  if (!created && ::lstat(folder.c_str(), &st) != 0) return created;
  return {};
}

Result<void> check_ledger_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return fail("Ledger file must be regular and not hard-linked");
  }
  return {};
}

class LineCollector {
 public:
  // Keeps the last readable line of each id, in first-seen order.
  void add(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (util::trim_unicode(line).empty()) return;
    auto entry = parse_line(line);
    if (!entry) return;
    auto [at, inserted] = entries_.insert_or_assign(entry->id, std::move(*entry));
    if (inserted) order_.push_back(at->first);
  }

  std::vector<LedgerEntry> take() {
    std::vector<LedgerEntry> out;
    out.reserve(order_.size());
    for (const auto& id : order_) out.push_back(std::move(entries_.at(id)));
    return out;
  }

 private:
  std::unordered_map<std::string, LedgerEntry> entries_;
  std::vector<std::string> order_;
};

Result<std::vector<LedgerEntry>> read_entries(int fd, const fs::path& path) {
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
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      TRY(take_line(std::string_view(pending).substr(start, end - start)));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) TRY(take_line(pending));
  return lines.take();
}

}  // namespace

fs::path ledger_path(const fs::path& project) { return ledger_folder(project) / "ledger.jsonl"; }

Result<LedgerLock> LedgerLock::acquire(const fs::path& project) {
  const fs::path folder = ledger_folder(project);
  TRY(create_folder(folder));
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) return fail("Ledger storage must be a real directory");

  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  const fs::path lock_path = canonical / "ledger.lock";
  auto fd = util::open_fd(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fail(with_path(std::move(fd).error(), "could not open ledger lock", lock_path));
  if (::fchmod(fd->get(), 0600) != 0) return fail(Error::last_os());
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("Ledger lock must be a regular file");
  auto locked = host::lock(fd->get(), false);
  if (!locked) return fail(std::move(locked).error().context("could not lock handoff ledger"));
  return LedgerLock(std::move(*fd));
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
  auto fd = util::open_fd(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return fail(with_path(std::move(fd).error(), "could not open ledger", path));
  TRY(check_ledger_file(fd->get()));
  if (::fchmod(fd->get(), 0600) != 0) return fail(Error::last_os());
  const std::string line = to_line(entry) + "\n";
  auto written = util::write_all(fd->get(), line.data(), line.size());
  if (!written) return fail(with_path(std::move(written).error(), "could not append to ledger", path));
  auto flushed = flush(fd->get());
  if (!flushed) return fail(with_path(std::move(flushed).error(), "could not persist ledger", path));
  return sync_parent(path);
}

Result<std::vector<LedgerEntry>> list_unlocked(const fs::path& project, std::optional<std::size_t> limit) {
  const fs::path path = ledger_path(project);
  auto fd = util::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    const IoError* io = fd.error().io_error();
    if (io != nullptr && io->os_code == ENOENT) return std::vector<LedgerEntry>();
    return fail(with_path(std::move(fd).error(), "could not read ledger", path));
  }
  auto entries = TRY(read_entries(fd->get(), path));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LedgerEntry& a, const LedgerEntry& b) { return a.ts > b.ts; });
  if (limit && entries.size() > *limit) entries.resize(*limit);
  return entries;
}

Result<void> append(const fs::path& project, const LedgerEntry& entry) {
  auto lock = TRY(LedgerLock::acquire(project));
  return append_unlocked(project, entry);
}

Result<std::vector<LedgerEntry>> list(const fs::path& project, std::optional<std::size_t> limit) {
  auto lock = TRY(LedgerLock::acquire(project));
  return list_unlocked(project, limit);
}

Result<void> update_status(const fs::path& project, std::string_view id, LedgerStatus status) {
  auto lock = TRY(LedgerLock::acquire(project));
  auto entries = TRY(list_unlocked(project, std::nullopt));
  auto found = std::find_if(entries.begin(), entries.end(), [&](const LedgerEntry& e) { return e.id == id; });
  if (found == entries.end()) return fail("no ledger entry with id " + std::string(id));
  LedgerEntry next = std::move(*found);
  next.status = std::move(status);
  next.ts = now_seconds();
  return append_unlocked(project, next);
}

}  // namespace corvandel::ledger
