/*
 * Runs whole catalog scans over folder trees built in a temporary place and checks which items
 * come out, in which order, and with which scope, origin, providers and warnings. The fixture
 * points the environment at that place before a test body runs; the test then writes its files,
 * scans, and looks items up by path. Expected lists are compared in inventory order, so they check
 * the sorting as well as the selection. The last tests cover refused projects, a missing home and
 * the limits on visits and items.
 */
#include <sys/stat.h>

#include <filesystem>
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
using ::testing::IsEmpty;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

constexpr const char* kLimitReached =
    "Catalog limit reached; some instructions are omitted. Open a narrower project or remove unused cached "
    "packages.";
constexpr const char* kTreeUnavailable = "Some instruction paths are unavailable or contain a link cycle";
constexpr const char* kRuleDescription =
    "Provider instructions; activation and file scope follow the source configuration.";

// The name goes in as given, so it must equal the skill's folder unless a test wants a diagnostic.
std::string scan_skill(std::string_view name, std::string_view description = "Does things") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody\n";
}

// A fake home and an empty git configuration, so that neither the user's
// own places nor their global excludes reach a scan.
class CatalogScan : public ::testing::Test {
 protected:
  // The root is made canonical first, so that the paths the tests build from it match the scanned
  // ones even if the temporary folder lies behind a link.
  CatalogScan()
      : top_(fs::canonical(dir_.path())),
        home_(top_ / "home"),
        home_env_("HOME", home_.string()),
        config_env_("XDG_CONFIG_HOME", (top_ / "config").string()) {
    fs::create_directories(home_);
  }

  // A failed scan is recorded without ending the test; the empty inventory then lets the caller's
  // own checks run on.
  Inventory scan(const fs::path& project) {
    auto catalog = Catalog::scan(project, home_);
    EXPECT_TRUE(catalog) << catalog.error().full_message();
    return catalog ? std::move(*catalog).take_inventory() : Inventory{};
  }

  // The path must match as exact text. The pointer leads into the given inventory, which has to
  // outlive it, and is null when no item has the path.
  static const CatalogItem* find(const Inventory& inventory, const fs::path& path) {
    for (const CatalogItem& item : inventory.items) {
      if (item.path == path.string()) return &item;
    }
    return nullptr;
  }

  // Keeps the inventory's order. An item outside the base is not dropped but shows up with a
  // leading "..", so a stray one fails the comparison.
  static std::vector<std::string> paths_below(const Inventory& inventory, const fs::path& base) {
    std::vector<std::string> out;
    for (const CatalogItem& item : inventory.items) {
      out.push_back(fs::path(item.path).lexically_relative(base).string());
    }
    return out;
  }

  // Members are initialised in this order, whatever the constructor's list says: top_ needs dir_,
  // home_ needs top_, and the two environment values need both. Destruction runs backwards, so the
  // environment objects go before the folder does.
  TempDir dir_;
  fs::path top_;
  fs::path home_;
  corvandel::testing::ScopedEnv home_env_;
  corvandel::testing::ScopedEnv config_env_;
};

