/*
 * Drives the catalog of instruction files over real files in a temporary tree: reading documents,
 * saving them, attaching skills to a task and creating new files. The fixture points HOME and
 * XDG_CONFIG_HOME into that tree; its catalog tests write files, call scan() and then address
 * items by path. The scan decides which items exist, while their text is read again at the later
 * call, so several tests change files after the scan to tell the two apart. Destination and
 * creation need no catalog, just a project and a home.
 */
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/catalog/catalog/catalog.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::catalog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Text of a skill file, valid when the name equals its folder's. Tests pass another name to get a
// mismatch, or another description to get valid text with different bytes.
std::string skill(std::string_view name, std::string_view description = "Does things") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody\n";
}

// Folds a result into one string so that a single comparison covers success and refusal, and a
// failing check prints the reason. The value itself is dropped.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().message();
}

// Members are initialised in the order of their declaration, so dir_ has to stay ahead of top_,
// and home_ ahead of home_env_. Ids are compared as plain strings; a canonical top_ keeps a link
// in the temporary folder's own path from giving one file two spellings.
class CatalogItems : public ::testing::Test {
 protected:
  CatalogItems()
      : top_(fs::canonical(dir_.path())),
        project_(top_ / "project"),
        home_(top_ / "home"),
        home_env_("HOME", home_.string()),
        config_env_("XDG_CONFIG_HOME", (top_ / "config").string()) {
    fs::create_directories(project_);
    fs::create_directories(home_);
  }

  Catalog scan() {
    auto catalog = Catalog::scan(project_, home_);
    // An ASSERT macro cannot be used in a function that returns a value, so a failed scan is
    // thrown; GoogleTest reports the exception as a test failure.
    if (!catalog) throw std::runtime_error(catalog.error().full_message());
    return std::move(*catalog);
  }

  std::string id(const fs::path& path) const { return path.string(); }

  TempDir dir_;
  fs::path top_;
  fs::path project_;
  fs::path home_;
  corvandel::testing::ScopedEnv home_env_;
  corvandel::testing::ScopedEnv config_env_;
};

TEST_F(CatalogItems, DocumentOfARuleAndOfASkillWithItsResources) {
  write_file(project_ / "AGENTS.md", "rules\n");
  const fs::path folder = project_ / ".claude" / "skills" / "review";
  write_file(folder / "SKILL.md", skill("review"));
  write_file(folder / "scripts" / "run.sh", "#!/bin/sh\n");
  write_file(folder / "a.txt", "a\n");
  write_file(top_ / "outside" / "secret.txt", "not listed\n");
  // The link leads to a folder outside the skill. It has to show up as one entry marked as a link
  // and not be followed, so secret.txt must not appear among the resources.
  fs::create_symlink(top_ / "outside", folder / "linked");
  const Catalog catalog = scan();

  auto rule = catalog.document(id(project_ / "AGENTS.md"));
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->content, "rules\n");
  EXPECT_TRUE(rule->resources.empty());

  auto document = catalog.document(id(folder / "SKILL.md"));
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_EQ(document->item.name, "review");
  EXPECT_EQ(document->content, skill("review"));
  // Byte order puts the upper-case S (0x53) ahead of a (0x61). The folder "scripts" gets no entry
  // of its own.
  EXPECT_THAT(document->resources, ElementsAre("SKILL.md", "a.txt", "linked (link)", "scripts/run.sh"));
  EXPECT_FALSE(document->resources_truncated);
  const nlohmann::ordered_json json = *document;
  EXPECT_EQ(util::to_compact(json.at("resources")), R"j(["SKILL.md","a.txt","linked (link)","scripts/run.sh"])j");
  EXPECT_EQ(json.at("resourcesTruncated"), false);
  EXPECT_EQ(json.at("item").at("name"), "review");

  // CLAUDE.md was not there at the scan, so the lookup fails. AGENTS.md below was listed and is
  // removed afterwards, so it is the read that fails, with its own message.
  EXPECT_EQ(outcome(catalog.document(id(project_ / "CLAUDE.md"))),
            "Instruction not found in this project's catalog; refresh and select it again");
  fs::remove(project_ / "AGENTS.md");
  EXPECT_EQ(outcome(catalog.document(id(project_ / "AGENTS.md"))), "Instruction file is unavailable");
}

