// Shared helpers for tests: temporary folders and scoped environment changes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvandel::testing {

// A time limit for work that must finish, long enough that no busy machine
// reaches it: where the limit itself is not what a test checks.
inline constexpr auto kUnhurried = std::chrono::hours(1);

// A fresh folder under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores the
// old value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Closes this process's standard streams until its end, keeping copies to
// put back, so that the next descriptors opened take their numbers (as in a
// process started with them closed).
class StandardStreamsClosed {
 public:
  StandardStreamsClosed();
  ~StandardStreamsClosed();
  StandardStreamsClosed(const StandardStreamsClosed&) = delete;
  StandardStreamsClosed& operator=(const StandardStreamsClosed&) = delete;

 private:
  int saved_[3];
};

// The folder of the tests' fixtures: CORVANDEL_TEST_FIXTURES when set, else
// the source tree's, so a binary run by hand finds them from any folder.
std::filesystem::path fixtures_dir();

// Runs `body` in a process of its own, for what a process does once: GLib
// reads the XDG folders and the session bus address at first use, the exit
// sequence refuses every later start, the live machine session lasts as
// long as the process. The test binary runs the current test alone again
// and the test fails when it fails there; a run of this test alone runs
// `body` in place.
void in_own_process(const std::function<void()>& body);

// Writes a file (creating its folders) with the given content and mode.
void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);
// The permission bits of the path itself (a link is not followed).
unsigned mode_of(const std::filesystem::path& path);
// Writes an executable /bin/sh script.
void write_script(const std::filesystem::path& path, const std::string& body);
// Files under `folder` that hold `text`, outside the folders skipped: where
// a secret must not have gone.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder, const std::string& text,
                                                 const std::vector<std::filesystem::path>& skipped = {});

// Polls `condition` until it holds, a few milliseconds apart, for what
// only looking again can tell (a file, a list reply). No time limit: a
// condition that never holds is for the test runner's time-out.
void wait_until(const std::function<bool()>& condition);

// A file under /proc of another process; empty once that process is gone,
// even when it goes in the middle of the read.
std::string proc_text(const std::filesystem::path& path);

// Present in the process table and not a zombie: an orphan that nobody
// reaps counts as stopped.
bool process_alive(pid_t pid);
// A process whose command line holds each of `words`; -1 when none does.
pid_t process_with_arguments(const std::vector<std::string>& words);
// Waits until the process has ended, whoever its parent is; at once when
// there is no such process.
void wait_until_dead(pid_t pid);

// A process stopped (SIGSTOP) while this lives, as a frozen peer is: made
// only once the system shows it stopped, and sent SIGCONT when dropped, so
// that a test leaves nothing stopped behind whatever fails in it.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

 private:
  pid_t pid_;
};

// A process held from while it runs: whether it is gone stays about that
// process once its pid was collected and given to another, which a check
// by pid cannot tell. Throws when there is no such process.
class WatchedProcess {
 public:
  explicit WatchedProcess(pid_t pid);
  ~WatchedProcess();
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;
  // Ended and collected by its parent: a zombie is not gone.
  bool gone() const;

 private:
  int pidfd_;
};

}  // namespace corvandel::testing