TEST_F(CatalogScan, ProjectFilesSkillsAndInheritedFolders) {
  const fs::path repo = top_ / "repo";
  corvandel::testing::GitRepo::init(repo);
  // Two levels below the repository root, so that both the root and the folder between can hand
  // down instructions.
  const fs::path project = repo / "apps" / "site";
  write_file(repo / "AGENTS.md", "root rules\n");
  write_file(repo / "apps" / "CLAUDE.md", "apps rules\n");
  write_file(project / "CLAUDE.md", "site rules\n");
  write_file(project / ".claude" / "skills" / "review" / "SKILL.md", scan_skill("review"));
  // The capital letter breaks the name rule and also differs from the folder's name.
  write_file(project / ".claude" / "skills" / "broken" / "SKILL.md", scan_skill("Broken"));
  // Lies inside the review skill, and a skill's own subfolders are not searched for further
  // skills.
  write_file(project / ".claude" / "skills" / "review" / "scripts" / "SKILL.md", scan_skill("scripts"));
  // The file name is matched with its case, so skill.md is not found.
  write_file(project / ".claude" / "skills" / "lower" / "skill.md", scan_skill("lower"));
  write_file(project / ".cursor" / "rules" / "style.mdc", "style\n");
  // The extension is matched with its case too, and ".md" in the next line is a name with a
  // leading dot and no extension.
  write_file(project / ".cursor" / "rules" / "style.MD", "not a rule\n");
  write_file(project / ".cursor" / "rules" / ".md", "no extension\n");

  const Inventory inventory = scan(project);
  // Sorted by lower-case name first and path second: agents.md, broken, claude.md twice, review,
  // style.mdc. Between the two CLAUDE.md files the path decides, where "apps/C" comes before
  // "apps/s".
  EXPECT_THAT(paths_below(inventory, repo),
              ElementsAre("AGENTS.md", "apps/site/.claude/skills/broken/SKILL.md", "apps/CLAUDE.md",
                          "apps/site/CLAUDE.md", "apps/site/.claude/skills/review/SKILL.md",
                          "apps/site/.cursor/rules/style.mdc"));
  EXPECT_THAT(inventory.warnings, IsEmpty());

  const CatalogItem* inherited = find(inventory, repo / "AGENTS.md");
  ASSERT_NE(inherited, nullptr);
  EXPECT_EQ(inherited->scope, "inherited");
  EXPECT_EQ(inherited->origin, "AGENTS.md");
  EXPECT_THAT(inherited->providers, ElementsAre("codex", "opencode", "pi", "copilot"));
  EXPECT_EQ(inherited->read_only, "Open the parent project to edit inherited instructions");
  // A rule file gets this fixed description; its own text, "root rules", is not used.
  EXPECT_EQ(inherited->description, kRuleDescription);

  const CatalogItem* review = find(inventory, project / ".claude/skills/review/SKILL.md");
  ASSERT_NE(review, nullptr);
  const std::string id = (project / ".claude/skills/review/SKILL.md").string();
  // Compares the whole text, so the order of the keys counts as well. Absent optional values
  // become null, while an absent compatibility is an empty string. The id equals the path, which
  // is pasted in without JSON escaping.
  const std::string expected =
      R"({"id":")" + id + R"(","kind":"skill","name":"review","description":"Does things","path":")" + id +
      R"(","scope":"project","origin":".claude/skills","providers":["claude","opencode","copilot","goose"],)"
      R"("compatibility":"","diagnostic":null,"readOnly":null,"duplicate":false})";
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(*review)), expected);

  const CatalogItem* broken = find(inventory, project / ".claude/skills/broken/SKILL.md");
  ASSERT_NE(broken, nullptr);
  // An invalid skill stays in the list under its folder's name, with the reason in the diagnostic,
  // so that it can be found and corrected.
  EXPECT_EQ(broken->name, "broken");
  EXPECT_EQ(broken->description, "");
  EXPECT_EQ(broken->diagnostic,
            "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens");
  EXPECT_EQ(find(inventory, project / "CLAUDE.md")->read_only, std::nullopt);
}

TEST_F(CatalogScan, NoInheritedFoldersAtTheRepositoryRootOrOutsideOne) {
  const fs::path repo = top_ / "repo";
  corvandel::testing::GitRepo::init(repo);
  write_file(top_ / "AGENTS.md", "above the repository\n");
  write_file(repo / "AGENTS.md", "repository\n");
  write_file(top_ / "plain" / "sub" / "CLAUDE.md", "no git\n");
  write_file(top_ / "plain" / "CLAUDE.md", "parent without git\n");
  // The search upwards ends at the repository root, so the file above it is left out. In the next
  // line no repository is found, and then not even the direct parent counts.
  EXPECT_THAT(paths_below(scan(repo), top_), ElementsAre("repo/AGENTS.md"));
  EXPECT_THAT(paths_below(scan(top_ / "plain" / "sub"), top_), ElementsAre("plain/sub/CLAUDE.md"));
}

TEST_F(CatalogScan, AGitFileMarksTheRepositoryRootToo) {
  // Git writes a file of this kind in linked worktrees; it ends the search upwards just as a .git
  // folder does.
  write_file(top_ / "worktree" / ".git", "gitdir: /elsewhere\n");
  write_file(top_ / "worktree" / "AGENTS.md", "worktree rules\n");
  write_file(top_ / "worktree" / "app" / "CLAUDE.md", "app rules\n");
  const Inventory inventory = scan(top_ / "worktree" / "app");
  EXPECT_THAT(paths_below(inventory, top_), ElementsAre("worktree/AGENTS.md", "worktree/app/CLAUDE.md"));
  // The first item is the root's AGENTS.md, because agents.md sorts before claude.md.
  EXPECT_EQ(inventory.items[0].scope, "inherited");
}

