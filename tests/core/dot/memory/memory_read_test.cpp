/*
 * Tests memory one level above the single file: facts are written to the user's memory or to a
 * project's, and a read joins both with the recent tasks from the task log. The fixture points
 * CORVANDEL_HOME into a temporary directory and records one finished task, so the joined text has
 * a task to show. A separate test runs the same writes on a full disk and checks the error text.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/dot/memory/memory.h"
#include "core/dot/task_log/task_log.h"
#include "tests/support/full_disk.h"
#include "tests/support/test_support.h"

namespace corvandel::dot {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

class MemoryReadTest : public ::testing::Test {
 protected:
  // Members are initialised before SetUp runs, so CORVANDEL_HOME already names the temporary home
  // when the default log is opened.
  void SetUp() override {
    fs::create_directories(project_);
    auto log = task_log::TaskLog::open_default();
    ASSERT_TRUE(log) << log.error().full_message();
    task_log::TaskLine line;
    line.id = "11111111-1111-4111-8111-111111111111";
    line.ts = task_log::now();
    line.project = project_.string();
    line.agent = "codex";
    line.task = "add the parser";
    line.result = "done";
    ASSERT_TRUE(log->record(line));
  }

  // Must stay the first member, as the initialisers of home_ and project_ build their paths from
  // it.
  TempDir tmp_;
  corvandel::testing::ScopedEnv home_{"CORVANDEL_HOME", (tmp_ / "home").string()};
  fs::path project_ = tmp_ / "project";
};

TEST_F(MemoryReadTest, WritesGoToTheProjectOrTheUserAndReadsJoinThemWithRecentTasks) {
  // No project means the user's file, directly in the home; a project path means the file in that
  // project's ".corvandel".
  auto user_lines = memory_write(std::nullopt, {{"name", "Ada"}, {"editor", "vim"}});
  ASSERT_TRUE(user_lines) << user_lines.error().full_message();
  EXPECT_EQ(user_lines->lines, 2u);
  auto project_lines = memory_write(project_, {{"test command", "ctest"}});
  ASSERT_TRUE(project_lines) << project_lines.error().full_message();
  EXPECT_EQ(project_lines->lines, 1u);
  EXPECT_EQ(corvandel::testing::read_file(tmp_ / "home" / "memory.md"), "- name: Ada\n- editor: vim\n");
  EXPECT_EQ(corvandel::testing::read_file(project_ / ".corvandel" / "memory.md"), "- test command: ctest\n");

  auto index = memory_read(project_);
  ASSERT_TRUE(index) << index.error().full_message();
  EXPECT_TRUE(index->starts_with("## About the user\n- name: Ada\n- editor: vim\n\n"
                                 "## About this project\n- test command: ctest\n\n## Recent tasks\n"))
      << *index;
  EXPECT_NE(index->find("add the parser"), std::string::npos) << *index;

  // A read through a folder opened beforehand must give the same text as a read by path.
  auto handle = memory::MemoryDirectory::open(project_ / ".corvandel");
  ASSERT_TRUE(handle) << handle.error().full_message();
  auto through_handle = memory_read_at(project_, *handle);
  ASSERT_TRUE(through_handle) << through_handle.error().full_message();
  EXPECT_EQ(*through_handle, *index);

  // A null handle leaves out the project section although its file exists, while the project's
  // tasks still appear.
  auto without_handle = memory_read_at(project_, nullptr);
  ASSERT_TRUE(without_handle) << without_handle.error().full_message();
  EXPECT_EQ(without_handle->find("About this project"), std::string::npos) << *without_handle;
  EXPECT_NE(without_handle->find("add the parser"), std::string::npos) << *without_handle;
}

TEST(MemoryWrite, OnAFullDiskTheErrorNamesTheFile) {
  TempDir tmp;
  const fs::path full = tmp / "full";
  fs::create_directories(full);
  corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (full / "home").string());
  const fs::path project = full / "project";
  const auto said = corvandel::testing::on_a_full_disk(full, [&] {
    std::string errors;
    // The empty optional selects the user's file and the other the project's. A write that
    // succeeds adds "written" to the text, so the comparison after the call fails.
    for (const auto& where : {std::optional<fs::path>(), std::optional<fs::path>(project)}) {
      auto written = memory_write(where, {{"name", "Ada"}});
      errors += written ? std::string("written") : written.error().full_message();
      errors += '\n';
    }
    return errors;
  });
  // An empty result means that no full disk could be set up, so there is nothing to compare.
  if (!said) GTEST_SKIP() << "this machine gives no mount namespace to make a full disk in";
  EXPECT_EQ(*said, "could not write " + (full / "home" / "memory.md").string() + ": No space left on device\n" +
                       "could not write " + (project / ".corvandel" / "memory.md").string() +
                       ": No space left on device\n");
}

}  // namespace
}  // namespace corvandel::dot
