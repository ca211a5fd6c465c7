// The skills and instructions commands through the command harness, a whole
// process with a private HOME, Corvandel home and project: a fixture
// project listed, an item read and saved (a stale save refused with the
// file left as it was), new files, skill references, bundle review and
// import with the bundles that must be refused, and a saved task whose
// skill breaks.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;
using nlohmann::ordered_json;

// AGENTS.md in the fixture holds only "Use tabs.", so this sentence cannot come from the file. The
// listing has to supply it for a rule, and the test compares it whole.
const std::string kRuleDescription = "Provider instructions; activation and file scope follow the source configuration.";
const std::string kStale =
    "file changed on disk; your edits are still open. Reload the disk version or save your edits as a new file";

// The smallest usable skill: a front matter block with name and description, then a body. The
// default description is expected back in the listing, and the length of the text enters the size
// sum of the "big" bundle below.
std::string skill_text(const std::string& name, const std::string& description = "Reviews a change") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nRead the diff first.\n";
}

// GoogleTest builds a new fixture for each test, so a file saved or broken in one test is not seen
// by the next.
class CatalogCommands : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the harness object already exists when these
  // files are written; the tests rely on commands finding them afterwards.
  CatalogCommands() {
    write_file(project / "AGENTS.md", "Use tabs.\n");
    write_file(project / ".claude/skills/review/SKILL.md", skill_text("review"));
    write_file(home / ".claude/CLAUDE.md", "Be brief.\n");
  }

  // Gives the first item of that name, or JSON null if none matches. Names need not be unique
  // across scopes, so a test adding a second file of the same name should look items up by path
  // instead.
  json item_named(const json& inventory, const std::string& name) {
    for (const json& item : inventory["items"]) {
      if (item["name"] == name) return item;
    }
    return nullptr;
  }

  // Bundles lie beside the project and HOME, not inside them, so one can only enter the listing by
  // being imported. The folder and the skill in it share the name.
  fs::path bundle(const std::string& name) {
    fs::path folder = dir.path() / "bundles" / name;
    write_file(folder / "SKILL.md", skill_text(name));
    return folder;
  }

  TempDir dir;
  // Expected ids and paths are compared as strings, so links in the temporary path are resolved
  // first. canonical() needs an existing path, which is why dir is declared above.
  fs::path project = fs::canonical(dir.path()) / "project";
  fs::path home = fs::canonical(dir.path()) / "HOME";
  // Declared last, so it is destroyed first, while the directory it was given still has its owner.
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path()};
};

TEST_F(CatalogCommands, ListsTheProjectAndTheHomeWithEveryKeyInOrder) {
  const json inventory = harness.result_of("instruction_catalog");
  // The json type sorts its keys, so their written order can only be checked by parsing the raw
  // line again as ordered_json. This must come before another command replaces the last line.
  const ordered_json line = ordered_json::parse(harness.last_line());
  std::vector<std::string> keys;
  for (const auto& [key, value] : line["result"]["items"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "description", "path", "scope", "origin",
                                            "providers", "compatibility", "diagnostic", "readOnly", "duplicate"}));
  EXPECT_EQ(inventory["warnings"], json::array());

  const std::string agents = (project / "AGENTS.md").string();
  // Whole-object equality also fails on a missing or an extra key, whereas key order plays no part
  // here.
  EXPECT_EQ(item_named(inventory, "AGENTS.md"),
            json({{"id", agents}, {"kind", "rule"}, {"name", "AGENTS.md"}, {"description", kRuleDescription},
                  {"path", agents}, {"scope", "project"}, {"origin", "AGENTS.md"},
                  {"providers", {"codex", "opencode", "pi", "copilot"}}, {"compatibility", ""},
                  {"diagnostic", nullptr}, {"readOnly", nullptr}, {"duplicate", false}}));
  const json skill = item_named(inventory, "review");
  EXPECT_EQ(skill["description"], "Reviews a change");
  EXPECT_EQ(skill["origin"], ".claude/skills");
  const json user = item_named(inventory, "CLAUDE.md");
  EXPECT_EQ(user["scope"], "user");
  EXPECT_EQ(user["path"], (home / ".claude/CLAUDE.md").string());
}

