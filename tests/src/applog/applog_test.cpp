#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/applog/applog.h"
#include "tests/support/test_support.h"

namespace corvandel::applog {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The message part of each line of a log file.
std::vector<std::string> messages_in(const fs::path& path) {
  std::vector<std::string> messages;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    messages.push_back(line.size() > 21 ? line.substr(21) : line);  // after "YYYY-MM-DDTHH:MM:SSZ "
  }
  return messages;
}

TEST(AppLogLine, TimestampIsUtcWithZeroPaddedFields) {
  struct Case {
    std::int64_t unix_secs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z hello\n"},
      {-5, "1970-01-01T00:00:00Z hello\n"},  // before the epoch counts as 0
      {951782400, "2000-02-29T00:00:00Z hello\n"},
      {1704067199, "2023-12-31T23:59:59Z hello\n"},
      {1735787045, "2025-01-02T03:04:05Z hello\n"},
      {253402300800, "10000-01-01T00:00:00Z hello\n"},  // the year has at least four digits
  };
  for (const Case& c : cases) EXPECT_EQ(format_line(c.unix_secs, "hello"), c.expected) << c.unix_secs;
}

TEST(AppLog, InitMakesAPrivateFileInAPrivateFolderAndAppendsLines) {
  TempDir tmp;
  fs::path dir = tmp / "state/dev.corvandel.terminal/logs";
  write_file(dir / "corvandel.log", "old line\n", 0644);
  fs::permissions(dir, fs::perms::all);

  AppLog log;
  auto path = log.init(dir);
  ASSERT_TRUE(path) << path.error().full_message();
  EXPECT_EQ(*path, dir / "corvandel.log");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);

  log.write("first");
  log.write("second");
  std::string text = read_file(*path);
  EXPECT_EQ(text.rfind("old line\n", 0), 0u) << "appends to what was there";
  EXPECT_EQ(messages_in(*path), (std::vector<std::string>{"old line", "first", "second"}));
}

TEST(AppLog, EveryLineAlsoGoesToStandardErrorEvenWithoutAFile) {
  AppLog log;
  ::testing::internal::CaptureStderr();
  log.write("no file yet");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with("Z no file yet\n")) << err;
  EXPECT_EQ(log.redacted_tail(10), std::nullopt);
}

TEST(AppLog, SecretsAreMaskedInTheFileAndOnStandardError) {
  TempDir tmp;
  AppLog log;
  auto path = log.init(tmp.path());
  ASSERT_TRUE(path);
  const std::string secret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  ::testing::internal::CaptureStderr();
  log.write("push failed with token " + secret);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string text = read_file(*path);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(err.find(secret), std::string::npos) << err;
  EXPECT_NE(text.find("push failed with token "), std::string::npos) << text;
}

// The file is grown to a size without writing through the log.
void grow_to(const fs::path& path, std::uintmax_t size) { fs::resize_file(path, size); }

TEST(AppLogRotation, RotatesOnlyFromTheLimitOn) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  for (const Case& c : {Case{kRotateBytes - 1, false}, Case{kRotateBytes, true}}) {
    TempDir tmp;
    AppLog log;
    auto path = log.init(tmp.path());
    ASSERT_TRUE(path);
    grow_to(*path, c.size);
    log.write("next");
    EXPECT_EQ(fs::exists(tmp / "corvandel.log.1"), c.rotates) << c.size;
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(tmp / "corvandel.log.1"), c.size);
      EXPECT_EQ(messages_in(*path), std::vector<std::string>{"next"});
      EXPECT_EQ(mode_of(*path), 0600u);
    } else {
      EXPECT_EQ(fs::file_size(*path), c.size + format_line(0, "next").size());
    }
  }
}

TEST(AppLogRotation, KeepsThreeOldFilesNewestFirst) {
  TempDir tmp;
  AppLog log;
  auto path = log.init(tmp.path());
  ASSERT_TRUE(path);
  for (int i = 1; i <= 4; ++i) {
    log.write("line " + std::to_string(i));
    grow_to(*path, kRotateBytes);
  }
  log.write("line 5");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corvandel.log", "corvandel.log.1", "corvandel.log.2",
                                             "corvandel.log.3"}));
  EXPECT_EQ(messages_in(*path).front(), "line 5");
  EXPECT_EQ(messages_in(tmp / "corvandel.log.1").front(), "line 4");
  EXPECT_EQ(messages_in(tmp / "corvandel.log.2").front(), "line 3");
  EXPECT_EQ(messages_in(tmp / "corvandel.log.3").front(), "line 2");
}

