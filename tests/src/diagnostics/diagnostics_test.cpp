/*
 * Checks the troubleshooting report from the text function that adds the log tail to the command
 * that serves it. The project's part is replaced by a fixed text, so the tests see exactly what is
 * appended and which folder was asked for. Logs and folders lie in a temporary directory.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/diagnostics/diagnostics.h"
#include "src/diagnostics/diagnostics_internal.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::diagnostics {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

// The report ends with one newline and the heading begins with another, which together make the
// empty line between them.
const std::string kReport = "# Corvandel diagnostics\n\n| Item | Value |\n|---|---|\n| os | linux |\n";
const std::string kHeading = "\n## Log tail (last 200 lines of corvandel.log)\n\n";

// White space includes the ideographic space U+3000. In a real tail the leading spaces stay, and a
// last line without a newline gets one, so that the closing fence stands on its own line.
TEST(WithLogTail, AppendsExactlyOneTailBlock) {
  struct Case {
    const char* name;
    std::optional<std::string> tail;
    std::string block;
  };
  const std::vector<Case> cases = {
      {"no log", std::nullopt, "No log file: the app could not open its log folder.\n"},
      {"empty", "", "The log file is empty.\n"},
      {"white space only", " \n\t\n\u3000", "The log file is empty.\n"},
      {"lines", "  2025-01-02T03:04:05Z one\n2025-01-02T03:04:06Z two",
       "```\n  2025-01-02T03:04:05Z one\n2025-01-02T03:04:06Z two\n```\n"},
  };
  for (const Case& test : cases) EXPECT_EQ(with_log_tail(kReport, test.tail), kReport + kHeading + test.block) << test.name;
}

class TroubleshootingReport : public ::testing::Test {
 protected:
  // Each call builds a fresh table and harness, while the log and the recorded folders belong to
  // the fixture and carry over. The answer's id is removed so that whole answers can be compared.
  json call(const json& args) {
    shell::CommandTable table;
    register_troubleshooting_report(
        table,
        [this](const fs::path& project) {
          asked.push_back(project);
          return kReport;
        },
        log);
    shell::testing::Harness harness(std::move(table));
    json answer = harness.call("troubleshooting_report", args);
    answer.erase("id");
    return answer;
  }

  TempDir tmp;
  applog::AppLog log;
  std::vector<fs::path> asked;
};

TEST_F(TroubleshootingReport, EndsWithTheLogTailEvenWithoutALog) {
  json answer = call({{"cwd", tmp.path().string()}});
  EXPECT_EQ(answer, json({{"ok", true},
                          {"result", kReport + kHeading + "No log file: the app could not open its log folder.\n"}}));
}

TEST_F(TroubleshootingReport, ShowsTheLast200LinesOfTheLog) {
  std::string lines;
  for (int i = 1; i <= 205; ++i) lines += "2025-01-02T03:04:05Z line " + std::to_string(i) + "\n";
  write_file(tmp / "logs" / applog::kFileName, lines);
  ASSERT_TRUE(log.init(tmp / "logs"));
  std::string report = call({{"cwd", tmp.path().string()}})["result"];
  const std::string fence = kHeading + "```\n2025-01-02T03:04:05Z line 6\n";
  ASSERT_NE(report.find(fence), std::string::npos) << report.substr(0, 400);
  EXPECT_EQ(report.rfind("line 205\n```\n"), report.size() - std::string("line 205\n```\n").size());
  EXPECT_EQ(report.find("line 5\n"), std::string::npos);
}

// The three calls give a symbolic link, no folder at all, and a relative path. The link is
// resolved, the missing folder becomes the current one, and "project" is taken from the current
// folder.
TEST_F(TroubleshootingReport, AsksForTheCanonicalProjectFolder) {
  fs::create_directories(tmp / "real/project");
  fs::create_directory_symlink(tmp / "real/project", tmp / "link");
  const fs::path before = fs::current_path();
  fs::current_path(tmp / "real");
  call({{"cwd", (tmp / "link").string()}});
  call(json::object());
  call({{"cwd", "project"}});
  // The current folder belongs to the whole process, so it is put back before the check and before
  // the temporary directory goes away.
  fs::current_path(before);
  const fs::path real = fs::canonical(tmp / "real");
  EXPECT_EQ(asked, (std::vector<fs::path>{real / "project", real, real / "project"}));
}

// A number is refused while the arguments are read, so the report function is never asked.
TEST_F(TroubleshootingReport, RefusesAFolderThatIsNoText) {
  json answer = call({{"cwd", 1}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("invalid args `cwd` for command `troubleshooting_report`", 0), 0u);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace corvandel::diagnostics