TEST_F(CatalogItems, ResourceListsStopAtThreeHundredResultsAndEightLevels) {
  const fs::path wide = project_ / ".agents" / "skills" / "wide";
  write_file(wide / "SKILL.md", skill("wide"));
  for (int i = 0; i < 400; ++i) write_file(wide / "files" / ("f" + std::to_string(1000 + i)), "");
  const fs::path deep = project_ / ".agents" / "skills" / "deep";
  write_file(deep / "SKILL.md", skill("deep"));
  // Seven folders and the file make eight levels. The next file is on the ninth, so it is left out
  // and the list counts as truncated.
  write_file(deep / "1/2/3/4/5/6/7/at-eight", "");
  write_file(deep / "1/2/3/4/5/6/7/8/beyond", "");
  const Catalog catalog = scan();

  auto listed = catalog.document(id(wide / "SKILL.md"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->resources_truncated);
  // Byte order: "SKILL.md", the folder "files" (counted, not listed), then
  // 298 of its files make 300 results.
  ASSERT_EQ(listed->resources.size(), 299u);
  EXPECT_EQ(listed->resources.front(), "SKILL.md");
  // The names f1000 to f1399 have equal length, so byte order is number order: the 298th file is
  // 1000 + 297.
  EXPECT_EQ(listed->resources.back(), "files/f1297");

  auto deep_listed = catalog.document(id(deep / "SKILL.md"));
  ASSERT_TRUE(deep_listed);
  EXPECT_THAT(deep_listed->resources, ElementsAre("1/2/3/4/5/6/7/at-eight", "SKILL.md"));
  EXPECT_TRUE(deep_listed->resources_truncated);
}

// The third argument of save() is the text the caller last saw. It is compared with the disk and
// not with the scan: "first\n", the text at the scan, is refused once the file holds "second\n".
TEST_F(CatalogItems, SaveReplacesOnlyTheTextItWasGiven) {
  write_file(project_ / "CLAUDE.md", "first\n");
  const fs::path review = project_ / ".claude" / "skills" / "review" / "SKILL.md";
  write_file(review, skill("review"));
  const Catalog catalog = scan();

  EXPECT_EQ(outcome(catalog.save(id(project_ / "CLAUDE.md"), "second\n", std::string("first\n"))), "ok");
  EXPECT_EQ(read_file(project_ / "CLAUDE.md"), "second\n");
  EXPECT_EQ(outcome(catalog.save(id(project_ / "CLAUDE.md"), "third\n", std::string("first\n"))),
            "file changed on disk; your edits are still open. Reload the disk version or save your edits as a new "
            "file");
  EXPECT_EQ(read_file(project_ / "CLAUDE.md"), "second\n");

  EXPECT_EQ(outcome(catalog.save(id(review), skill("review", "Better"), skill("review"))), "ok");
  EXPECT_EQ(outcome(catalog.save(id(review), skill("renamed"), skill("review", "Better"))),
            "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens");
  EXPECT_EQ(read_file(review), skill("review", "Better"));
  // 262145 is 256 × 1024 + 1, one byte over the limit. The expected text matches the disk, so the
  // size alone is refused.
  EXPECT_EQ(outcome(catalog.save(id(project_ / "CLAUDE.md"), std::string(262145, 'a'), std::string("second\n"))),
            "Instructions are limited to 256 KiB");
  // GEMINI.md was not there at the scan. save() does not create a file for an unlisted path, even
  // when no expected text is given.
  EXPECT_EQ(outcome(catalog.save(id(project_ / "GEMINI.md"), "x", std::nullopt)), "Instruction not found");
}

TEST_F(CatalogItems, SaveRefusesItemsWithAReadOnlyReason) {
  corvandel::testing::GitRepo::init(top_);
  write_file(top_ / "AGENTS.md", "inherited\n");
  write_file(project_ / "GEMINI.md", "locked\n", 0444);
  write_file(top_ / "shared" / "rules" / "linked.md", "linked\n");
  fs::create_directories(project_ / ".claude");
  // The folder is the link, not the file: a regular file reached through a linked parent is
  // read-only too.
  fs::create_symlink(top_ / "shared" / "rules", project_ / ".claude" / "rules");
  const Catalog catalog = scan();
  struct Case {
    fs::path path;
    std::string content;
    const char* expected;
  };
  const Case cases[] = {
      {top_ / "AGENTS.md", "inherited\n", "Open the parent project to edit inherited instructions"},
      {project_ / "GEMINI.md", "locked\n", "Read-only on disk"},
      {project_ / ".claude/rules/linked.md", "linked\n",
       "Linked instructions are read-only; edit their source or copy the bundle"},
  };
  // Passing the true current text rules out the refusal for stale text, so the message has to come
  // from the read-only reason. Reading back shows the file untouched, for the linked one through
  // its link.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(catalog.save(id(c.path), "changed\n", c.content)), c.expected) << c.path;
    EXPECT_EQ(read_file(c.path), c.content);
  }
}