TEST_F(CatalogScan, NestedProjectsFollowGitsIgnoreRules) {
  const fs::path project = top_ / "repo";
  corvandel::testing::GitRepo::init(project);
  // The first pattern matches a folder at any depth; the leading slash ties the second to the
  // project's root.
  write_file(project / ".gitignore", "ignored/\n/build-*\n");
  write_file(project / "lib" / ".ignore", "private\n");
  write_file(project / ".git" / "info" / "exclude", "excluded\n");
  // Git's default place for global excludes when XDG_CONFIG_HOME is set, which the fixture has
  // pointed at this folder.
  write_file(top_ / "config" / "git" / "ignore", "global-skip\n");
  // The ignore files cover ignored, build-1, lib/private, excluded and global-skip. No pattern
  // names .github, node_modules, vendor, dist or .hidden, so those are left out by the scan
  // itself. The last two test the depth: deep/1/.../11 is twelve folders down and found, one more
  // is not.
  const std::vector<std::string> nested = {
      "packages/web",  "ignored",        "build-1",        "lib/private", "lib/public", "excluded",
      "global-skip",   ".github/web",    "node_modules/x", "vendor/y",    "dist",       "a/.hidden/b",
      "deep/1/2/3/4/5/6/7/8/9/10/11",    "deep/1/2/3/4/5/6/7/8/9/10/11/12"};
  for (const std::string& folder : nested) write_file(project / folder / "AGENTS.md", "rules\n");
  write_file(project / "packages" / "web" / ".claude" / "skills" / "web" / "SKILL.md", scan_skill("web"));
  write_file(top_ / "elsewhere" / "AGENTS.md", "through a link\n");
  // The walk for nested projects does not enter linked folders, unlike the search inside a skills
  // folder.
  fs::create_symlink(top_ / "elsewhere", project / "linked");

  const Inventory inventory = scan(project);
  EXPECT_THAT(paths_below(inventory, project),
              ElementsAre("deep/1/2/3/4/5/6/7/8/9/10/11/AGENTS.md", "lib/public/AGENTS.md", "packages/web/AGENTS.md",
                          "packages/web/.claude/skills/web/SKILL.md"));
  const CatalogItem* web = find(inventory, project / "packages/web/AGENTS.md");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->scope, "project");
  EXPECT_EQ(web->origin, "packages/web/AGENTS.md");
  // The three AGENTS.md files found here share one name, which is enough to mark them.
  EXPECT_TRUE(web->duplicate);
  EXPECT_EQ(find(inventory, project / "packages/web/.claude/skills/web/SKILL.md")->origin,
            "packages/web/.claude/skills");
}

TEST_F(CatalogScan, IgnoreFilesAboveTheProjectApply) {
  const fs::path repo = top_ / "repo";
  corvandel::testing::GitRepo::init(repo);
  // The pattern stands in the repository root but has to apply to apps/generated, one level below
  // the scanned project.
  write_file(repo / ".gitignore", "generated/\n");
  write_file(top_ / ".ignore", "scratch\n");  // outside the repository: .ignore files still apply
  const fs::path project = repo / "apps";
  // The folder "kept" matches no pattern and proves that the walk did run.
  for (const char* folder : {"generated", "scratch", "kept"}) write_file(project / folder / "AGENTS.md", "x\n");
  EXPECT_THAT(paths_below(scan(project), project), ElementsAre("kept/AGENTS.md"));
}

TEST_F(CatalogScan, FolderTreesFollowLinksAndReportCycles) {
  const fs::path project = top_ / "project";
  const fs::path skills = project / ".agents" / "skills";
  write_file(top_ / "shared" / "linked-skill" / "SKILL.md", scan_skill("linked-skill"));
  fs::create_directories(skills);
  fs::create_symlink(top_ / "shared" / "linked-skill", skills / "linked-skill");
  fs::create_directories(skills / "loop");
  // Points back to a folder that contains it, so following it without a check would never end.
  fs::create_symlink(skills, skills / "loop" / "again");
  fs::create_symlink(top_ / "missing", skills / "dangling");
  // Written without write permission for anyone, which is what the last check of this test relies
  // on.
  write_file(skills / "locked" / "SKILL.md", scan_skill("locked"), 0444);
  // The byte 0xE9 alone is not valid UTF-8. Inside a skills folder such a path is omitted with a
  // warning, whereas the nested project in the next line is kept and its path shows the
  // replacement character, EF BF BD.
  write_file(skills / std::string("caf\xE9") / "SKILL.md", scan_skill("cafe"));
  write_file(project / std::string("pkg-\xE9") / "AGENTS.md", "nested rules\n");

  const Inventory inventory = scan(project);
  EXPECT_THAT(paths_below(inventory, project),
              ElementsAre("pkg-\xEF\xBF\xBD/AGENTS.md", ".agents/skills/linked-skill/SKILL.md",
                          ".agents/skills/locked/SKILL.md"));
  // In name order: the folder that is not UTF-8, then the dangling link and
  // the cycle, which warn once.
  EXPECT_THAT(inventory.warnings,
              ElementsAre("Some instruction paths are not UTF-8 and were omitted", kTreeUnavailable));
  EXPECT_EQ(find(inventory, skills / "linked-skill/SKILL.md")->read_only,
            "Linked instructions are read-only; edit their source or copy the bundle");
  EXPECT_EQ(find(inventory, skills / "locked/SKILL.md")->read_only, "Read-only on disk");
}