TEST(AppLogRotation, AMissingFirstOldFileDoesNotStopTheRotation) {
  TempDir tmp;
  write_file(tmp / "corvandel.log.2", "second oldest\n");
  AppLog log;
  auto path = log.init(tmp.path());
  ASSERT_TRUE(path);
  log.write("full");
  grow_to(*path, kRotateBytes);
  log.write("fresh");
  EXPECT_EQ(messages_in(tmp / "corvandel.log.1").front(), "full");
  EXPECT_EQ(messages_in(tmp / "corvandel.log.3"), std::vector<std::string>{"second oldest"});
  EXPECT_FALSE(fs::exists(tmp / "corvandel.log.2"));
  EXPECT_EQ(messages_in(*path), std::vector<std::string>{"fresh"});
}

TEST(AppLogRotation, LinesFromManyThreadsStayWholeAndRotateOnce) {
  TempDir tmp;
  AppLog log;
  auto path = log.init(tmp.path());
  ASSERT_TRUE(path);
  grow_to(*path, kRotateBytes);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.write("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(tmp / "corvandel.log.2"));
  auto messages = messages_in(*path);
  EXPECT_EQ(messages.size(), 400u);
  for (const std::string& message : messages) EXPECT_TRUE(message.starts_with("thread ")) << message;
}

TEST(AppLogTail, LastLinesJoinedWithoutAFinalLineFeed) {
  TempDir tmp;
  AppLog log;
  auto path = log.init(tmp.path());
  ASSERT_TRUE(path);
  std::string lines;
  for (int i = 1; i <= 10; ++i) lines += "line " + std::to_string(i) + (i == 5 ? "\r\n" : "\n");
  std::ofstream(*path, std::ios::app) << lines;

  struct Case {
    std::size_t count;
    std::string expected;
  };
  std::string all = "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10";
  for (const Case& c : {Case{200, all}, Case{10, all}, Case{2, "line 9\nline 10"}, Case{0, ""}}) {
    EXPECT_EQ(log.redacted_tail(c.count), c.expected) << c.count;
  }
}

TEST(AppLogTail, HomeBecomesTildeAndSecretsStayMasked) {
  TempDir tmp;
  ScopedEnv home("HOME", "/home/ada");
  AppLog log;
  auto path = log.init(tmp.path());
  ASSERT_TRUE(path);
  // Written by an older run that did not mask.
  std::ofstream(*path, std::ios::app) << "opened /home/ada/project\nAuthorization: Bearer abcdefghijklmnop1234\n";
  auto tail = log.redacted_tail(kReportTailLines);
  ASSERT_TRUE(tail);
  EXPECT_NE(tail->find("opened ~/project\n"), std::string::npos) << *tail;
  EXPECT_EQ(tail->find("abcdefghijklmnop1234"), std::string::npos) << *tail;
}

TEST(AppLogTail, NothingWhenTheFileIsGoneOrNotText) {
  TempDir tmp;
  AppLog log;
  auto path = log.init(tmp.path());
  ASSERT_TRUE(path);
  std::ofstream(*path, std::ios::app) << "bad \xff byte\n";
  EXPECT_EQ(log.redacted_tail(5), std::nullopt);
  fs::remove(*path);
  EXPECT_EQ(log.redacted_tail(5), std::nullopt);
}

TEST(AppLog, InitFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  write_file(tmp / "not-a-folder", "");
  AppLog log;
  auto path = log.init(tmp / "not-a-folder/logs");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "Not a directory");
}

// The process's log, panicking in a forked child that shares the folder.
class AppLogPanicHook : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  TempDir tmp;
};

[[noreturn]] void previous_hook() {
  const char text[] = "previous hook ran\n";
  (void)!::write(2, text, sizeof text - 1);
  std::abort();
}

TEST_F(AppLogPanicHook, WritesThePanicLineThenRunsTheHookBefore) {
  struct Case {
    const char* name;
    void (*thrower)();
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exception", [] { throw std::runtime_error("index 7 out of range"); }, "index 7 out of range"},
      {"text", [] { throw std::string("plain text payload"); }, "plain text payload"},
      {"number", [] { throw 42; }, "non-string panic payload"},
  };
  for (const Case& c : cases) {
    fs::path dir = tmp / c.name;
    const std::string expected = "panic at unknown location: " + c.message;
    EXPECT_DEATH(
        {
          if (!init(dir)) std::abort();
          std::set_terminate(previous_hook);
          install_panic_hook();
          install_panic_hook();  // twice must not loop
          std::thread(c.thrower).join();
        },
        expected + "\n(.|\n)*previous hook ran");
    EXPECT_EQ(messages_in(dir / "corvandel.log"), std::vector<std::string>{expected}) << c.name;
  }
}

}  // namespace
}  // namespace corvandel::applog