TEST_F(CatalogItems, ReferenceOnlyForUsableSkills) {
  write_file(project_ / "AGENTS.md", "rules\n");
  const fs::path review = project_ / ".claude" / "skills" / "review" / "SKILL.md";
  const fs::path broken = project_ / ".claude" / "skills" / "broken" / "SKILL.md";
  write_file(review, skill("review"));
  write_file(broken, skill("other"));
  const Catalog catalog = scan();

  auto reference = catalog.reference(id(review));
  ASSERT_TRUE(reference) << reference.error().message();
  EXPECT_EQ(*reference, (SkillReference{id(review), "review", id(review)}));
  EXPECT_EQ(outcome(catalog.reference(id(project_ / "AGENTS.md"))), "Fix skill metadata before attaching it to a task");
  EXPECT_EQ(outcome(catalog.reference(id(broken))), "Fix skill metadata before attaching it to a task");
  // The file is read again: front matter broken since the scan.
  write_file(review, "no front matter\n");
  EXPECT_EQ(outcome(catalog.reference(id(review))), "Missing YAML frontmatter with name and description");
}

// Name and content default to empty because a rule's file name follows from provider and scope,
// and destination() resolves a rule without its content.
CreateInstruction request(std::string kind, std::string provider, std::string scope, std::string name = "",
                          std::string content = "") {
  return CreateInstruction{std::move(kind), std::move(provider), std::move(scope), std::move(name), std::move(content)};
}

// The user paths hang off the home argument: XDG_CONFIG_HOME points at top_/config during the
// test, yet goose and opencode are expected below home_/.config.
TEST_F(CatalogItems, DestinationTable) {
  struct Case {
    const char* provider;
    const char* project_skills;
    const char* user_skills;
    const char* project_rule;
    const char* user_rule;
  };
  const Case cases[] = {
      {"claude", ".claude/skills", ".claude/skills", "CLAUDE.md", ".claude/CLAUDE.md"},
      {"codex", ".agents/skills", ".agents/skills", "AGENTS.md", ".codex/AGENTS.md"},
      {"shared", ".agents/skills", ".agents/skills", "AGENTS.md", ".codex/AGENTS.md"},
      {"goose", ".agents/skills", ".agents/skills", ".goosehints", ".config/goose/.goosehints"},
      {"agy", ".agents/skills", ".gemini/config/skills", ".agents/rules/project.md", ".gemini/GEMINI.md"},
      {"opencode", ".opencode/skills", ".config/opencode/skills", "AGENTS.md", ".config/opencode/AGENTS.md"},
      {"pi", ".pi/skills", ".pi/agent/skills", "AGENTS.md", ".pi/agent/AGENTS.md"},
      {"copilot", ".github/skills", ".copilot/skills", ".github/copilot-instructions.md",
       ".copilot/copilot-instructions.md"},
      {"cursor", ".cursor/skills", ".cursor/skills", ".cursor/rules/project.mdc", ".cursor/rules/project.mdc"},
  };
  // Shows the base as a prefix, so that the right tail under the wrong folder still fails. For agy
  // and a user skill the result is "home:.gemini/config/skills/tidy/SKILL.md"; a refusal shows as
  // its message.
  auto relative = [&](const CreateInstruction& r) {
    auto found = destination(project_, home_, r);
    if (!found) return found.error().message();
    return (found->base == project_ ? "project:" : found->base == home_ ? "home:" : "?:") + found->relative;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relative(request("skill", c.provider, "project", "tidy", skill("tidy"))),
              "project:" + std::string(c.project_skills) + "/tidy/SKILL.md");
    EXPECT_EQ(relative(request("skill", c.provider, "user", "tidy", skill("tidy"))),
              "home:" + std::string(c.user_skills) + "/tidy/SKILL.md");
    EXPECT_EQ(relative(request("rule", c.provider, "project", "ignored")), "project:" + std::string(c.project_rule));
    EXPECT_EQ(relative(request("rule", c.provider, "user")), "home:" + std::string(c.user_rule));
  }
}

