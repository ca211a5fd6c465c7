#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/process_group/process_group.h"
#include "core/base/util/fd.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/dot/global/global.h"
#include "core/dot/global/global_internal.h"

namespace corvandel::dot::global {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kRoundPause{2};
// A slot folder without a pid file this old lost its holder before the
// file was written (older versions created the folder first).
constexpr std::chrono::seconds kPidlessGrace{60};
constexpr std::uint64_t kLargestPid = (std::uint64_t{1} << 31) - 1;

// Names of our own scratch folders beside the slots; the leading dot keeps
// them apart from the slot numbers.
fs::path scratch_name(const fs::path& slots, const char* what) {
  static std::atomic<unsigned long> counter{0};
  return slots / fmt::format(".{}.{}.{}", what, ::getpid(), counter.fetch_add(1));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool holder_lives(std::string_view pid_text) {
  const auto pid = util::parse_unsigned_decimal(util::trim_unicode(pid_text), kLargestPid);
  // 0 would name our own process group and 1 is init, which never ends.
  if (!pid || *pid <= 1) return false;
  // A holder is always this user's process: one that refuses the signal
  // (EPERM) is another user's, which took the number after the holder
  // ended.
  return ::kill(static_cast<pid_t>(*pid), 0) == 0;
}

// The pid a scratch folder's name carries (".<what>.<pid>.<n>"), none for
// any other name.
std::optional<std::string_view> scratch_owner(std::string_view name) {
  for (std::string_view what : {".taking.", ".stale."}) {
    if (!name.starts_with(what)) continue;
    name.remove_prefix(what.size());
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(0, dot);
  }
  return std::nullopt;
}

// Scratch folders whose process ended between making and renaming them
// (a kill at the wrong moment) would stay for good: they are removed.
void sweep_scratch(const fs::path& slots) {
  std::error_code ec;
  for (fs::directory_iterator it(slots, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto owner = scratch_owner(name);
    if (owner && !holder_lives(*owner)) remove_quietly(it->path());
  }
}

bool pidless_for_long(const struct stat& folder) {
  const auto changed = std::chrono::system_clock::from_time_t(folder.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - changed > kPidlessGrace;
}

// Whether the slot folder, as it is now, belongs to nobody. A pid file
// that cannot be read is no proof: its holder may be writing it.
bool stale(int folder_fd, const struct stat& folder) {
  util::UniqueFd pid_fd(::openat(folder_fd, "pid", util::kReadFlags | O_CLOEXEC | O_NOFOLLOW));
  if (!pid_fd) return errno == ENOENT && pidless_for_long(folder);
  auto text = util::read_regular_prefix(pid_fd.get(), 4096);
  return text && !holder_lives(*text);
}

// Removes a stale slot folder. It is first moved aside and checked to be
// the folder judged stale: another process may have cleared it and taken
// the slot since, and that holder's folder goes back.
void clear_if_stale(const fs::path& slots, const fs::path& slot) {
  util::UniqueFd folder_fd(::open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder_fd) return;
  struct stat judged {};
  if (::fstat(folder_fd.get(), &judged) != 0 || !stale(folder_fd.get(), judged)) return;
  const fs::path aside = scratch_name(slots, "stale");
  if (rename_no_replace(slot, aside) != 0) return;
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) == 0 && (moved.st_dev != judged.st_dev || moved.st_ino != judged.st_ino)) {
    if (rename_no_replace(aside, slot) == 0) return;
  }
  remove_quietly(aside);
}

// A folder holding this process's pid file, ready to be renamed into a
// free slot; removed unless taken.
class Candidate {
 public:
  static Result<Candidate> create(const fs::path& slots) {
    Candidate candidate(scratch_name(slots, "taking"));
    if (::mkdir(candidate.path_.c_str(), 0777) != 0) {
      candidate.path_.clear();
      return tl::unexpected(Error::last_os());
    }
    util::UniqueFd pid(
        ::open((candidate.path_ / "pid").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!pid) return tl::unexpected(Error::last_os());
    const std::string text = std::to_string(::getpid());
    if (auto written = util::write_all(pid.get(), text.data(), text.size()); !written) {
      return tl::unexpected(written.error());
    }
    return candidate;
  }

  Candidate(Candidate&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Candidate& operator=(Candidate&&) = delete;
  ~Candidate() {
    if (!path_.empty()) remove_quietly(path_);
  }

  // Renaming the prepared folder onto a free number is the lock: of two
  // processes only one rename can succeed, and the slot never exists
  // without its pid file.
  bool take(const fs::path& slot) {
    if (rename_no_replace(path_, slot) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  explicit Candidate(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

Result<Slot> acquire_with(const fs::path& home, std::size_t count, Clock::duration longest_wait,
                          const Pause& pause) {
  const fs::path slots = home / "dot" / "slots";
  std::error_code ec;
  fs::create_directories(slots, ec);
  if (ec) return tl::unexpected(Error::os(ec.value()));
  sweep_scratch(slots);
  const auto start = Clock::now();
  while (true) {
    // Quitting: no task starts, so none waits for a slot either.
    if (process_group::engine_shutdown::has_begun()) {
      return tl::unexpected(Error::io(IoKind::Interrupted, "engine is shutting down"));
    }
    std::optional<Candidate> candidate;
    for (std::size_t n = 0; n < count; ++n) {
      const fs::path slot = slots / std::to_string(n);
      clear_if_stale(slots, slot);
      if (fs::symlink_status(slot, ec).type() != fs::file_type::not_found) continue;
      if (!candidate) {
        auto created = Candidate::create(slots);
        if (!created) return tl::unexpected(created.error());
        candidate.emplace(std::move(*created));
      }
      if (candidate->take(slot)) return SlotMaker::make(slot);
    }
    const auto waited = Clock::now() - start;
    if (waited >= longest_wait) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(longest_wait).count();
      return tl::unexpected(Error::msg(busy_for(static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)))));
    }
    candidate.reset();
    pause(std::min<Clock::duration>(kRoundPause, longest_wait - waited));
  }
}

Result<Slot> Slot::acquire(const fs::path& home, std::size_t count, Clock::duration longest_wait) {
  return acquire_with(home, count, longest_wait, [](Clock::duration span) { std::this_thread::sleep_for(span); });
}

Slot::Slot(Slot&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Slot::~Slot() { release(); }

void Slot::release() {
  if (!path_.empty()) remove_quietly(std::exchange(path_, {}));
}

}  // namespace corvandel::dot::global
