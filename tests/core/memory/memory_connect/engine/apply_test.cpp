// Applying connect plans: backups and the manifest before any change, the
// steps in order with a fake runner, checks, the bridge settings, the
// receipt, and what a failure keeps.
#include "core/memory/memory_connect/engine/apply.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/memory/memory_connect/render/instruction.h"
#include "core/memory/memory_connect/render/render.h"
#include "tests/core/memory/memory_connect/engine/engine_fixture.h"

namespace corvandel::memory_connect::engine {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using test::FakeRunner;
using test::Homes;

// Loads the manifest from disk, so the tests check what was saved. A manifest that cannot be
// parsed fails the test without stopping it, and the empty one returned lets the later checks run.
Manifest manifest_of(const Homes& homes, const std::string& id) {
  auto manifest = read_manifest(read_file(backup_folder(homes.corvandel.path(), id) / "manifest.json"));
  EXPECT_TRUE(manifest);
  return manifest ? *manifest : Manifest{};
}

// After a failed apply this is the way to the details: the returned error holds just a message,
// and receipt_id takes from it the id this function needs.
Receipt receipt_file(const Homes& homes, const std::string& id) {
  auto receipt = read_receipt(read_file(receipt_path(homes.corvandel.path(), id)));
  EXPECT_TRUE(receipt);
  return receipt ? *receipt : Receipt{};
}

// The id that ends a failed connection's message.
std::string receipt_id(const Error& error) {
  const std::string& text = error.message();
  // Searches from the end, because the message can quote a command's output and that output could
  // hold the same words. The id is whatever follows the last marker.
  const auto at = text.rfind("\nReceipt: ");
  EXPECT_NE(at, std::string::npos) << text;
  // The marker is 10 characters long: the newline, the eight of "Receipt:" and a space.
  return at == std::string::npos ? "" : text.substr(at + 10);
}

// The umask can be read only by setting it, so it is set to 0 and put straight back. It belongs to
// the whole process, and a file created by another thread in between would get wider permissions.
unsigned default_folder_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this gives 0755, the mode a plain folder creation ends up with.
  return 0777 & ~mask;
}

