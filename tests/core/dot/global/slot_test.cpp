/*
 * Checks the limit on how many tasks run at once, which is kept on disk so that it holds between
 * processes. A slot is a numbered folder under dot/slots with the holder's pid in it; acquiring
 * takes the lowest free number, clears folders whose holder is gone, and tries again in rounds
 * until the time limit. Destroying the slot object removes its folder. The tests plant folders by
 * hand to imitate other holders, and use the test's own pid as the live one.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dot/global/global.h"
#include "core/dot/global/global_internal.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::global {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvandel::testing::TempDir;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

const std::string kPid = std::to_string(::getpid());

fs::path slots_of(const TempDir& home) { return home.path() / "dot" / "slots"; }

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  // The child leaves through _exit so that it does not run the exit handlers or flush the output
  // buffers copied from the test process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Without the wait the child would stay a zombie, whose pid still counts as existing.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Makes one attempt without waiting. It throws on failure because the ASSERT macros work only in
// functions that return void.
Slot take(const TempDir& home, std::size_t count) {
  auto slot = Slot::acquire(home.path(), count, 0s);
  if (!slot) throw std::runtime_error(slot.error().full_message());
  return std::move(*slot);
}

TEST(BusyFor, NamesTheWaitInWords) {
  // Under a minute the span is in seconds, and later in minutes rounded down, so 3599 gives 59
  // minutes. Hours appear only for whole ones: 7200 is 2 hours, but 3601 is 60 minutes and 5400 is
  // 90 minutes.
  struct Case {
    std::uint64_t seconds;
    std::string span;
  } cases[] = {
      {0, "0 seconds"},    {1, "1 seconds"},      {59, "59 seconds"},    {60, "a minute"},
      {61, "1 minutes"},   {119, "1 minutes"},    {120, "2 minutes"},    {3599, "59 minutes"},
      {3600, "an hour"},   {3601, "60 minutes"},  {5400, "90 minutes"},  {7200, "2 hours"},
      {86400, "24 hours"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(busy_for(c.seconds),
              "Dot was busy with other tasks for " + c.span + ", so this one didn't run. Send it again.");
  }
  EXPECT_EQ(all_slots_taken(2),
            "dot is already running 2 tasks, the most this computer takes at once; poll task_status and try again "
            "when one finishes");
}

TEST(Slot, TwoHoldersTakeBothSlotsAndAThirdIsRefusedAtOnce) {
  TempDir home;
  Slot first = take(home, 2);
  Slot second = take(home, 2);
  EXPECT_EQ(first.path(), slots_of(home) / "0");
  EXPECT_EQ(second.path(), slots_of(home) / "1");
  EXPECT_EQ(read_file(first.path() / "pid"), kPid);
  EXPECT_EQ(read_file(second.path() / "pid"), kPid);

  auto third = Slot::acquire(home.path(), 2, 0s);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().full_message(), busy_for(0));
  // A refused attempt leaves nothing of its own behind.
  EXPECT_EQ(entries(slots_of(home)), (std::vector<std::string>{"0", "1"}));
}

TEST(Slot, OfManyThreadsRacingForTwoSlotsExactlyTwoWin) {
  TempDir home;
  constexpr int kRacers = 8;
  // The vector has its full size before the threads start, so each thread fills its own element
  // without a lock. It also keeps the winning slots alive; a winner dropped during the race would
  // free its folder and let a third thread win.
  std::vector<std::optional<Result<Slot>>> results(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] { results[i].emplace(Slot::acquire(home.path(), 2, 0s)); });
  }
  for (std::thread& racer : racers) racer.join();
  std::vector<std::string> taken;
  for (const auto& result : results) {
    if (result->has_value()) {
      taken.push_back((*result)->path().filename().string());
    } else {
      EXPECT_EQ(result->error().full_message(), busy_for(0));
    }
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(entries(slots_of(home)), (std::vector<std::string>{"0", "1"}));
}

TEST(Slot, DroppingReleasesTheFolder) {
  TempDir home;
  std::optional<Slot> first = take(home, 2);
  Slot second = take(home, 2);
  first.reset();
  EXPECT_EQ(entries(slots_of(home)), (std::vector<std::string>{"1"}));
  // A moved slot is released once, by its new owner.
  Slot again = take(home, 2);
  EXPECT_EQ(again.path(), slots_of(home) / "0");
  std::optional<Slot> moved(std::move(again));
  // The moved-from object is still in scope here, and its destructor runs at the end of the test;
  // neither the move nor that destructor may release the folder.
  EXPECT_TRUE(fs::exists(slots_of(home) / "0"));
  moved.reset();
  EXPECT_EQ(entries(slots_of(home)), (std::vector<std::string>{"1"}));
}

TEST(Slot, ZeroSlotsOnlyWaitOutTheLimit) {
  TempDir home;
  auto slot = Slot::acquire(home.path(), 0, 0s);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().full_message(), busy_for(0));
}

// The pid text may have blanks around it and a leading plus sign. Text that is no number, values
// below 2, and numbers too large for a pid, such as 2147483648 which is one past the 32-bit
// maximum, count as a holder that is gone. A fresh folder without a pid file is kept, since its
// age decides.
TEST(Slot, ClearsSlotsWhoseHolderIsGoneAndKeepsLiveOnes) {
  const std::string dead = std::to_string(ended_pid());
  struct Case {
    std::optional<std::string> pid_file;  // none: the folder has no pid file
    bool stale;
  } cases[] = {
      {dead, true},
      {"+" + dead, true},
      {"abc", true},
      {"", true},
      {" \n", true},
      {"-5", true},
      {"0", true},
      {"1", true},
      {"2147483648", true},
      {"99999999999999999999", true},
      {kPid, false},
      {" +" + kPid + "\n", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    TempDir home;
    const fs::path held = slots_of(home) / "0";
    fs::create_directories(held);
    if (c.pid_file) write_file(held / "pid", *c.pid_file);
    auto slot = Slot::acquire(home.path(), 1, 0s);
    const std::string label = c.pid_file.value_or("<no pid file>");
    if (c.stale) {
      ASSERT_TRUE(slot) << label << ": " << slot.error().full_message();
      EXPECT_EQ(slot->path(), held) << label;
      EXPECT_EQ(read_file(held / "pid"), kPid) << label;
    } else {
      ASSERT_FALSE(slot) << label;
      EXPECT_EQ(slot.error().full_message(), busy_for(0)) << label;
      // A refused attempt must leave the live holder's folder and pid text exactly as they were.
      EXPECT_EQ(entries(slots_of(home)), std::vector<std::string>{"0"}) << label;
      if (c.pid_file) {
        EXPECT_EQ(read_file(held / "pid"), *c.pid_file) << label;
      }
    }
  }
}

// A running process of another user, none when this test sees none.
std::optional<pid_t> another_users_process() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat status {};
    // A process may end between the listing and the stat, so a failed stat just moves on. Pid 1 is
    // skipped because it is stale under any owner and would not test the owner rule.
    if (::stat(entry.path().c_str(), &status) == 0 && status.st_uid != ::geteuid() && std::stoi(name) > 1) {
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

// A slot's holder is always this user's process: a pid file that names
// another user's process names a pid used again, and the slot is stale.
// The check runs as an ordinary user, whom such a process refuses (EPERM);
// for the user the tests run as root, this test process is such a one.
TEST(Slot, SlotsWhosePidNowNamesAnotherUsersProcessAreStale) {
  const std::optional<pid_t> foreign = ::geteuid() == 0 ? std::optional<pid_t>(::getpid()) : another_users_process();
  if (!foreign) GTEST_SKIP() << "no process of another user runs here";
  TempDir home;
  for (const char* held : {"0", "1"}) {
    fs::create_directories(slots_of(home) / held);
    write_file(slots_of(home) / held / "pid", std::to_string(*foreign));
  }
  // The attempt below may run as a user other than the one who made these folders, and clearing a
  // slot needs write access to the folders above it as well.
  corvandel::testing::open_to_others(home.path());
  for (const fs::path& folder : {home / "dot", slots_of(home), slots_of(home) / "0", slots_of(home) / "1"}) {
    fs::permissions(folder, fs::perms::all);
  }
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto slot = Slot::acquire(home.path(), 2, 0s);
    return slot && slot->path() == slots_of(home) / "0";
  }));
}

// A process killed between making its scratch folder and renaming it
// leaves the folder behind; the next acquire removes it, and only it.
TEST(Slot, ScratchFoldersOfEndedProcessesAreSwept) {
  TempDir home;
  const std::string dead = std::to_string(ended_pid());
  const fs::path slots = slots_of(home);
  const std::vector<std::string> names = {".taking." + dead + ".0", ".stale." + dead + ".7", ".taking." + kPid + ".99",
                                          ".stale." + kPid + ".3",  ".other." + dead + ".1", ".taking.x"};
  // Each folder's pid file names the dead process, yet those with the live pid in their name must
  // stay: the name decides, not the file. An unknown prefix or a name without a pid is also left
  // alone.
  for (const std::string& name : names) {
    fs::create_directories(slots / name);
    write_file(slots / name / "pid", dead);
  }

  Slot slot = take(home, 1);

  EXPECT_EQ(entries(slots), (std::vector<std::string>{".other." + dead + ".1", ".stale." + kPid + ".3",
                                                      ".taking." + kPid + ".99", ".taking.x", "0"}));
}

TEST(Slot, AFolderWithoutPidFileIsClearedOnlyAfterAMinute) {
  TempDir home;
  const fs::path young = slots_of(home) / "0";
  const fs::path old = slots_of(home) / "1";
  fs::create_directories(young);
  fs::create_directories(old);
  // Two minutes is past the one-minute grace period, so slot 1 is cleared and taken while the
  // younger slot 0 is passed over.
  corvandel::testing::set_mtime(old, std::chrono::system_clock::now() - 2min);

  Slot slot = take(home, 2);
  EXPECT_EQ(slot.path(), old);
  EXPECT_EQ(read_file(old / "pid"), kPid);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(young / "pid"));
}

TEST(Slot, AWaitingAcquireTakesTheSlotReleasedBetweenRounds) {
  TempDir home;
  std::optional<Slot> holder = take(home, 1);
  std::vector<std::chrono::steady_clock::duration> pauses;
  // The pause function replaces the real sleep, so the test takes no time. Releasing the holder
  // inside it places the release exactly between two rounds: the first fails, one pause of 2
  // seconds is asked for, and the second succeeds.
  auto slot = acquire_with(home.path(), 1, 1h, [&](std::chrono::steady_clock::duration span) {
    pauses.push_back(span);
    holder.reset();
  });
  ASSERT_TRUE(slot) << slot.error().full_message();
  EXPECT_EQ(slot->path(), slots_of(home) / "0");
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0], std::chrono::steady_clock::duration(2s));
}

TEST(Slot, AWaitingAcquireSleepsUntilAnotherThreadReleases) {
  TempDir home;
  std::optional<Slot> holder = take(home, 1);
  // The release may come before or after the first attempt, and either order must end with the
  // slot taken. The join comes before the holder goes out of scope, so the two threads do not
  // touch it at once.
  std::thread releaser([&] { holder.reset(); });
  auto slot = Slot::acquire(home.path(), 1, 1h);
  releaser.join();
  ASSERT_TRUE(slot) << slot.error().full_message();
  EXPECT_EQ(slot->path(), slots_of(home) / "0");
  EXPECT_EQ(read_file(slot->path() / "pid"), kPid);
}

}  // namespace
}  // namespace corvandel::dot::global
