/*
 * Helpers for tests that touch the system: scoped objects that change something and undo it in
 * their destructor, file helpers, and process checks through /proc and pidfds, which tie them to
 * Linux. The scoped environment and stream objects act on the whole process, so nested ones must
 * end in reverse order to restore the first state. The waits have no time limit: a condition that
 * never comes true blocks the test.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/util/process.h"

namespace corvandel::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string of our own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvandel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Links in the temporary folder's own path are resolved, so paths built from path_ compare equal
  // to resolved ones.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders removable again before deleting.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before the iterator steps into the folder, so even one with mode 0000 can
    // be entered. Links are left out, since chmod would follow them to folders outside.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

StandardStreamsClosed::StandardStreamsClosed() {
  for (int fd = 0; fd < 3; ++fd) {
    // The copy gets number 3 or above. A plain dup would, after the first close, put the copy of 1
    // on the freed 0, where it would stand in for standard input. Close-on-exec keeps the copies
    // out of programs started meanwhile.
    saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
  }
}

StandardStreamsClosed::~StandardStreamsClosed() {
  // dup2 also closes whatever has been opened on the number in between, and the restored
  // descriptor is again inherited across exec.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved_[fd], fd);
    ::close(saved_[fd]);
  }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer. old_ stays unset for a
  // missing variable, which the destructor tells apart from an empty one.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::filesystem::path fixtures_dir() {
  // An empty variable counts as unset and leaves the path fixed at compile time.
  if (const char* fixtures = ::getenv("CORVANDEL_TEST_FIXTURES"); fixtures != nullptr && *fixtures != '\0') {
    return std::filesystem::absolute(fixtures);
  }
  return CORVANDEL_TEST_FIXTURES_DIR;
}

// Starts this same executable again with a filter for the current test. There a single test is
// selected, so the call takes the first branch and runs `body`, which ends the recursion. With
// repeat above 1 the rounds would share one process, so that case starts a child too.
void in_own_process(const std::function<void()>& body) {
  const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
  if (tests.test_to_run_count() == 1 && GTEST_FLAG_GET(repeat) == 1) {
    body();
    return;
  }
  const ::testing::TestInfo& test = *tests.current_test_info();
  util::Command alone("/proc/self/exe");
  alone.arg(std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name());
  // Puts the output buffered so far before the child's.
  std::fflush(stdout);
  auto child = util::spawn(alone);
  // On failure this leaves in_own_process but not the test that called it.
  ASSERT_TRUE(child) << child.error().full_message();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().full_message();
  EXPECT_EQ(util::exit_code(*status), 0) << test.name() << " failed in a process of its own, above";
}

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the caller can run the file, because Linux refuses to execute a file that is
  // open for writing. The chmod then sets the exact mode, whatever the umask.
  out.close();
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // Takes the mode of a link itself, not of its target. If the path is missing, the test is marked
  // failed and the result is 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder, const std::string& text,
                                                 const std::vector<std::filesystem::path>& skipped) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
    // Compares whole paths as the iterator spells them, so entries in `skipped` must begin with
    // `folder` as it was passed. A skipped folder is not entered.
    if (std::find(skipped.begin(), skipped.end(), entry->path()) != skipped.end()) {
      entry.disable_recursion_pending();
    } else if (entry->is_regular_file() && read_file(entry->path()).find(text) != std::string::npos) {
      found.push_back(entry->path());
    }
  }
  return found;
}

void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Reads to the end in chunks, since files under /proc do not report their size. An error midway
// drops what was read, so callers get the whole text or none.
std::string proc_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

// The state letter in a process's or thread's "stat" under /proc ('S',
// 'T' stopped, 'Z' zombie, …); none once it is gone.
char state_in(const std::filesystem::path& stat_file) {
  const std::string stat = proc_text(stat_file);
  // The process name stands in parentheses and may itself hold spaces or ")", so the last one
  // counts: "12 (a) b) S 1" gives 'S', two characters further on.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

}  // namespace

bool process_alive(pid_t pid) {
  const char state = state_in("/proc/" + std::to_string(pid) + "/stat");
  return state != '\0' && state != 'Z';
}

StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid) {
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop process " + std::to_string(pid_));
  // Every thread, since a thread still running could yet answer a peer.
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  // kill returns before the threads have come to rest, so their states are polled.
  wait_until([&] {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      if (state_in(task.path() / "stat") != 'T') return false;
    }
    return !error;
  });
}

StoppedProcess::~StoppedProcess() { ::kill(pid_, SIGCONT); }

namespace {

// glibc 2.36 declares pidfd_open without C linkage for C++. A pidfd turns
// readable when the process ends, zombie or reaped.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

pid_t process_with_arguments(const std::vector<std::string>& words) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = proc_text(entry.path() / "cmdline");
    // The arguments are separated by zero bytes, which find passes over. A word matches anywhere
    // in the line, so "serve" also finds "--server", and the first process that holds all words is
    // returned.
    const auto held = [&](const std::string& word) { return line.find(word) != std::string::npos; };
    if (std::all_of(words.begin(), words.end(), held)) return std::stoi(name);
  }
  return -1;
}

// Works for processes that are not children of this one, where waitpid would fail. It returns once
// the process has ended, even if it is still a zombie.
void wait_until_dead(pid_t pid) {
  int fd = open_pidfd(pid);
  if (fd < 0) {
    // Already ended and collected, which is what the caller waits for.
    if (errno == ESRCH) return;
    throw std::runtime_error("pidfd_open failed");
  }
  pollfd watched{fd, POLLIN, 0};
  while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The pidfd keeps naming this one process even if its number is given to another later.
WatchedProcess::WatchedProcess(pid_t pid) : pidfd_(open_pidfd(pid)) {
  if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
}

WatchedProcess::~WatchedProcess() { ::close(pidfd_); }

// A zombie still takes a signal; only a collected process refuses it.
bool WatchedProcess::gone() const {
  // Signal 0 delivers nothing and just tests. Comparing with ESRCH keeps other errors, such as
  // missing permission, from counting as gone.
  return ::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) != 0 && errno == ESRCH;
}

}  // namespace corvandel::testing