TEST(ConnectApply, BacksUpWritesRunsAndRecords) {
  Homes homes;
  write_file(homes / ".codex/config.toml", "# mine\nmodel = \"o3\"\n", 0644);
  write_file(homes.corvandel.path() / "config.toml", "# corvandel\n", 0644);
  Plan plan = test::planned(homes, "honcho", {"hermes", "codex"}, {"hermes"});
  // Adds the bridge settings for Corvandel's config.toml to the plan. They are kept apart from
  // plan.steps, so a loop over the steps does not meet that file.
  ASSERT_TRUE(attach_bridge(homes.roots(), plan, test::tool("honcho"), std::nullopt));
  FakeRunner runner;

  auto receipt = apply(homes.roots(), plan, runner);
  ASSERT_TRUE(receipt) << receipt.error().full_message();

  ASSERT_EQ(runner.ran.size(), 1u);
  EXPECT_EQ(runner.ran[0].argv(), (std::vector<std::string>{"hermes", "memory", "setup"}));
  EXPECT_TRUE(receipt->ok);
  // One id names both the receipt and its backup folder, so either can be found from the other.
  EXPECT_EQ(receipt->id, receipt->backup);
  EXPECT_TRUE(validate_id(receipt->id));
  EXPECT_EQ(receipt->commands, (std::vector<std::vector<std::string>>{{"hermes", "memory", "setup"}}));
  const std::string h = homes.user.path().string();
  const std::string config = (homes.corvandel.path() / "config.toml").string();
  // Files are listed in the order they are written, with config.toml last because the settings
  // wait until the steps and checks have passed. The manifest further down is sorted by path
  // instead.
  EXPECT_EQ(receipt->files, (std::vector<std::string>{h + "/.hermes/AGENTS.md", h + "/.codex/config.toml",
                                                      h + "/.codex/AGENTS.md", config}));
  EXPECT_EQ(receipt->clients, plan.clients);
  EXPECT_EQ(receipt->health.size(), plan.health.size());
  for (const auto& item : receipt->health) EXPECT_TRUE(item.ok) << item.label;
  EXPECT_TRUE(receipt->uninstall.empty());
  // The saved receipt must match the returned one byte for byte, not just in its parsed fields.
  EXPECT_EQ(read_file(receipt_path(homes.corvandel.path(), receipt->id)), pretty(*receipt));

  for (const auto& step : plan.steps) {
    const auto* write = std::get_if<Write>(&step);
    if (!write) continue;
    // Nothing else touches the files during this run, so the result equals the text made at
    // planning time. That would not hold if an agent wrote to them meanwhile, as the next test
    // shows.
    EXPECT_EQ(read_file(write->path), write->contents);
    // The Codex config started as 0644, so an existing file is tightened to 0600 as well, not just
    // a new one.
    EXPECT_EQ(mode_of(write->path), 0600u) << write->path;
  }
  EXPECT_NE(read_file(config).find("[memory]"), std::string::npos);
  // The user's own first line stays at the top; the memory settings are added to the file rather
  // than replacing it.
  EXPECT_EQ(read_file(config).rfind("# corvandel\n", 0), 0u);
  EXPECT_EQ(mode_of(config), 0600u);

  // Copies of the files that existed, numbered in path order; the rest have
  // none, leaving gaps.
  const Manifest manifest = manifest_of(homes, receipt->id);
  const fs::path folder = backup_folder(homes.corvandel.path(), receipt->id);
  // The folder has ordinary permissions from the umask, so the privacy of the copies rests on the
  // 0600 mode of the files inside.
  EXPECT_EQ(mode_of(folder), default_folder_mode());
  EXPECT_EQ(mode_of(folder / "manifest.json"), 0600u);
  std::vector<fs::path> paths;
  // The position in the manifest is also the number in the copy's name: entry n uses
  // backup_name(n), whether or not earlier entries have a copy.
  for (std::size_t n = 0; n < manifest.files.size(); ++n) {
    const BackupEntry& entry = manifest.files[n];
    paths.push_back(entry.path);
    ASSERT_TRUE(entry.post_install) << entry.path;
    const auto now = render::read_optional_text(entry.path);
    ASSERT_TRUE(now);
    // post_install describes the file as the connect left it, so it has to match what is on disk
    // now. The outer value says whether the read worked and the inner one whether the file exists;
    // an absent file is recorded as missing, not as empty content.
    EXPECT_EQ(*entry.post_install, *now ? FileState::of_content(**now) : FileState::missing()) << entry.path;
    if (entry.path == config || entry.path == h + "/.codex/config.toml") {
      EXPECT_TRUE(entry.existed);
      EXPECT_EQ(entry.backup, backup_name(n));
      // The copy holds the text from before the connect, although the file itself has changed by
      // now.
      EXPECT_EQ(read_file(folder / *entry.backup), entry.path == config ? "# corvandel\n" : "# mine\nmodel = \"o3\"\n");
      EXPECT_EQ(mode_of(folder / *entry.backup), 0600u);
    } else {
      EXPECT_FALSE(entry.existed) << entry.path;
      EXPECT_FALSE(entry.backup);
      EXPECT_FALSE(fs::exists(folder / backup_name(n)));
    }
  }
  // Sorted order keeps the numbering the same for a given set of paths, whatever the order of the
  // steps.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // Each path the plan asked to back up must be in the manifest. The reverse is not checked, so
  // the manifest may list more.
  for (const auto& backup : plan.backups) EXPECT_NE(std::find(paths.begin(), paths.end(), backup), paths.end());
}

