/*
 * Checks that the list of known projects is drawn from the task log, newest use first, with each
 * folder named once and paths that are no longer folders left out. The log is a real database in a
 * temporary folder.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dot/global/global.h"
#include "core/dot/task_log/task_log.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::global {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

TEST(KnownProjects, MostRecentFirstAndOnlyFoldersThatStillExist) {
  TempDir dir;
  const fs::path older = dir / "older";
  const fs::path newer = dir / "newer";
  const fs::path deleted = dir / "deleted";
  const fs::path file = dir / "a-file";
  fs::create_directories(older);
  fs::create_directories(newer);
  corvandel::testing::write_file(file, "not a folder");

  auto log = task_log::TaskLog::initialize(util::Database::open(dir / "dot.sqlite3").value()).value();
  std::int64_t ts = 1'700'000'000;
  // The times rise by one per line, so older is last used at +3, newer at +4 and deleted at +5.
  // The path with the latest use is therefore one that must be filtered out.
  for (const fs::path& project : {older, deleted, file, older, newer, deleted}) {
    task_log::TaskLine line;
    line.id = "task-" + std::to_string(ts);
    line.ts = ts++;
    line.project = project.string();
    line.agent = "claude";
    line.task = "something";
    line.result = "ok";
    ASSERT_TRUE(log.record(line)) << project;
  }
  fs::create_directories(deleted);
  fs::remove(deleted);

  auto known = known_projects(log);
  ASSERT_TRUE(known) << known.error().full_message();
  EXPECT_EQ(*known, (std::vector<fs::path>{newer, older}));
}

}  // namespace
}  // namespace corvandel::dot::global