TEST_F(CatalogItems, DestinationRefusals) {
  struct Case {
    CreateInstruction request;
    const char* expected;
  };
  // Each request is wrong in one respect, so the message tells which check refused it. The skill
  // text for "Tidy" carries the same name, which leaves the upper-case letter as the reason.
  const Case cases[] = {
      {request("rule", "claude", "global"), "Choose project or user scope"},
      {request("agent", "claude", "project"), "Choose skill or rule"},
      {request("skill", "claude", "project", "Tidy", skill("Tidy")),
       "Use 1–64 lowercase letters, digits and single hyphens"},
      {request("skill", "gemini", "project", "tidy", skill("tidy")), "Unknown provider"},
      {request("rule", "gemini", "user"), "No supported rule destination for this scope and provider"},
      {request("skill", "claude", "user", "tidy", "no front matter\n"),
       "Missing YAML frontmatter with name and description"},
      {request("skill", "claude", "user", "tidy", skill("other")),
       "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(destination(project_, home_, c.request)), c.expected) << c.request.kind << c.request.provider;
  }
  EXPECT_EQ(outcome(destination("/", home_, request("rule", "claude", "project"))), "Choose a project first");
  auto missing = destination(top_ / "missing", home_, request("rule", "claude", "project"));
  ASSERT_FALSE(missing);
  // A project folder that does not exist is reported with the I/O error as its cause. The test
  // looks for the cause and not for the system's wording.
  EXPECT_NE(missing.error().io_error(), nullptr);
}

TEST_F(CatalogItems, CreateWritesNewFilesThatTheNextScanLists) {
  auto created = create(project_, home_, request("rule", "cursor", "user", "", "tone\n"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, (home_ / ".cursor/rules/project.mdc").string());
  EXPECT_EQ(read_file(home_ / ".cursor/rules/project.mdc"), "tone\n");

  ASSERT_EQ(outcome(create(project_, home_, request("rule", "claude", "project", "", "mine\n"))), "ok");
  EXPECT_EQ(outcome(create(project_, home_, request("rule", "claude", "project", "", "theirs\n"))),
            "a file already exists at this path; choose another name");
  EXPECT_EQ(read_file(project_ / "CLAUDE.md"), "mine\n");

  // "shared" is left out because it has the same skill folders as codex. The names carry the
  // provider, since codex, goose and agy share the project's .agents/skills and a common name
  // would already exist there.
  for (const char* provider : {"claude", "codex", "agy", "opencode", "pi", "copilot", "cursor", "goose"}) {
    for (const char* scope : {"project", "user"}) {
      const std::string name = std::string("s-") + provider;
      EXPECT_EQ(outcome(create(project_, home_, request("skill", provider, scope, name, skill(name)))), "ok")
          << provider << scope;
    }
  }
  EXPECT_EQ(outcome(create(project_, home_, request("skill", "claude", "project", "no-front", "plain\n"))),
            "Missing YAML frontmatter with name and description");
  // A refused skill must not leave an empty folder behind, so its text has to be checked before
  // the folder is made.
  EXPECT_FALSE(fs::exists(project_ / ".claude/skills/no-front"));
  EXPECT_EQ(outcome(create(project_, home_, request("rule", "pi", "user", "", std::string(262145, 'a')))),
            "Instructions are limited to 256 KiB");

  const Catalog catalog = scan();
  std::size_t skills = 0;
  for (const CatalogItem& item : catalog.inventory().items) {
    EXPECT_EQ(item.diagnostic, std::nullopt) << item.path;
    if (item.kind == "skill") ++skills;
  }
  // Project and user places of each provider; goose shares codex's.
  EXPECT_EQ(skills, 16u);
  // The 16 skills and two rules, the user's cursor rule and the project's CLAUDE.md. The refused
  // requests add nothing.
  EXPECT_EQ(catalog.inventory().items.size(), 18u);
}

TEST_F(CatalogItems, CreateRefusesLinksOnTheWay) {
  write_file(top_ / "elsewhere" / "keep.txt", "x");
  // If the link were followed, making the parent folders of .cursor/rules/project.mdc would create
  // "rules" in the linked folder. The refusal has to come before that step.
  fs::create_symlink(top_ / "elsewhere", project_ / ".cursor");
  EXPECT_EQ(outcome(create(project_, home_, request("rule", "cursor", "project", "", "x\n"))),
            "Linked instruction paths cannot be changed");
  EXPECT_FALSE(fs::exists(top_ / "elsewhere" / "rules"));
}

// A request may be an object or an array of the five values in the order kind, provider, scope,
// name, content.
TEST(CreateInstructionJson, ReadsObjectsAndArraysStrictly) {
  auto object = parse_create_instruction(
      std::string_view(R"({"kind":"skill","provider":"claude","scope":"user","name":"tidy","content":"x"})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->name, "tidy");
  auto array = parse_create_instruction(std::string_view(R"(["rule","cursor","project","","x"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->provider, "cursor");
  // The repeated key needs a check of its own, as nlohmann's parser by default keeps one of the
  // two values without an error. The array is one value short.
  for (const char* text : {R"({"kind":"rule","provider":"c","scope":"user","name":"","content":"x","extra":1})",
                           R"({"kind":"rule","kind":"rule","provider":"c","scope":"user","name":"","content":"x"})",
                           R"({"kind":"rule","provider":"c","scope":"user","content":"x"})",
                           R"(["rule","cursor","project",""])", R"("rule")", "7"}) {
    EXPECT_FALSE(parse_create_instruction(std::string_view(text))) << text;
  }
  // ordered_json keeps the keys in the order they were added; plain nlohmann::json would sort them
  // and the text would differ.
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(*object)),
            R"({"kind":"skill","provider":"claude","scope":"user","name":"tidy","content":"x"})");
}

}  // namespace
}  // namespace corvandel::catalog