// Codex writes its files while hermes's installer runs: the later steps
// make their change to what Codex wrote, not to the files the plan read.
TEST(ConnectApply, AnAgentsWritesDuringTheRunAreKept) {
  Homes homes;
  write_file(homes / ".codex/config.toml", "model = \"o3\"\n", 0644);
  Plan plan = test::planned(homes, "honcho", {"hermes", "codex"}, {"hermes"});
  FakeRunner runner;
  // The hook fires while the fake command is running, which is after planning and before the Codex
  // steps. It changes a config that the plan had read and creates an AGENTS.md that did not exist
  // then.
  runner.during = [&homes](const CommandSpec&) {
    write_file(homes / ".codex/config.toml", "model = \"o4\"\n");
    write_file(homes / ".codex/AGENTS.md", "# Codex's own notes\n");
  };

  auto receipt = apply(homes.roots(), plan, runner);
  ASSERT_TRUE(receipt) << receipt.error().full_message();
  const std::string config = read_file(homes / ".codex/config.toml");
  // A search for position 0 tests how the text starts. Writing the planned text would have brought
  // back "o3", so finding "o4" together with the new server table shows that the change was made
  // again on the current text.
  EXPECT_EQ(config.rfind("model = \"o4\"\n", 0), 0u) << config;
  EXPECT_NE(config.find("[mcp_servers."), std::string::npos) << config;
  const std::string agents = read_file(homes / ".codex/AGENTS.md");
  // The agent's notes stay in front and the instruction block is added, even though this file was
  // absent at planning time.
  EXPECT_EQ(agents.rfind("# Codex's own notes\n", 0), 0u) << agents;
  EXPECT_NE(agents.find(render::kInstructionStart), std::string::npos) << agents;
}

TEST(ConnectApply, EmptyPlanStillLeavesBackupSetAndReceipt) {
  Homes homes;
  // There are no steps, checks, backups or bridge settings here, just the tool name.
  Plan plan;
  plan.tool = "mem0";
  FakeRunner runner;
  auto receipt = apply(homes.roots(), plan, runner);
  ASSERT_TRUE(receipt) << receipt.error().full_message();
  EXPECT_TRUE(receipt->ok);
  EXPECT_TRUE(receipt->commands.empty() && receipt->files.empty() && receipt->health.empty());
  // The folder for copies is made even when nothing is copied, so code that reads a backup set can
  // count on it being there.
  EXPECT_TRUE(fs::is_directory(backup_folder(homes.corvandel.path(), receipt->id) / "files"));
  EXPECT_EQ(manifest_of(homes, receipt->id), (Manifest{receipt->id, {}}));
  // Reading the saved receipt back must give an equal value, so a field lost in writing or parsing
  // would show up here.
  EXPECT_EQ(receipt_file(homes, receipt->id), *receipt);
}

TEST(ConnectApply, FailedCommandKeepsEarlierStepsAndEndsWithTheReceiptId) {
  Homes homes;
  Plan plan = test::planned(homes, "honcho", {"codex"}, {});
  ASSERT_TRUE(attach_bridge(homes.roots(), plan, test::tool("honcho"), std::nullopt));
  // Taken before more steps are added. std::get throws if the first step is not a write, so this
  // also fixes what the plan starts with.
  const fs::path written = std::get<Write>(plan.steps.at(0)).path;
  // The run goes after the planned writes so that there is finished work to keep when it fails.
  // Its secret is passed as an environment value, apart from the arguments.
  plan.push_run(CommandSpec{"npx", {"x@1.0.0"}, {}, {{"X_KEY", secrets::Secret("sk-very-secret-1")}}}, "x");
  plan.push_run(CommandSpec{"later", {}, {}, {}}, "later");
  FakeRunner runner;
  // The second text is stderr. It holds nothing but white space and so counts as empty, and the
  // message falls back to stdout, where the secret has to be masked.
  runner.replies.emplace("npx", RunOutput{"installed half; key sk-very-secret-1 refused", " \n\t", 2});

  auto result = apply(homes.roots(), plan, runner);
  ASSERT_FALSE(result);
  const std::string id = receipt_id(result.error());
  EXPECT_EQ(result.error().message(), "npx exited 2: installed half; key [redacted] refused\nReceipt: " + id);
  EXPECT_EQ(runner.ran.size(), 1u);  // nothing after the failure
  const Receipt receipt = receipt_file(homes, id);
  EXPECT_FALSE(receipt.ok);
  EXPECT_EQ(receipt.error, "npx exited 2: installed half; key [redacted] refused");
  EXPECT_TRUE(receipt.health.empty());
  // Both commands are listed although one ran: the receipt records what was planned, and ok and
  // error tell how it went.
  EXPECT_EQ(receipt.commands.size(), 2u);
  EXPECT_EQ(receipt.files.size(), 2u);  // planned writes, no config.toml
  EXPECT_TRUE(fs::exists(written));     // kept, not rolled back
  EXPECT_FALSE(fs::exists(homes.corvandel.path() / "config.toml"));
  // The secret reached the command only as its environment.
  EXPECT_EQ(runner.ran[0].secrets.at("X_KEY").value(), "sk-very-secret-1");
  for (const auto& argv : receipt.commands) {
    for (const auto& arg : argv) EXPECT_EQ(arg.find("sk-very-secret-1"), std::string::npos);
  }
  // Searches each file under both homes, which takes in the receipt, the manifest, the copies and
  // the agent files, so a leak is caught wherever it is written.
  for (const fs::path& root : {homes.user.path(), homes.corvandel.path()}) {
    for (const auto& file : fs::recursive_directory_iterator(root)) {
      if (!file.is_regular_file()) continue;
      EXPECT_EQ(read_file(file.path()).find("sk-very-secret-1"), std::string::npos) << file.path();
    }
  }
  for (const auto& entry : manifest_of(homes, id).files) {
    if (entry.path == (homes.corvandel.path() / "config.toml").string()) {
      // config.toml was not reached, so it has no state after the install. The other entries have
      // one despite the failure, because the steps that did finish stay in place.
      EXPECT_FALSE(entry.post_install);
    } else {
      EXPECT_TRUE(entry.post_install) << entry.path;
    }
  }
}

