#include "core/terminal/terminal/pty_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/base/util/paths.h"
#include "core/terminal/terminal/launch_parts.h"
#include "core/terminal/terminal/pty_spawn_linux.h"

namespace corvandel::terminal {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr auto kStopCheckInterval = 50ms;
constexpr int kStopChecks = 5;
constexpr int kPollTimeoutMs = 50;
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}

bool is_not_our_child(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->os_code == ECHILD;
}

Result<util::UniqueFd> duplicate_cloexec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_os());
  return util::UniqueFd(copy);
}

struct PtyPair {
  util::UniqueFd master;
  util::UniqueFd slave;
};

Result<void> set_window_size(int fd, PtySize size) {
  struct winsize ws {};
  ws.ws_row = std::max<std::uint16_t>(size.rows, 1);
  ws.ws_col = std::max<std::uint16_t>(size.cols, 1);
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return fail(Error::last_os());
  return {};
}

Result<PtyPair> open_pty_pair(PtySize size) {
  util::UniqueFd master = TRY(util::open_fd("/dev/ptmx", O_RDWR | O_NOCTTY));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(Error::last_os());
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(Error::os(rc));
  util::UniqueFd slave = TRY(util::open_fd(name, O_RDWR | O_NOCTTY));
  TRY(set_window_size(master.get(), size));
  // Shared by the reader and writer duplicates: see PtyWriter.
  TRY(util::set_nonblocking(master.get()));
  return PtyPair{std::move(master), std::move(slave)};
}

// A program name without "/" is looked up on the PATH the child will see;
// relative entries, like relative programs, count from the child's folder.
Result<fs::path> locate_program(const std::string& name, const PtyCommand& command, const fs::path& cwd) {
  if (name.empty()) return fail(Error::os(ENOENT));
  if (name.find('/') != std::string::npos) return cwd / name;
  const std::string* path = command.env("PATH");
  std::string_view entries = path != nullptr ? std::string_view(*path) : kDefaultPath;
  if (auto found = util::search_path_list(name, entries, cwd)) return *found;
  return fail(Error::os(ENOENT).context("could not find " + name));
}

// What the child executes: the argument list as given, or the user's
// shell as a login shell.
Result<detail::SlaveExec> exec_plan(const PtyCommand& command, const fs::path& cwd) {
  detail::SlaveExec exec;
  exec.env = command.environment_block();
  exec.cwd = cwd.string();
  if (command.is_default_program()) {
    fs::path shell = command.default_shell();
    exec.program = shell.string();
    exec.argv = {login_shell_argv0(shell)};
  } else {
    exec.program = TRY(locate_program(command.argv().front(), command, cwd)).string();
    exec.argv = command.argv();
  }
  return exec;
}

bool is_valid_workspace(const std::filesystem::path& cwd) {
  std::error_code ec;
  return cwd.is_absolute() && std::filesystem::is_directory(cwd, ec);
}

}  // namespace

// --- child -----------------------------------------------------------------

std::optional<std::uint32_t> PtyChild::process_id() const {
  if (pid_ <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid_);
}

Result<std::optional<std::uint32_t>> PtyChild::try_wait() {
  std::lock_guard lock(mutex_);
  return try_wait_locked();
}

