#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "core/base/util/process.h"
#include "core/base/util/sqlite.h"
#include "core/workspace/machine/usage.h"
#include "tests/core/workspace/machine/clocks.h"
#include "tests/support/test_support.h"

namespace corvandel::machine::usage {
namespace {

using corvandel::testing::TempDir;

// Where an interval left open would count ages.
constexpr std::int64_t kFarAhead = std::numeric_limits<std::int64_t>::max() / 2;

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct Runtime {
  std::string session_state;
  std::int64_t open_work;
  bool has_interval;
};

Runtime runtime_row(util::Database& db) {
  auto row = db.prepare("SELECT session_state, open_work, interval_kind FROM runtime WHERE id = 1").value();
  EXPECT_EQ(row.step().value(), util::StepResult::Row);
  return Runtime{row.column_text(0), row.column_int64(1), !row.column_is_null(2)};
}

// A process killed while its machine is up leaves an open session and an
// open interval behind; the next start-up closes the session at its start,
// counts nothing past the last checkpoint and keeps what was written.
TEST(HoursRestart, AStoreLeftUpByAKilledProcessIsRepairedAtTheNextStart) {
  TempDir dir;
  util::Command command(CORVANDEL_MACHINE_HOURS_WORKER);
  command.args({dir.path().string()}).stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped);
  util::Child worker = util::spawn(command).value();
  std::string line = read_line(worker.stdout_pipe().get());
  ASSERT_EQ(line.rfind("up ", 0), 0u) << line;
  std::string runner = line.substr(3);
  ASSERT_TRUE(worker.kill());
  ASSERT_TRUE(worker.wait());

  auto db = util::Database::open(dir / std::string(kDatabaseFile)).value();
  Runtime left = runtime_row(db);
  EXPECT_EQ(left.session_state, "up");
  EXPECT_EQ(left.open_work, 1);
  EXPECT_TRUE(left.has_interval);

  {
    struct Uninstall {
      ~Uninstall() { uninstall(); }
    } joined;
    ASSERT_TRUE(install(dir.path(), std::make_shared<testing::ManualClock>(kFarAhead)));
    // The checkpoint's two minutes (less a second where they straddle a
    // midnight) stay; nothing after them counts.
    auto sum = db.prepare("SELECT sum(active_seconds) FROM rollup").value();
    ASSERT_EQ(sum.step().value(), util::StepResult::Row);
    std::int64_t written = sum.column_int64(0);
    EXPECT_GE(written, 119);
    UsageSnapshot snapshot = current().value();
    EXPECT_EQ(snapshot.active_seconds, written);
    EXPECT_EQ(snapshot.by_project.at(0), (UsageSlice{"/project", written, 0}));
  }

  Runtime repaired = runtime_row(db);
  EXPECT_EQ(repaired.session_state, "down");
  EXPECT_EQ(repaired.open_work, 0);
  EXPECT_FALSE(repaired.has_interval);
  auto session = db.prepare("SELECT state, started_at, ended_at FROM sessions WHERE id = ?1").value();
  ASSERT_TRUE(session.bind_text(1, runner));
  ASSERT_EQ(session.step().value(), util::StepResult::Row);
  EXPECT_EQ(session.column_text(0), "down");
  EXPECT_EQ(session.column_int64(2), session.column_int64(1));
}

}  // namespace
}  // namespace corvandel::machine::usage