TEST(ConnectApply, StepFailuresTable) {
  struct Case {
    const char* name;
    std::function<void(const Homes&, Plan&, FakeRunner&)> arrange;
    std::string message;  // before "\nReceipt: "; "{h}" is the user's home
    std::size_t commands_run;
  };
  // Longer than the 400 characters an error message may have, even before the "exited" prefix is
  // added.
  const std::string long_out(500, 'x');
  const std::vector<Case> cases = {
      {"global npm refused before the runner",
       [](const Homes&, Plan& plan, FakeRunner&) { plan.push_run(CommandSpec{"/usr/bin/npm", {"i", "-g", "x"}, {}, {}}, "npm"); },
       "refusing to run npm with a global install flag", 0},
      {"program that cannot start",
       [](const Homes&, Plan& plan, FakeRunner& runner) {
         // This failure comes from starting the program, not from its output, and the secret has
         // to be masked on that path too. The attempt still counts as one command run.
         plan.push_run(CommandSpec{"gone", {}, {}, {{"K", secrets::Secret("sk-start-secret")}}}, "gone");
         runner.replies.emplace("gone", fail("could not run gone with sk-start-secret"));
       },
       "could not run gone with [redacted]", 1},
      {"stderr preferred over stdout",
       [](const Homes&, Plan& plan, FakeRunner& runner) {
         // Both streams have text and stderr wins. Its two leading spaces stay, which makes three
         // after the colon with the one from the wording, while the newline at the end of the
         // message is trimmed.
         plan.push_run(CommandSpec{"p", {}, {}, {}}, "p");
         runner.replies.emplace("p", RunOutput{"out", "  err text\n", 3});
       },
       "p exited 3:   err text", 1},  // the whole stream, only the message's ends trimmed
      {"long output cut to 400 characters",
       [long_out](const Homes&, Plan& plan, FakeRunner& runner) {
         // The limit covers the prefix as well: "p exited 1: " takes 12 characters, so 388 of the
         // 500 remain, followed by the ellipsis.
         plan.push_run(CommandSpec{"p", {}, {}, {}}, "p");
         runner.replies.emplace("p", RunOutput{long_out, "", 1});
       },
       ("p exited 1: " + long_out).substr(0, 400) + "…", 1},
      {"exactly 400 characters kept whole",
       [](const Homes&, Plan& plan, FakeRunner& runner) {
         // 12 characters of prefix and 388 of output make exactly 400, so nothing is cut and no
         // ellipsis is added.
         plan.push_run(CommandSpec{"p", {}, {}, {}}, "p");
         runner.replies.emplace("p", RunOutput{std::string(388, 'y'), "", 1});
       },
       "p exited 1: " + std::string(388, 'y'), 1},
      {"write through a link made by an earlier command, later steps not run",
       [](const Homes& homes, Plan& plan, FakeRunner& runner) {
         write_file(homes / "real.md", "real");
         plan.push_run(CommandSpec{"linker", {}, {}, {}}, "linker");
         // The link appears while the command runs, after the backups have been made, so a check
         // done just at the start would miss it. The write step itself has to look again.
         runner.during = [&homes](const CommandSpec&) {
           fs::create_directories(homes / ".claude");
           fs::create_symlink(homes / "real.md", homes / ".claude/CLAUDE.md");
         };
         plan.steps.push_back(Write{homes / ".claude/CLAUDE.md", "new", "claude"});
         plan.push_run(CommandSpec{"after", {}, {}, {}}, "after");
       },
       "refusing to write through symlink {h}/.claude/CLAUDE.md", 1},
      {"failed checks named in order, settings untouched",
       [](const Homes& homes, Plan& plan, FakeRunner&) {
         plan.steps.push_back(Write{homes / ".claude/CLAUDE.md", "text", "claude"});
         // The checks mix failures with one that passes. All of them are evaluated, and the
         // message names the failed ones in plan order, leaving out "passes". StepSucceeded fails
         // here in a plan that has a single step.
         plan.health.push_back(FileExists{homes / "nowhere", "first"});
         plan.health.push_back(FileContains{homes / ".claude/CLAUDE.md", "text", "passes"});
         plan.health.push_back(FileContains{homes / ".claude/CLAUDE.md", "absent", "second"});
         plan.health.push_back(StepSucceeded{"third", 7});
       },
       "health check failed: first, second, third", 0},
      {"config.toml edited by someone else during the run",
       [](const Homes& homes, Plan& plan, FakeRunner& runner) {
         plan.push_run(CommandSpec{"p", {}, {}, {}}, "p");
         // The file changes between planning and the settings write. The apply must stop and leave
         // the other text alone instead of merging into it or replacing it.
         runner.during = [&homes](const CommandSpec&) { write_file(homes.corvandel.path() / "config.toml", "# theirs\n"); };
       },
       "memory bridge config changed during installation", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Homes homes;
    Plan plan = test::planned(homes, "claude-mem", {"claude"}, {"npx"});
    ASSERT_TRUE(attach_bridge(homes.roots(), plan, test::tool("claude-mem"), std::nullopt));
    // Clearing the steps and checks leaves each case with just what it adds. The bridge settings
    // stay in the plan, and the case with the edited config.toml depends on that.
    plan.steps.clear();
    plan.health.clear();
    FakeRunner runner;
    c.arrange(homes, plan, runner);

    auto result = apply(homes.roots(), plan, runner);
    ASSERT_FALSE(result);
    std::string expected = c.message;
    // The home is a new temporary folder for each case, so its path can be put into the expected
    // text only here.
    if (auto at = expected.find("{h}"); at != std::string::npos) expected.replace(at, 3, homes.user.path().string());
    const std::string id = receipt_id(result.error());
    EXPECT_EQ(result.error().message(), expected + "\nReceipt: " + id);
    // Counts calls to the runner. It is 0 when the command is refused beforehand and 1 when the
    // program was tried but could not start.
    EXPECT_EQ(runner.ran.size(), c.commands_run);
    const Receipt receipt = receipt_file(homes, id);
    // The receipt stores the message without the trailing id line, which is added just to the
    // returned error.
    EXPECT_EQ(receipt.error, expected);
    EXPECT_FALSE(receipt.ok);
    const fs::path config = homes.corvandel.path() / "config.toml";
    // The settings are written only after everything else succeeded.
    EXPECT_TRUE(!fs::exists(config) || read_file(config) == "# theirs\n");
    for (const auto& entry : manifest_of(homes, id).files) {
      if (entry.path == config.string()) {
        EXPECT_FALSE(entry.post_install);
      }
    }
  }
}

TEST(ConnectApply, FailedHealthListsEveryCheck) {
  Homes homes;
  Plan plan;
  plan.tool = "t";
  // The second path exists but is a folder, so it does not count as a file. The empty file added
  // below does count: FileExists looks at the kind of entry and not at its size.
  plan.health = {FileExists{homes / "nowhere", "a"}, FileExists{homes.corvandel.path(), "b"}};
  write_file(homes / "there", "");
  plan.health.push_back(FileExists{homes / "there", "c"});
  FakeRunner runner;
  auto result = apply(homes.roots(), plan, runner);
  ASSERT_FALSE(result);
  // The first failure does not end the checks, and passing ones are recorded too, so the receipt
  // shows the full result in plan order.
  EXPECT_EQ(receipt_file(homes, receipt_id(result.error())).health,
            (std::vector<HealthItem>{{"a", false}, {"b", false}, {"c", true}}));
}

TEST(ConnectApply, TargetsOutsideTheHomesAreRefusedBeforeAnyChange) {
  Homes homes;
  corvandel::testing::TempDir elsewhere;
  Plan plan;
  plan.tool = "t";
  // The valid write comes first on purpose. If targets were checked one at a time while writing,
  // inside.md would exist by the time the second one was refused.
  plan.steps.push_back(Write{homes / "inside.md", "x", "inside"});
  plan.steps.push_back(Write{elsewhere.path() / "outside.md", "x", "outside"});
  FakeRunner runner;
  auto result = apply(homes.roots(), plan, runner);
  ASSERT_FALSE(result);
  // This message has no receipt line, because the refusal comes before a receipt or backup folder
  // is made. receipt_id would fail the test on such an error.
  EXPECT_EQ(result.error().message(),
            "refusing to back up " + (elsewhere.path() / "outside.md").string() + " outside the home directory");
  EXPECT_FALSE(fs::exists(homes / "inside.md"));
  EXPECT_FALSE(fs::exists(homes.corvandel.path() / "memory-receipts"));
}

TEST(ConnectStorage, CheckedPathTable) {
  Homes homes;
  const fs::path base = homes.corvandel.path();
  // Sets up a real file several folders deep, a link to its top folder, and a plain file to be
  // used wrongly as a base.
  write_file(base / "memory-backups/id/manifest.json", "{}");
  fs::create_symlink(base / "memory-backups", base / "linked");
  write_file(homes / "file", "");
  const std::string wrong_type = "memory storage path is a symlink or has the wrong file type";
  struct Case {
    fs::path base;
    fs::path relative;
    std::string error;  // "" when accepted
  };
  // Parts that do not exist yet are accepted, and so is a missing base, since the caller may be
  // about to create them. Absolute paths and dot parts are refused by their text alone, even
  // "memory-backups/../x", which would stay inside the base. Parts that exist must be real
  // folders, ending in a regular file. A bad base has its own message, which tells it apart from a
  // bad part below it.
  const std::vector<Case> cases = {
      {base, "memory-backups/id/manifest.json", ""},
      {base, "memory-backups/new/files/0", ""},
      {base, "", ""},
      {base / "not-yet", "a/b", ""},
      {base, "../x", "invalid memory storage path"},
      {base, "/etc/passwd", "invalid memory storage path"},
      {base, "memory-backups/../x", "invalid memory storage path"},
      {base, "./x", "invalid memory storage path"},
      {base, "linked/id/manifest.json", wrong_type},
      {base, "memory-backups/id", wrong_type},
      {base, "memory-backups/id/manifest.json/x", wrong_type},
      {base / "linked", "id/manifest.json", "invalid memory storage directory"},
      {homes / "file", "x", "invalid memory storage directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.string() + " + " + c.relative.string());
    auto path = checked_path(c.base, c.relative);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().full_message();
      // An empty relative path gives the base unchanged. Joining it with "/" would add a trailing
      // separator, and the two paths would then compare as different.
      EXPECT_EQ(*path, c.relative.empty() ? c.base : c.base / c.relative);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvandel::memory_connect::engine