TEST_F(CatalogScan, UserPlacesAndPluginCaches) {
  const fs::path project = top_ / "project";
  write_file(project / ".claude" / "skills" / "review" / "SKILL.md", scan_skill("review"));
  write_file(home_ / ".claude" / "skills" / "review" / "SKILL.md", scan_skill("review"));
  write_file(home_ / ".agents" / "skills" / "notes" / "SKILL.md", scan_skill("notes"));
  write_file(home_ / ".cursor" / "rules" / "tone.mdc", "tone\n");
  write_file(home_ / ".config" / "goose" / ".goosehints", "hints\n");
  write_file(home_ / ".claude" / "plugins" / "cache" / "market" / "plugin" / "skills" / "lint" / "SKILL.md",
             scan_skill("lint"));
  write_file(home_ / ".agents" / "plugins" / "pack" / "skills" / "fmt" / "SKILL.md", scan_skill("fmt"));

  const Inventory inventory = scan(project);
  // Names starting with a dot sort before letters, so .goosehints leads. The two review skills
  // share a name and are ordered by path, home before project.
  EXPECT_THAT(paths_below(inventory, top_),
              ElementsAre("home/.config/goose/.goosehints", "home/.agents/plugins/pack/skills/fmt/SKILL.md",
                          "home/.claude/plugins/cache/market/plugin/skills/lint/SKILL.md",
                          "home/.agents/skills/notes/SKILL.md", "home/.claude/skills/review/SKILL.md",
                          "project/.claude/skills/review/SKILL.md", "home/.cursor/rules/tone.mdc"));
  const CatalogItem* user_review = find(inventory, home_ / ".claude/skills/review/SKILL.md");
  EXPECT_EQ(user_review->scope, "user");
  // The same folder inside a project also lists copilot; in the home folder it does not.
  EXPECT_THAT(user_review->providers, ElementsAre("claude", "opencode", "goose"));
  // The copy in the project has the same name. Both stay in the list, and neither hides the other.
  EXPECT_TRUE(user_review->duplicate);
  EXPECT_THAT(find(inventory, home_ / ".agents/skills/notes/SKILL.md")->providers,
              ElementsAre("codex", "opencode", "pi", "copilot", "goose"));
  const CatalogItem* cached = find(inventory, home_ / ".claude/plugins/cache/market/plugin/skills/lint/SKILL.md");
  // The two plugin folders differ in scope and providers: skills under .claude/plugins/cache count
  // as a cache, those under .agents/plugins as packages for goose alone.
  EXPECT_EQ(cached->scope, "plugin cache");
  EXPECT_EQ(cached->origin, ".claude/plugins/cache");
  EXPECT_EQ(cached->read_only, "Managed package cache; copy this skill to a project before editing");
  const CatalogItem* package = find(inventory, home_ / ".agents/plugins/pack/skills/fmt/SKILL.md");
  EXPECT_EQ(package->scope, "plugin package");
  EXPECT_THAT(package->providers, ElementsAre("goose"));
}

TEST_F(CatalogScan, TheFirstPlaceWins) {
  write_file(home_ / ".claude" / "CLAUDE.md", "mine\n");
  // With the home folder as the project, one file is reached both as a project place and as a user
  // place. It must appear once, under the project scope, and must not count as its own duplicate.
  auto catalog = Catalog::scan(home_, home_);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->inventory().items.size(), 1u);
  EXPECT_EQ(catalog->inventory().items[0].scope, "project");
  EXPECT_EQ(catalog->inventory().items[0].origin, ".claude/CLAUDE.md");
  EXPECT_FALSE(catalog->inventory().items[0].duplicate);
}