Result<std::optional<std::uint32_t>> PtyChild::try_wait_locked() {
  if (exit_code_) return exit_code_;
  // waitpid with a pid of 0 or below would reap some other child.
  if (pid_ <= 0) return fail(Error::os(ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(Error::last_os());
  if (got == 0) return std::optional<std::uint32_t>();
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

Result<std::uint32_t> PtyChild::wait() {
  if (pid_ <= 0) return fail(Error::os(ECHILD));
  while (true) {
    // Waits for the exit without collecting it: the pid stays ours until
    // try_wait collects it under the lock, so stop() never signals a pid
    // that another process may have taken.
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // ECHILD: collected already, by try_wait or stop, which kept the code.
      if (errno != ECHILD) return fail(Error::last_os());
    }
    auto state = TRY(try_wait());
    if (state) return *state;
  }
}

void PtyChild::stop() {
  std::lock_guard lock(mutex_);
  auto state = try_wait_locked();
  if (state && state->has_value()) return;
  // A pid that is no longer our child may belong to another process by
  // now. Until our child is reaped its pid (its group's id) cannot be
  // reused, so the signals below reach our own child's group only.
  if (pid_ <= 0 || (!state && is_not_our_child(state.error()))) return;
  ::kill(-pid_, SIGHUP);
  for (int check = 0; check < kStopChecks; ++check) {
    if (check > 0) std::this_thread::sleep_for(kStopCheckInterval);
    if (group_ended_locked()) return;
  }
  ::kill(-pid_, SIGKILL);
}

// The child has exited and no other process is left in its group. Once
// the child is collected, its group's id stays reserved as long as any
// member lives, so the probe and a later signal reach that group only.
bool PtyChild::group_ended_locked() {
  auto state = try_wait_locked();
  if (state && !state->has_value()) return false;
  return ::kill(-pid_, 0) != 0 && errno == ESRCH;
}

// --- master, writer, reader -------------------------------------------------

Result<void> PtyMaster::resize(PtySize size) const {
  if (!fd_.valid()) return fail(Error::os(EBADF));
  return set_window_size(fd_.get(), size);
}

std::optional<int> PtyMaster::raw_fd() const {
  if (!fd_.valid()) return std::nullopt;
  return fd_.get();
}

struct PtyWriter::State {
  util::UniqueFd fd;
  std::mutex input;
  std::atomic<bool> closed{false};
};

PtyWriter::PtyWriter(util::UniqueFd fd) : state_(std::make_shared<State>()) { state_->fd = std::move(fd); }

Result<void> PtyWriter::write_all(std::string_view bytes) const {
  if (!state_ || !state_->fd.valid()) return fail(Error::os(EBADF));
  std::lock_guard lock(state_->input);
  while (!bytes.empty()) {
    if (state_->closed.load(std::memory_order_acquire)) return fail(Error::os(EIO));
    ssize_t n = ::write(state_->fd.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(Error::last_os());
    struct pollfd waiting {state_->fd.get(), POLLOUT, 0};
    ::poll(&waiting, 1, kPollTimeoutMs);
  }
  return {};
}

Result<std::size_t> PtyWriter::write_now(std::string_view bytes) const {
  if (!state_ || !state_->fd.valid()) return fail(Error::os(EBADF));
  std::lock_guard lock(state_->input);
  if (state_->closed.load(std::memory_order_acquire)) return fail(Error::os(EIO));
  while (true) {
    ssize_t n = ::write(state_->fd.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return fail(Error::last_os());
  }
}

void PtyWriter::close() const {
  if (state_) state_->closed.store(true, std::memory_order_release);
}

Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  while (true) {
    std::optional<std::size_t> n = TRY(read_now(buffer));
    if (n) return *n;
    // The master is non-blocking for the writer's sake; wait here instead.
    struct pollfd waiting {fd_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) return fail(Error::last_os());
  }
}

Result<std::optional<std::size_t>> PtyReader::read_now(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return std::size_t{0};
    if (errno == EAGAIN) return std::nullopt;
    return fail(Error::last_os());
  }
}

// --- process -----------------------------------------------------------------

PtyProcess& PtyProcess::operator=(PtyProcess&& other) noexcept {
  if (this != &other) {
    stop_child();
    child = std::move(other.child);
    master = std::move(other.master);
    writer = std::move(other.writer);
  }
  return *this;
}

PtyProcess::~PtyProcess() { stop_child(); }

void PtyProcess::stop_child() {
  writer.close();
  if (child) child->stop();
}

Result<std::pair<PtyProcess, PtyReader>> PtyProcess::spawn(PtyCommand command, const std::filesystem::path& cwd,
                                                           std::uint16_t cols, std::uint16_t rows) {
  if (!is_valid_workspace(cwd)) return fail("workspace is no longer a valid absolute directory");
  command.set_cwd(cwd);
  PtyPair pair = TRY(open_pty_pair(terminal_size(cols, rows)));
  PtyReader reader(TRY(duplicate_cloexec(pair.master.get())));
  PtyWriter writer(TRY(duplicate_cloexec(pair.master.get())));
  auto exec = exec_plan(command, cwd);
  if (!exec) return fail(std::move(exec).error().context("could not launch terminal"));
  pid_t pid = TRY_CONTEXT(detail::spawn_on_slave(*exec, pair.slave.get()), "could not launch terminal");
  pair.slave.reset();
  PtyProcess process(std::make_shared<PtyChild>(pid), PtyMaster(std::move(pair.master)), std::move(writer));
  return std::pair<PtyProcess, PtyReader>(std::move(process), std::move(reader));
}

// --- program output ---------------------------------------------------------------

void ProgramOutputReader::check_exit(Clock::time_point now) {
  next_check_ = now + kExitCheckInterval;
  auto state = child_->try_wait();
  // A child whose state cannot be read is as good as gone.
  if (!state || state->has_value()) exit_seen_ = now;
}

bool ProgramOutputReader::terminal_let_go() const {
  struct pollfd probe {reader_.raw_fd(), 0, 0};
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0;
}

Result<std::size_t> ProgramOutputReader::read(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  while (true) {
    auto now = Clock::now();
    if (!exit_seen_ && now >= next_check_) check_exit(now);
    if (exit_seen_ && now - *exit_seen_ >= drain_limit_ && !terminal_let_go()) return std::size_t{0};
    // Output already waiting is taken without a poll first: under heavy
    // output that halves the calls per read.
    if (std::optional<std::size_t> n = TRY(reader_.read_now(buffer))) return *n;
    auto wait = exit_seen_ ? std::chrono::milliseconds(kQuietAfterExit)
                           : std::chrono::ceil<std::chrono::milliseconds>(next_check_ - now);
    struct pollfd waiting {reader_.raw_fd(), POLLIN, 0};
    int rc = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (rc == 0) {
      if (exit_seen_) return std::size_t{0};  // quiet since the exit
      continue;
    }
    if (waiting.revents & POLLNVAL) return fail(Error::io(IoKind::Other, "PTY polling descriptor became invalid"));
  }
}

}  // namespace corvandel::terminal