TEST_F(CatalogCommands, SavesAgainstTheTextTheEditingBeganFrom) {
  const std::string id = (project / "AGENTS.md").string();
  const json document = harness.result_of("instruction_document", {{"id", id}});
  EXPECT_EQ(document["content"], "Use tabs.\n");
  EXPECT_EQ(document["resources"], json::array());
  EXPECT_EQ(document["resourcesTruncated"], false);

  const json saved = harness.call("save_instruction", {{"id", id}, {"content", "Use spaces.\n"}, {"expectedContent", "Use tabs.\n"}});
  // The answer's own id is put into the expected value, so the number is left open while the set
  // of three keys is still fixed.
  EXPECT_EQ(saved, json({{"id", saved["id"]}, {"ok", true}, {"result", nullptr}})) << saved.dump();
  EXPECT_EQ(read_file(project / "AGENTS.md"), "Use spaces.\n");

  // The disk now holds "Use spaces.", but this save still claims to start from "Use tabs.", so it
  // is refused, and the read below shows that "Mine." was not written.
  EXPECT_EQ(harness.error_of("save_instruction", {{"id", id}, {"content", "Mine.\n"}, {"expectedContent", "Use tabs.\n"}}),
            kStale);
  EXPECT_EQ(read_file(project / "AGENTS.md"), "Use spaces.\n");

  // The fixture never writes README.md, so the catalogue has no such id.
  EXPECT_EQ(harness.error_of("instruction_document", {{"id", (project / "README.md").string()}}),
            "Instruction not found in this project's catalog; refresh and select it again");
}

TEST_F(CatalogCommands, CreatesANewFileAndNeverReplacesOne) {
  // The name is empty because provider and scope alone decide a rule's file here: claude in the
  // project gives CLAUDE.md.
  const json rule = {{"kind", "rule"}, {"provider", "claude"}, {"scope", "project"}, {"name", ""}, {"content", "Hi.\n"}};
  EXPECT_EQ(harness.result_of("create_instruction", {{"request", rule}}), (project / "CLAUDE.md").string());
  EXPECT_EQ(read_file(project / "CLAUDE.md"), "Hi.\n");
  // The content differs from the first request, so an overwrite would show when the file is read
  // back.
  json again = rule;
  again["content"] = "Other.\n";
  EXPECT_EQ(harness.error_of("create_instruction", {{"request", again}}),
            "a file already exists at this path; choose another name");
  EXPECT_EQ(read_file(project / "CLAUDE.md"), "Hi.\n");

  const json skill = {{"kind", "skill"}, {"provider", "cursor"}, {"scope", "user"}, {"name", "lint"},
                      {"content", skill_text("lint")}};
  EXPECT_EQ(harness.result_of("create_instruction", {{"request", skill}}),
            (home / ".cursor/skills/lint/SKILL.md").string());
  // A string stands where an object is expected. Only the start of the message is compared,
  // leaving the parser's detail free to change.
  EXPECT_EQ(harness.error_of("create_instruction", {{"request", "a rule"}}).rfind("invalid args `request` for command `create_instruction`", 0),
            0u);
}

TEST_F(CatalogCommands, ReferencesOnlyUsableSkills) {
  const std::string id = (project / ".claude/skills/review/SKILL.md").string();
  EXPECT_EQ(harness.result_of("skill_reference", {{"id", id}}), json({{"id", id}, {"name", "review"}, {"path", id}}));
  EXPECT_EQ(harness.error_of("skill_reference", {{"id", (project / "AGENTS.md").string()}}),
            "Fix skill metadata before attaching it to a task");
}