TEST_F(CatalogScan, SortedByUnicodeLowerCaseThenPath) {
  const fs::path rules = top_ / "project" / ".cursor" / "rules";
  for (const char* name : {"beta.md", "alpha.md", "Alpha.md", "Émile.md", "zed.md"}) write_file(rules / name, "x\n");
  write_file(rules / "sub" / "alpha.md", "x\n");
  const Inventory inventory = scan(top_ / "project");
  std::vector<std::string> names;
  for (const CatalogItem& item : inventory.items) names.push_back(item.name);
  // The first three names are equal in lower case, so their paths decide: "A" sorts before "a",
  // and "alpha.md" before "sub/alpha.md". É comes last because its code point lies above that of
  // z, in either case.
  EXPECT_THAT(names, ElementsAre("Alpha.md", "alpha.md", "alpha.md", "beta.md", "zed.md", "Émile.md"));
  EXPECT_EQ(paths_below(inventory, rules)[2], "sub/alpha.md");
  // Duplicates are compared with their case: the two alpha.md files match each other, Alpha.md
  // matches neither.
  EXPECT_TRUE(inventory.items[1].duplicate);
  EXPECT_FALSE(inventory.items[0].duplicate);
}

TEST_F(CatalogScan, FilesThatCannotBeUsedKeepTheirDiagnostic) {
  const fs::path project = top_ / "project";
  write_file(project / "CLAUDE.md", std::string(300 * 1024, 'a'));
  // The explicit length keeps the NUL and the letter after it in the string.
  write_file(project / "GEMINI.md", std::string("a\0b", 3));
  const Inventory inventory = scan(project);
  // Both files stay listed although neither can be read as an instruction, and the empty
  // description replaces the fixed text that usable rules get.
  ASSERT_EQ(inventory.items.size(), 2u);
  for (const CatalogItem& item : inventory.items) {
    EXPECT_EQ(item.diagnostic, "Instruction must be UTF-8 text up to 256 KiB");
    EXPECT_EQ(item.description, "");
  }
}

TEST_F(CatalogScan, RefusedProjectsAndAMissingHome) {
  auto missing = Catalog::scan(top_ / "missing", home_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Project is unavailable");
  // Only the missing folder has a system error behind it; the refusal of "/" below is a rule of
  // the catalog.
  EXPECT_NE(missing.error().io_error(), nullptr);
  auto root = Catalog::scan("/", home_);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "Choose a project first");

  // The project has to exist here, as a missing project is an error while a missing home is just a
  // warning.
  fs::create_directories(top_ / "empty");
  auto empty = Catalog::scan(top_ / "empty", top_ / "no-home");
  ASSERT_TRUE(empty);
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(empty->inventory())),
            R"({"items":[],"warnings":["User configuration directory is unavailable; only project instructions are )"
            R"(shown"]})");

  write_file(top_ / "project" / "AGENTS.md", "x\n");
  auto catalog = Catalog::scan(top_ / "project", top_ / "no-home");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->inventory().items.size(), 1u);
  EXPECT_THAT(catalog->inventory().warnings,
              ElementsAre("User configuration directory is unavailable; only project instructions are shown"));
}

TEST_F(CatalogScan, NestedDiscoveryStopsAtTenThousandVisitsAndTheUserScopeStillCounts) {
  const fs::path project = top_ / "project";
  // Every entry of the walk counts, files as well as folders; files are
  // much cheaper to make and remove.
  for (int i = 0; i < 10'050; ++i) write_file(project / "many" / std::to_string(i), "");
  write_file(home_ / ".codex" / "AGENTS.md", "user rules\n");
  auto catalog = Catalog::scan(project, home_);
  ASSERT_TRUE(catalog);
  EXPECT_THAT(catalog->inventory().warnings,
              ElementsAre("Nested project discovery was limited; open a subfolder as a project to narrow the catalog"));
  // Reaching the limit ends the nested walk, not the scan: the user's own file is still found and
  // is the only item.
  ASSERT_EQ(catalog->inventory().items.size(), 1u);
  EXPECT_EQ(catalog->inventory().items[0].scope, "user");
  EXPECT_EQ(catalog->visits(), 10'001u);
}

TEST_F(CatalogScan, AtMostTwoThousandItems) {
  const fs::path rules = top_ / "project" / ".claude" / "rules";
  // One more than the limit, so a single file is dropped and the warning appears once.
  for (int i = 0; i < 2'001; ++i) write_file(rules / ("r" + std::to_string(i) + ".md"), "x\n");
  const Inventory inventory = scan(top_ / "project");
  EXPECT_EQ(inventory.items.size(), 2'000u);
  EXPECT_THAT(inventory.warnings, ElementsAre(kLimitReached));
}

}  // namespace
}  // namespace corvandel::catalog
