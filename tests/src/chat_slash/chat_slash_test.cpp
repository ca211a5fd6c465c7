/*
 * Checks how slash commands and skills are found on disk and described in one line. Test inputs
 * are real files in a temporary folder: description_of is called on single files, while catalog is
 * given a user folder and an optional project folder and must return a sorted list of name,
 * description and kind. The catalog tests expect descriptions drawn from the same file texts, so a
 * change in the description rules shows up there too. Each test has its own TempDir and shares no
 * state with the others.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/chat_slash/chat_slash.h"
#include "tests/support/test_support.h"

namespace corvandel::chat_slash {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

std::string lines(const std::vector<std::string>& text) {
  std::string joined;
  for (const std::string& line : text) joined += line + "\n";
  return joined;
}

TEST(SlashDescriptions, FrontMatterOrTheFirstLineWithText) {
  // Quote marks come off the ends only: "'Nested' quotes" loses the outer pair and then the
  // leading single quote, but keeps the one inside. A key that is indented, or whose value is
  // empty, counts as absent and the body is used instead. A line of bare # marks holds no text, so
  // the next line is tried. Reading stops after 40 lines, bytes that are not UTF-8 give an empty
  // description, and 200 letters are cut to 160.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {lines({"---", "name: review", "description: Review the diff", "---", "# Body"}), "Review the diff"},
      {lines({"---", "description: 'Review the diff'", "---"}), "Review the diff"},
      {lines({"---", "description:   \"Review the diff\"  ", "---"}), "Review the diff"},
      {lines({"---", "description: \"'Nested' quotes\"", "---"}), "Nested' quotes"},
      {lines({"---", "name: x", "---", "", "# Review a pull request"}), "Review a pull request"},
      {lines({"  ---  ", "description: Spaced fence", "---"}), "Spaced fence"},
      {lines({"---", " description: indented", "---", "Body text"}), "Body text"},
      {lines({"---", "description: \"\"", "---", "Body after empty"}), "Body after empty"},
      {lines({"---", "name: x", "# not a body while the front matter lasts"}), ""},
      {lines({"---", "description: Unclosed"}), "Unclosed"},
      {lines({"", "  ", "## Deploy to staging", "more"}), "Deploy to staging"},
      {lines({"###", "#  Heading  #"}), "Heading  #"},
      {"Last line without a line feed", "Last line without a line feed"},
      {"windows\r\nlines\r\n", "windows"},
      {"", ""},
      {std::string(40, '\n') + "Line 41\n", ""},
      {std::string(39, '\n') + "Line 40\n", "Line 40"},
      {"\xff\xfe not text\nLater line\n", ""},
      {std::string(200, 'd'), std::string(160, 'd')},
  };
  TempDir temp;
  int n = 0;
  for (const auto& [text, description] : cases) {
    // The counter gives every case its own file, so no case reads the text of an earlier one.
    const fs::path file = temp / ("f" + std::to_string(n++) + ".md");
    write_file(file, text);
    EXPECT_EQ(description_of(file), description) << text.substr(0, 60);
  }
  std::string long_accents;
  // Each accented letter takes two bytes, so the 320 bytes kept are 160 letters. The cut counts
  // characters, not bytes, and never splits one.
  for (int i = 0; i < 170; ++i) long_accents += "é";
  write_file(temp / "accents.md", long_accents);
  EXPECT_EQ(description_of(temp / "accents.md"), long_accents.substr(0, 320));
  EXPECT_EQ(description_of(temp / "missing.md"), "");
}

TEST(SlashCatalog, NothingWithoutFolders) {
  TempDir temp;
  EXPECT_TRUE(catalog(temp / "missing", temp / "project").empty());
  EXPECT_TRUE(catalog(temp / "missing", std::nullopt).empty());
}

TEST(SlashCatalog, CommandFilesThreeLevelsDeepAndSkillFolders) {
  TempDir temp;
  const fs::path user = temp / "config";
  write_file(user / "commands/top.md", "Top\n");
  write_file(user / "commands/git/commit.md", "Commit\n");
  write_file(user / "commands/a/b/c.md", "Deepest\n");
  write_file(user / "commands/a/b/c/d.md", "Too deep\n");
  write_file(user / "commands/Notes.MD", "Wrong case\n");
  write_file(user / "commands/.md", "No name\n");
  write_file(user / "commands/readme.txt", "Not markdown\n");
  write_file(user / "skills/pdf/SKILL.md", lines({"---", "name: pdf", "description: Read PDFs", "---"}));
  write_file(user / "skills/empty/notes.md", "No SKILL.md\n");
  write_file(user / "skills/x.md", "A plain file\n");
  // A folder named SKILL.md must not pass for the skill's file.
  fs::create_directories(user / "skills/dir/SKILL.md");
  const std::vector<SlashEntry> expected = {{"c", "Deepest", "command"},
                                            {"commit", "Commit", "command"},
                                            {"pdf", "Read PDFs", "skill"},
                                            {"top", "Top", "command"}};
  EXPECT_EQ(catalog(user, std::nullopt), expected);
  // The dumped text is compared, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(to_json(expected[2]).dump(), R"({"name":"pdf","description":"Read PDFs","kind":"skill"})");
}

// From weakest to strongest the sources are user commands, user skills, project commands and
// project skills. So deploy is the project's command despite the user's skill, lint is the user's
// skill, and review, present in three places, is the project's skill.
TEST(SlashCatalog, TheProjectWinsANameAndTheListIsSortedByBytes) {
  TempDir temp;
  const fs::path user = temp / "config";
  const fs::path project = temp / "project";
  write_file(user / "commands/review.md", "User review\n");
  write_file(project / ".claude/commands/review.md", "Project review\n");
  write_file(project / ".claude/commands/deploy.md", "Project deploy\n");
  write_file(user / "skills/deploy/SKILL.md", "User deploy skill\n");
  write_file(user / "commands/lint.md", "User lint command\n");
  write_file(user / "skills/lint/SKILL.md", "User lint skill\n");
  write_file(project / ".claude/skills/review/SKILL.md", "Project review skill\n");
  write_file(user / "commands/zeta.md", "z\n");
  write_file(user / "commands/beta.md", "b\n");
  write_file(user / "commands/Alpha.md", "A\n");
  const std::vector<SlashEntry> expected = {{"Alpha", "A", "command"},
                                            {"beta", "b", "command"},
                                            {"deploy", "Project deploy", "command"},
                                            {"lint", "User lint skill", "skill"},
                                            {"review", "Project review skill", "skill"},
                                            {"zeta", "z", "command"}};
  EXPECT_EQ(catalog(user, project), expected);
  // Without the project only the user's entries remain.
  auto user_only = catalog(user, std::nullopt);
  auto review =
      std::find_if(user_only.begin(), user_only.end(), [](const SlashEntry& e) { return e.name == "review"; });
  // Stops the test before the iterator is dereferenced if the entry is absent.
  ASSERT_NE(review, user_only.end());
  EXPECT_EQ(review->description, "User review");
}

}  // namespace
}  // namespace corvandel::chat_slash
