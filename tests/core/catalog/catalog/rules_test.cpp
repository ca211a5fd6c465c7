/*
 * Pins down the catalog's rules for skill front matter, instruction files and editable paths
 * through the exact messages they return. Small helpers turn each result into one string, "ok ..."
 * on success or the error's message, so that tables can compare success and failure alike. The
 * front matter cases work on text in memory, while the reading and path cases build real files,
 * links and a pipe in a temporary folder. Limits are tested in pairs where possible: the largest
 * value that passes and the next one that fails.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/catalog/catalog/catalog.h"
#include "tests/support/test_support.h"

namespace corvandel::catalog {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// The folder defaults to my-skill, so a case that passes no folder must use that name to succeed.
// A missing or empty compatibility leaves the result ending in " | ".
std::string checked(std::string_view text, std::string_view folder = "my-skill") {
  auto result = metadata(text, folder);
  if (!result) return result.error().message();
  return "ok " + result->name + " | " + result->description + " | " + result->compatibility;
}

// The front matter has to end in a newline, or the closing fence would join its last line. An
// empty string gives two fences with nothing between them.
std::string rule_skill_text(std::string_view front_matter) { return "---\n" + std::string(front_matter) + "---\nBody\n"; }

TEST(SkillMetadata, FrontMatterCases) {
  const std::string long_description(1024, 'd');
  // 1,024 letters of two bytes each, 2,048 bytes in all. They are accepted below, which shows that
  // the limit counts characters and not bytes.
  const std::string wide_description = [] {
    std::string text;
    for (int i = 0; i < 1024; ++i) text += "é";
    return text;
  }();
  struct Case {
    std::string text;
    std::string expected;
  };
  // The fence rows differ by little: "--- " with a trailing space does not open the block and
  // "----" does not close it, while a closing fence at the very end of the text needs no newline.
  // In the row with a second name after "---", that fence ends the block, so the missing
  // description is reported; after "..." the block goes on into a second YAML document, which is
  // refused. A plain 12 is a number and no name, but !!str 12 is text.
  const Case cases[] = {
      {rule_skill_text("name: my-skill\ndescription: Does things\n"), "ok my-skill | Does things | "},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: my-skill\r\ndescription: Does things\r\n---\r\nBody",
       "ok my-skill | Does things | "},
      {"---\nname: my-skill\ndescription: last line\n---", "ok my-skill | last line | "},
      {rule_skill_text("name: my-skill\ndescription: d\ncompatibility: needs git\nother: [1, 2]\n"),
       "ok my-skill | d | needs git"},
      {rule_skill_text("name: !custom my-skill\ndescription: !!str 12\n"), "ok my-skill | 12 | "},
      {rule_skill_text("name: my-skill\ndescription: \"quoted: yes\"\ncompatibility:\n"), "ok my-skill | quoted: yes | "},
      {rule_skill_text("label: &d Shared words\nname: my-skill\ndescription: *d\n"), "ok my-skill | Shared words | "},
      {rule_skill_text("name: my-skill\ndescription: *unknown\n"), "Invalid YAML frontmatter"},
      {"Body without front matter\n", "Missing YAML frontmatter with name and description"},
      {"--- \nname: my-skill\n---\n", "Missing YAML frontmatter with name and description"},
      {"---\nname: my-skill\ndescription: d\n", "Unclosed YAML frontmatter"},
      {"---\nname: my-skill\n----\n", "Unclosed YAML frontmatter"},
      {rule_skill_text("name: [unclosed\n"), "Invalid YAML frontmatter"},
      {rule_skill_text("- a list\n"), "Skill name must be text"},
      {rule_skill_text("just words\n"), "Skill name must be text"},
      {rule_skill_text("name: my-skill\n---\nname: again\n"), "Skill description must be text"},
      {rule_skill_text("name: my-skill\ndescription: d\n...\nname: second\n"), "Invalid YAML frontmatter"},
      {rule_skill_text("name: my-skill\nname: my-skill\ndescription: d\n"), "Invalid YAML frontmatter"},
      {rule_skill_text("description: d\n"), "Skill name must be text"},
      {rule_skill_text(""), "Skill name must be text"},
      {rule_skill_text("name: 12\ndescription: d\n"), "Skill name must be text"},
      {rule_skill_text("name: my-skill\ndescription: [d]\n"), "Skill description must be text"},
      {rule_skill_text("name: my-skill\ndescription: true\n"), "Skill description must be text"},
      {rule_skill_text("name: my--skill\ndescription: d\n"),
       "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens"},
      {rule_skill_text("name: My-skill\ndescription: d\n"),
       "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens"},
      {rule_skill_text("name: other\ndescription: d\n"),
       "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens"},
      {rule_skill_text("name: my-skill\ndescription: \"   \"\n"), "Use a description of 1–1024 characters"},
      {rule_skill_text("name: my-skill\ndescription: " + long_description + "\n"),
       "ok my-skill | " + long_description + " | "},
      {rule_skill_text("name: my-skill\ndescription: " + long_description + "d\n"),
       "Use a description of 1–1024 characters"},
      {rule_skill_text("name: my-skill\ndescription: " + wide_description + "\n"),
       "ok my-skill | " + wide_description + " | "},
      {rule_skill_text("name: my-skill\ndescription: d\ncompatibility: 3\n"), "Compatibility must be text"},
      {rule_skill_text("name: my-skill\ndescription: d\ncompatibility: " + std::string(501, 'c') + "\n"),
       "Compatibility is limited to 500 characters"},
  };
  // The cases have no names, so the input is printed to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(checked(c.text), c.expected) << c.text;
}

TEST(SkillMetadata, NameRuleAgainstTheFolder) {
  const std::string long_name(65, 'a');
  // Folder and name are equal in each pass, so only the form of the name can cause the refusal.
  for (const std::string name : {"-skill", "skill-", "a_b", "", long_name.c_str()}) {
    // The quotes keep the empty name a YAML string; without them it would be null and no longer
    // test the length.
    EXPECT_EQ(checked(rule_skill_text("name: \"" + name + "\"\ndescription: d\n"), name),
              "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens")
        << name;
  }
  EXPECT_EQ(checked(rule_skill_text("name: " + std::string(64, 'a') + "\ndescription: d\n"), std::string(64, 'a')),
            "ok " + std::string(64, 'a') + " | d | ");
}

TEST(SkillMetadata, FrontMatterOfSixteenKibibytes) {
  // The trailing # starts a YAML comment, so the padding changes the size and none of the fields.
  const std::string head = "name: my-skill\ndescription: d\n#";
  // The head takes 31 bytes and the newline one, so a size of 16,384 needs 16,352 filler letters.
  // A size below 32 would wrap the unsigned subtraction.
  auto of_size = [&](std::size_t size) { return head + std::string(size - head.size() - 1, 'x') + "\n"; };
  // The fences are not counted: this whole text has 16,392 bytes and still passes.
  EXPECT_EQ(checked("---\n" + of_size(16384) + "---\n"), "ok my-skill | d | ");
  EXPECT_EQ(checked("---\n" + of_size(16385) + "---\n"), "Skill metadata is limited to 16 KiB");
}

// Reports the size in place of the contents, so that a failed comparison does not print 256 KiB of
// text.
std::string read_outcome(const fs::path& path) {
  auto text = read_text(path);
  return text ? "ok " + std::to_string(text->size()) : text.error().message();
}

TEST(InstructionText, ReadCases) {
  TempDir dir;
  // 262,144 is 256 × 1,024, the largest size accepted; the next file is one byte over.
  write_file(dir / "exact.md", std::string(262144, 'a'));
  write_file(dir / "over.md", std::string(262145, 'a'));
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a".
  write_file(dir / "nul.md", std::string("a\0b", 3));
  // A lone 0xE9 is é in Latin-1. In UTF-8 it must be followed by two continuation bytes, and a
  // newline is not one.
  write_file(dir / "latin1.md", "caf\xE9\n");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "exact.md", dir / "link.md");
  ::mkfifo((dir / "pipe.md").c_str(), 0600);

  EXPECT_EQ(read_outcome(dir / "exact.md"), "ok 262144");
  EXPECT_EQ(read_outcome(dir / "link.md"), "ok 262144");  // the canonical path is read
  EXPECT_EQ(read_outcome(dir / "over.md"), "Instruction must be UTF-8 text up to 256 KiB");
  EXPECT_EQ(read_outcome(dir / "nul.md"), "Instruction must be UTF-8 text up to 256 KiB");
  EXPECT_EQ(read_outcome(dir / "latin1.md"), "Instruction is not UTF-8");
  EXPECT_EQ(read_outcome(dir / "folder"), "Instruction must be a regular file");
  // A plain open for reading would block here until a writer appears, and there is none, so the
  // refusal must not depend on one.
  EXPECT_EQ(read_outcome(dir / "pipe.md"), "Instruction must be a regular file");
  auto missing = read_text(dir / "missing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Instruction file is unavailable");
  ASSERT_NE(missing.error().io_error(), nullptr);
}

// Success is shown relative to the canonical base, because lexically_relative compares text only
// and the temporary folder may itself be reached through a link.
std::string path_outcome(const fs::path& base, const fs::path& relative, CreateFolders create = CreateFolders::No) {
  auto path = regular_path(base, relative, create);
  if (!path) return path.error().message();
  return "ok " + path->lexically_relative(fs::canonical(base)).string();
}

TEST(RegularPath, Cases) {
  TempDir dir;
  const fs::path base = dir / "base";
  write_file(base / "a" / "file.md", "x");
  fs::create_directory(base / "folder");
  fs::create_symlink(base / "a", base / "linked");
  fs::create_symlink(base / "a" / "file.md", base / "a" / "file-link.md");
  struct Case {
    const char* relative;
    std::string expected;
  };
  // Paths are refused rather than normalised: "./a/file.md" and "a/../a/file.md" fail although
  // both lead to a file that is accepted as "a/file.md". The last element may be missing, as in
  // "a/new.md", but its folder may not. A link is refused both as a folder on the way and as the
  // file itself.
  const Case cases[] = {
      {"a/file.md", "ok a/file.md"},
      {"a/new.md", "ok a/new.md"},
      {"", "Use a regular configuration path"},
      {"../a/file.md", "Use a regular configuration path"},
      {"/etc/passwd", "Use a regular configuration path"},
      {"./a/file.md", "Use a regular configuration path"},
      {"a/../a/file.md", "Use a regular configuration path"},
      {".git/config", "Use a regular configuration path"},
      {"a/.git/x", "Use a regular configuration path"},
      {"a/", "Use a regular configuration path"},
      {"linked/file.md", "Linked instruction paths cannot be changed"},
      {"a/file-link.md", "Linked instruction paths cannot be changed"},
      {"a/file.md/x.md", "Instruction parent must be a directory"},
      {"folder", "Instruction must be a regular file"},
      {"missing/x.md", "Instruction folder is unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_outcome(base, c.relative), c.expected) << c.relative;
  // Without CreateFolders::Yes the refused path must leave nothing behind.
  EXPECT_FALSE(fs::exists(base / "missing"));
}

TEST(RegularPath, CreatesMissingFoldersOneLevelAtATime) {
  TempDir dir;
  write_file(dir / "base" / "a" / "file.md", "x");
  EXPECT_EQ(path_outcome(dir / "base", "b/c/SKILL.md", CreateFolders::Yes), "ok b/c/SKILL.md");
  EXPECT_TRUE(fs::is_directory(dir / "base" / "b" / "c"));
  // Only the parent folders are made; writing the file is left to the caller.
  EXPECT_FALSE(fs::exists(dir / "base" / "b" / "c" / "SKILL.md"));
  // Here f is a file, so g cannot be made below it even when creating folders is allowed.
  write_file(dir / "base" / "e" / "f", "file");
  EXPECT_EQ(path_outcome(dir / "base", "e/f/g/h.md", CreateFolders::Yes), "Instruction parent must be a directory");
}

}  // namespace
}  // namespace corvandel::catalog