TEST_F(CatalogCommands, ImportsTheReviewedBundleOnce) {
  fs::path folder = bundle("lint");
  // The execute bit set here must survive the import; the check below masks with 0100, so only the
  // owner's bit counts.
  write_file(folder / "run.sh", "#!/bin/sh\n", 0755);
  const json review = harness.result_of("review_skill_import", {{"directory", folder.string()}});
  EXPECT_EQ(review["name"], "lint");
  EXPECT_EQ(review["files"], json({"SKILL.md", "run.sh"}));
  EXPECT_EQ(review["fingerprint"].get<std::string>().size(), 64u);
  // The import is given the fingerprint its review returned. The same arguments are used twice, so
  // the second refusal comes from the skill folder that now exists.
  const json args = {{"directory", folder.string()}, {"provider", "claude"}, {"scope", "project"},
                     {"fingerprint", review["fingerprint"]}};
  EXPECT_EQ(harness.result_of("import_skill_bundle", args), (project / ".claude/skills/lint/SKILL.md").string());
  EXPECT_EQ(corvandel::testing::mode_of(project / ".claude/skills/lint/run.sh") & 0100, 0100u);
  EXPECT_EQ(harness.error_of("import_skill_bundle", args),
            "A skill already exists here or the destination cannot be created");
  // The new skill is in the next listing.
  EXPECT_NE(item_named(harness.result_of("instruction_catalog"), "lint"), nullptr);
}

TEST_F(CatalogCommands, RefusesBundlesThatCannotBeImported) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*spoil)(const fs::path&);
    const char* message;
  };
  // Both limits are passed by exactly one. For "big", SKILL.md is 69 bytes and big.bin 16777216 -
  // 69 + 1 = 16777148, together 16777217, one byte over 16 MiB. The size is taken from
  // skill_text("big"), so it must keep the name bundle() is given.
  const Case cases[] = {
      {"many",
       [](const fs::path& f) {
         // With the SKILL.md from bundle() these make 501 files, one over the limit.
         for (int i = 0; i < 500; ++i) write_file(f / ("f" + std::to_string(i)), "");
       },
       "Import is limited to 500 files and folders"},
      {"big", [](const fs::path& f) { write_file(f / "big.bin", std::string(16 * 1024 * 1024 - skill_text("big").size() + 1, 'x')); },
       "Import is limited to 16 MiB"},
      {"linked", [](const fs::path& f) { fs::create_symlink("/etc/hostname", f / "host"); },
       "Skill bundle contains a link; resolve it in a separate copy before importing"},
  };
  for (const Case& c : cases) {
    fs::path folder = bundle(c.name);
    c.spoil(folder);
    EXPECT_EQ(harness.error_of("review_skill_import", {{"directory", folder.string()}}), c.message) << c.name;
    // No review succeeded, so this fingerprint comes from none. The bundle's own message is still
    // expected, which means the import has to check the contents itself and report that first.
    EXPECT_EQ(harness.error_of("import_skill_bundle", {{"directory", folder.string()}, {"provider", "claude"},
                                                       {"scope", "project"}, {"fingerprint", std::string(64, '0')}}),
              c.message)
        << c.name;
  }
  // A refused import must not leave a partly copied skill folder behind.
  EXPECT_FALSE(fs::exists(project / ".claude/skills/many"));
}

TEST_F(CatalogCommands, ATaskKeepsItsSkillOnlyWhileTheSkillIsUsable) {
  const std::string id = (project / ".claude/skills/review/SKILL.md").string();
  const json reference = harness.result_of("skill_reference", {{"id", id}});
  const json config = {{"name", "Review"}, {"agent", "claude"}, {"instructions", "Review the branch."},
                       {"files", json::array()}, {"skills", json::array({reference})}};
  const json saved = harness.result_of("save_task", {{"config", config}});
  EXPECT_EQ(saved["config"]["skills"], json::array({reference}));

  // Without front matter the skill has no name or description, though the file still exists at the
  // referenced path.
  write_file(project / ".claude/skills/review/SKILL.md", "no front matter\n");
  // The config is unchanged and the revision is the one just returned, so the broken skill is the
  // only thing left to refuse. The message wraps the same reason skill_reference gives for an
  // unusable item.
  EXPECT_EQ(harness.error_of("save_task", {{"taskId", saved["taskId"]}, {"expectedRevision", saved["revisionId"]},
                                           {"config", config}}),
            "Skill review is unavailable: Fix skill metadata before attaching it to a task. Refresh Skills and replace "
            "or remove the attachment.");
}

}  // namespace
