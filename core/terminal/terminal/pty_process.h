// Programs in Linux pseudo-terminals: the child, the master side, the
// input writer and the output readers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/terminal/pty_command.h"

namespace corvandel::terminal {

// The program started on a terminal's slave side. Shared between whoever
// stops it and whoever waits for it; every operation takes the child's own
// lock. The child is reaped at most once: its exit code is kept and
// reported again to later questions.
class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  std::optional<std::uint32_t> process_id() const;
  // Without blocking: the exit code once the child has exited (128 plus
  // the signal number for a child ended by a signal), none while it runs.
  [[nodiscard]] Result<std::optional<std::uint32_t>> try_wait();
  // Blocks until the child has exited and gives its code as try_wait does.
  [[nodiscard]] Result<std::uint32_t> wait();
  // Stops a child that still runs (or whose state cannot be read) with its
  // process group, the one it leads on its terminal: SIGHUP to the group,
  // then a check at once and up to four more 50 ms apart, then SIGKILL to
  // what is left of the group. A program that ignores the hang-up (a child
  // of `trap '' HUP`) must not outlive the stop. A child that had already
  // exited gets no signal, nor does its group. Leaves collecting the exit
  // to try_wait.
  void stop();

 private:
  Result<std::optional<std::uint32_t>> try_wait_locked();
  bool group_ended_locked();

  std::mutex mutex_;
  const pid_t pid_;
  std::optional<std::uint32_t> exit_code_;
};

// The master side of a terminal: its size and its descriptor.
class PtyMaster {
 public:
  PtyMaster() = default;
  explicit PtyMaster(util::UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] Result<void> resize(PtySize size) const;
  std::optional<int> raw_fd() const;

 private:
  util::UniqueFd fd_;
};

// Keystrokes into the terminal's input: a shared handle, so that input can
// be written without holding whatever lock guards the process. A program
// in raw mode that stops reading makes a blocking write wait for good,
// even after the program was killed; the writer therefore waits for room
// in slices and gives up once the terminal has been closed.
class PtyWriter {
 public:
  PtyWriter() = default;
  explicit PtyWriter(util::UniqueFd fd);

  // Writes every byte, waiting while the terminal's input is full; writes
  // through copies of one writer do not interleave. Fails once close() was
  // called.
  [[nodiscard]] Result<void> write_all(std::string_view bytes) const;
  // Writes what the terminal takes at once, without waiting; how many bytes.
  [[nodiscard]] Result<std::size_t> write_now(std::string_view bytes) const;
  // Writes go straight to the terminal; nothing is buffered here.
  [[nodiscard]] Result<void> flush() const { return {}; }
  // Ends every write in progress or to come.
  void close() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The terminal's output. Linux reports the end of the output (every slave
// descriptor closed) as EIO on the master; this reader turns it into the
// end of the stream.
class PtyReader {
 public:
  PtyReader() = default;
  explicit PtyReader(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // Waits until output arrives; 0 at the end of the output.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);
  // Without waiting, into a buffer that is not empty: the bytes there were
  // (0 at the end of the output), or none while there are none yet.
  [[nodiscard]] Result<std::optional<std::size_t>> read_now(std::span<char> buffer);
  int raw_fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
};

// One program in a new pseudo-terminal. Dropping it ends the writer's
// writes, stops a child that still runs, then closes the master.
struct PtyProcess {
  std::shared_ptr<PtyChild> child;
  PtyMaster master;
  PtyWriter writer;

  PtyProcess() = default;
  PtyProcess(std::shared_ptr<PtyChild> child, PtyMaster master, PtyWriter writer)
      : child(std::move(child)), master(std::move(master)), writer(std::move(writer)) {}
  PtyProcess(PtyProcess&&) = default;
  PtyProcess& operator=(PtyProcess&& other) noexcept;
  ~PtyProcess();

  // Runs the command in `cwd` (an absolute path of an existing folder) on
  // a new terminal of cols x rows; hands out the output reader separately
  // so that it can move to a reader thread.
  [[nodiscard]] static Result<std::pair<PtyProcess, PtyReader>> spawn(PtyCommand command,
                                                                      const std::filesystem::path& cwd,
                                                                      std::uint16_t cols, std::uint16_t rows);

 private:
  void stop_child();
};

// Reads a program's output to the program's end. The end is the end of
// the terminal's output, or the program's exit followed by a quiet
// terminal: a background process that keeps the terminal open (one that
// ignores the hang-up, `nohup sleep 60 &`) must not hide that the program
// itself has ended.
class ProgramOutputReader {
 public:
  // How often the child is asked whether it has exited, while output flows
  // and while the terminal is quiet.
  static constexpr std::chrono::milliseconds kExitCheckInterval{50};
  // After the exit: the output ends at the first pause this long...
  static constexpr std::chrono::milliseconds kQuietAfterExit{50};
  // ...or this long after the exit was seen, if a background process keeps
  // writing. Once no process holds the terminal any more, what it still
  // holds is read to its end however long that takes: on a busy machine
  // the reader may be far behind the program's last writes.
  static constexpr std::chrono::milliseconds kDrainLimit{1000};

  ProgramOutputReader(PtyReader reader, std::shared_ptr<PtyChild> child,
                      std::chrono::milliseconds drain_limit = kDrainLimit)
      : reader_(std::move(reader)), child_(std::move(child)), drain_limit_(drain_limit) {}

  // 0 once the output has ended.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);

 private:
  using Clock = std::chrono::steady_clock;
  void check_exit(Clock::time_point now);
  // Every process has closed the terminal: nothing more can be written.
  bool terminal_let_go() const;

  PtyReader reader_;
  std::shared_ptr<PtyChild> child_;
  std::chrono::milliseconds drain_limit_;
  Clock::time_point next_check_{};
  std::optional<Clock::time_point> exit_seen_;
};

}  // namespace corvandel::terminal
