// The memory commands through the command harness, a whole process with a
// private HOME, Corvandel home and project: the status report of a home
// with one installed tool, and the bridge settings read and saved in the
// home config.toml (created, merged, refused, linked); a connection made
// and undone, and the one-click install with fake installers and a private
// secret store.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/command_harness.h"
#include "tests/support/private_keyring.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

// Its harness starts with a fixed environment. A test that needs other variables has to build a
// harness of its own.
class MemoryCommands : public ::testing::Test {
 protected:
  TempDir dir;
  // nullopt leaves a variable unset. These override config.toml, so values from the developer's
  // shell would otherwise decide what the bridge tests read back.
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path(),
                                             {.env = {{"CORVANDEL_MEMORY_BACKEND", std::nullopt},
                                                      {"CORVANDEL_MEMORY_NATIVE_CAPTURE", std::nullopt},
                                                      {"CORVANDEL_MEMORY_NOTE_MODEL", std::nullopt}}}};
  fs::path home = dir.path() / "HOME";
  fs::path project = dir.path() / "project";
  // This is Corvandel's home, a different folder from the upper-case HOME above, where the tools
  // keep their files.
  fs::path config = dir.path() / "home" / "config.toml";

  // Uses call instead of result_of, so the caller gets the whole answer with ok, result and error
  // and can look at refusals too.
  json bridge_set(const std::string& backend, const std::string& capture, const std::string& model) {
    return harness.call("memory_bridge_set", {{"backend", backend}, {"nativeCapture", capture}, {"noteModel", model}});
  }
};

TEST_F(MemoryCommands, StatusReportsTheInstalledToolWithItsEvidenceAndTheBridgeLine) {
  // An empty folder of this name is enough for the tool to count as installed.
  fs::create_directories(home / ".claude-mem");
  write_file(project / "AGENTS.md", "");

  const json report = harness.result_of("memory_status", {{"check", true}});
  // Parsed json objects sort their keys, so the order in which the report was sent has to be
  // checked apart from its values.
  EXPECT_EQ(harness.last_result_keys(), (std::vector<std::string>{"format", "readOnly", "checked", "candidates",
                                                                  "ruleFiles", "notes", "decision", "bridge"}))
      << harness.last_line();
  EXPECT_EQ(report["checked"], true);
  EXPECT_EQ(report["ruleFiles"], json::parse(R"([{"path":"./AGENTS.md","scope":"project"}])"));
  EXPECT_EQ(report["bridge"], "Memory bridge is off.");
  ASSERT_EQ(report["candidates"].size(), 1u) << report.dump();
  const json& tool = report["candidates"][0];
  EXPECT_EQ(tool["id"], "claude-mem");
  EXPECT_EQ(tool["known"], true);
  EXPECT_EQ(tool["checkNote"], nullptr);
  // Paths under HOME are shortened to ~, just as rule files are given relative to the project with
  // ./.
  EXPECT_EQ(tool["evidence"],
            json::parse(R"([{"cli":"machine","scope":"user","path":"~/.claude-mem","kind":"state-dir",)"
                        R"("detail":"claude-mem"}])"))
      << tool["evidence"].dump();
  EXPECT_EQ(report["decision"]["kind"], "single");
  // The name is taken from the candidate's own row, so the test ties the headline to the report
  // without fixing the tool's display name.
  EXPECT_EQ(report["decision"]["headline"], "One memory tool is installed: " + tool["name"].get<std::string>() + ".")
      << report["decision"].dump();

  // Without check, and for another folder given as cwd.
  const fs::path other = dir.path() / "other";
  write_file(other / "CLAUDE.md", "");
  // cwd takes the project's place: the list has this folder's CLAUDE.md and no longer the
  // project's AGENTS.md.
  const json elsewhere = harness.result_of("memory_status", {{"cwd", other.string()}});
  EXPECT_EQ(elsewhere["checked"], false);
  EXPECT_EQ(elsewhere["ruleFiles"], json::parse(R"([{"path":"./CLAUDE.md","scope":"project"}])"));
}

TEST_F(MemoryCommands, BridgeSettingsAreSavedIntoAMissingConfigAndReadBack) {
  // With no config file the settings read as three empty strings, neither null nor an error.
  EXPECT_EQ(harness.result_of("memory_bridge_get"),
            (json{{"backend", ""}, {"nativeCapture", ""}, {"noteModel", ""}}));
  EXPECT_EQ(harness.last_result_keys(), (std::vector<std::string>{"backend", "nativeCapture", "noteModel"}));

  const json saved = bridge_set("files", "claude,codex", "");
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["result"], nullptr);
  // An empty setting is written as an empty string, not left out, and the camel-case argument
  // names become snake-case keys.
  EXPECT_EQ(read_file(config), "[memory]\nbackend = \"files\"\nnative_capture = \"claude,codex\"\nnote_model = \"\"\n");
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(harness.result_of("memory_bridge_get"),
            (json{{"backend", "files"}, {"nativeCapture", "claude,codex"}, {"noteModel", ""}}));
}

TEST_F(MemoryCommands, BridgeSettingsMergeIntoTheConfigKeepingTheRestOfIt) {
  write_file(config, "# my settings\n[memory]\nbackend = \"off\" # was off\n");
  ASSERT_EQ(bridge_set("claude-mem", "claude", "claude/haiku")["ok"], true);
  // The old backend value is replaced where it stands, so its trailing comment and the one on top
  // survive. The two keys that were missing follow at the end of the table.
  EXPECT_EQ(read_file(config),
            "# my settings\n[memory]\nbackend = \"claude-mem\" # was off\nnative_capture = \"claude\"\n"
            "note_model = \"claude/haiku\"\n");
}

TEST_F(MemoryCommands, ABrokenConfigOrAnInvalidValueIsRefusedAndTheFileLeftAlone) {
  struct Case {
    std::string text;
    std::string capture;
  };
  // Each case has one fault: the first breaks the file and has a valid capture, the second has a
  // valid file and a capital letter in the CLI id. A refusal can therefore be put down to that
  // fault.
  const std::vector<Case> cases = {
      {"[memory\nbackend = \"files\"\n", "claude"},  // not TOML
      {"[memory]\nbackend = \"files\"\n", "Claude"},  // not a CLI id
  };
  for (const Case& refused : cases) {
    write_file(config, refused.text);
    const json answer = bridge_set("files", refused.capture, "");
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
    // The general message would hide the cause, so the refusal has to say something more specific.
    EXPECT_NE(answer["error"], "Could not save the memory bridge.");
    EXPECT_EQ(read_file(config), refused.text);
  }
}

TEST_F(MemoryCommands, ALinkedConfigIsReadThroughAndReplacedByAPrivateFile) {
  const fs::path target = dir.path() / "dotfiles" / "corvandel.toml";
  write_file(target, "[memory]\nbackend = \"off\"\n");
  // create_symlink does not make missing parent folders.
  fs::create_directories(config.parent_path());
  fs::create_symlink(target, config);

  ASSERT_EQ(bridge_set("files", "", "")["ok"], true);
  // Saving swaps the link for a regular file instead of writing through it.
  EXPECT_FALSE(fs::is_symlink(config));
  EXPECT_EQ(read_file(config), "[memory]\nbackend = \"files\"\nnative_capture = \"\"\nnote_model = \"\"\n");
  EXPECT_EQ(mode_of(config), 0600u);
  // The file that was linked to keeps its old value, so a shared dotfile is not changed by the
  // save.
  EXPECT_EQ(read_file(target), "[memory]\nbackend = \"off\"\n");
}

}  // namespace

namespace {

// Stands outside the fixture, whose harness leaves the backend variable unset. Each setting shows
// another case: backend is in both places and the environment wins, noteModel is in the file
// alone, and nativeCapture is in neither and reads as empty.
TEST(MemoryBridgeGet, AnswersTheEffectiveSettingsWithTheEnvironmentOverridingTheFile) {
  TempDir dir;
  write_file(dir.path() / "home" / "config.toml", "[memory]\nbackend = \"off\"\nnote_model = \"claude/haiku\"\n");
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path(),
                                             {.env = {{"CORVANDEL_MEMORY_BACKEND", "files"},
                                                      {"CORVANDEL_MEMORY_NATIVE_CAPTURE", std::nullopt},
                                                      {"CORVANDEL_MEMORY_NOTE_MODEL", std::nullopt}}}};
  EXPECT_EQ(harness.result_of("memory_bridge_get"),
            (json{{"backend", "files"}, {"nativeCapture", ""}, {"noteModel", "claude/haiku"}}));
}

}  // namespace

namespace {

// The connect verbs behind the window's commands: what they refuse before
// anything is read, and a preview that writes nothing.
TEST_F(MemoryCommands, ConnectCommandsRefuseBadArgumentsAndAPreviewWritesNothing) {
  // The folder must exist for the emptiness check at the end, since fs::is_empty throws on a
  // missing path.
  fs::create_directories(home);
  const json clis = json::array({"claude"});
  EXPECT_EQ(harness.error_of("memory_preview", {{"tool", "honcho"}, {"clis", json::array()}}),
            "Name at least one CLI with --cli");
  EXPECT_EQ(harness.error_of("memory_connect", {{"tool", "nothing"}, {"clis", clis}}), "unknown memory tool nothing");
  // The message names ollama without the blanks around it, so the provider is trimmed before it is
  // looked up.
  EXPECT_EQ(harness.error_of("memory_install", {{"tool", "claude-mem"}, {"clis", clis}, {"provider", " ollama "}}),
            "unknown note-taking model ollama");
  // Tool and provider are each known; it is the pairing with one-click install that is refused.
  EXPECT_EQ(harness.error_of("memory_install", {{"tool", "honcho"}, {"clis", clis}, {"provider", "claude"}}),
            "One-click install is for claude-mem. Use `corvandel memory connect --tool honcho` for other tools");
  EXPECT_EQ(harness.error_of("memory_uninstall", {{"receipt", "NOT-A-RECEIPT"}}),
            "invalid memory receipt or backup ID");

  const json preview = harness.result_of("memory_preview", {{"tool", "honcho"}, {"clis", clis}});
  EXPECT_EQ(preview["tool"], "honcho") << preview.dump();
  EXPECT_TRUE(preview["preview"].is_string()) << preview.dump();
  // Checked after the refusals as well as the preview, so it covers every call above.
  EXPECT_TRUE(fs::is_empty(home)) << "a preview writes nothing";
  EXPECT_FALSE(fs::exists(config));
}

// Fake node, claude and npx first on PATH: versions that pass, and an npx
// that logs its argv and environment outside the home and creates the hook
// launcher as claude-mem's installer would.
class MemoryConnectCommands : public ::testing::Test {
 protected:
  // The paths are declared further down but are ready here, because all members are initialised
  // before the constructor's body runs.
  MemoryConnectCommands() {
    corvandel::testing::write_script(bin / "node", "echo v22.3.0\n");
    corvandel::testing::write_script(bin / "claude", "echo '2.1.139 (Claude Code)'\n");
    // Both logs are appended to, so they add up over several npx calls. env and mkdir are called
    // by absolute path and do not depend on the PATH the installer passes on.
    corvandel::testing::write_script(bin / "npx", "printf '%s\\n' \"$*\" >> '" + (log / "argv").string() + "'\n"
                                                  "/usr/bin/env >> '" + (log / "env").string() + "'\n"
                                                  "/bin/mkdir -p \"$HOME/.local/bin\" && : > \"$HOME/.local/bin/claude-mem\"\n");
    // The scripts' redirections create files but not folders, so the log folder has to exist
    // before npx first runs.
    fs::create_directories(log);
    fs::create_directories(home);
  }

  // Returns options instead of the fixture holding a harness, because these tests need different
  // variables and one of them starts two harnesses.
  corvandel::testing::HarnessOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    // Replaces the developer's PATH altogether: the fakes win over system programs of the same
    // name, and tools installed elsewhere are not found.
    env.emplace_back("PATH", bin.string() + ":/usr/bin:/bin");
    env.emplace_back("CORVANDEL_MEMORY_BACKEND", std::nullopt);
    env.emplace_back("CI", std::nullopt);
    return {.env = std::move(env)};
  }

  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path log = dir.path() / "log";
  fs::path home = dir.path() / "HOME";
  fs::path corvandel_home = dir.path() / "home";
};

// Claude Code's settings keep everything but the new server entry; Pi's
// file is made; undo from the receipt puts back what was there before.
TEST_F(MemoryConnectCommands, AConnectionIsBackedUpReportedByStatusAndUndoneFromItsReceipt) {
  // The four-space indent is part of the test: writing the file anew in another layout would show
  // in the comparisons below.
  const std::string claude_settings = "{\n    \"theme\": \"dark\",\n    \"numStartups\": 3\n}\n";
  write_file(home / ".claude.json", claude_settings);
  corvandel::testing::CommandHarness harness(CORVANDEL_HARNESS_BINARY, dir.path(), options());

  const json receipt = harness.result_of("memory_connect", {{"tool", "honcho"}, {"clis", {"claude", "pi"}}});
  ASSERT_EQ(receipt["ok"], true) << receipt.dump();
  const std::string id = receipt["id"];
  // One id names both the receipt file and the backup folder.
  EXPECT_EQ(receipt["backup"], id);
  EXPECT_TRUE(fs::exists(corvandel_home / "memory-receipts" / (id + ".json")));
  EXPECT_EQ(mode_of(corvandel_home / "memory-backups" / id / "manifest.json") & 0777, 0600u);
  const std::string connected = read_file(home / ".claude.json");
  // The original text is kept up to its last member, which gains the comma that the new entry
  // after it needs.
  EXPECT_TRUE(connected.starts_with("{\n    \"theme\": \"dark\",\n    \"numStartups\": 3,")) << connected;
  EXPECT_NE(connected.find("\"honcho\""), std::string::npos) << connected;
  ASSERT_TRUE(fs::exists(home / ".pi/agent/mcp.json"));

  const json status = harness.result_of("memory_status", {{"cwd", dir.path().string()}});
  std::vector<std::string> clis;
  // Other tools may be listed as well, so the CLIs are gathered from honcho's evidence alone.
  for (const json& candidate : status["candidates"]) {
    if (candidate["id"] != "honcho") continue;
    for (const json& evidence : candidate["evidence"]) clis.push_back(evidence["cli"]);
  }
  EXPECT_NE(std::find(clis.begin(), clis.end(), "pi"), clis.end()) << status.dump();

  // The answer lists the files that could not be put back, so an empty list means a full undo.
  EXPECT_EQ(harness.result_of("memory_uninstall", {{"receipt", id}}), json::array());
  EXPECT_EQ(read_file(home / ".claude.json"), claude_settings);
  // Pi had no such file before the connection, so undoing removes it instead of leaving an empty
  // one.
  EXPECT_FALSE(fs::exists(home / ".pi/agent/mcp.json"));
  // Once undone, nothing is in its post-install state any more.
  const json again = harness.result_of("memory_uninstall", {{"receipt", id}});
  // The second undo reports every file of the receipt and changes none, so repeating it does no
  // harm to the restored settings.
  EXPECT_EQ(again.size(), receipt["files"].size()) << again.dump();
  EXPECT_EQ(read_file(home / ".claude.json"), claude_settings);
}

// The model key reaches the installers only through their environment and
// rests in the secret store: a second install finds it there.
TEST_F(MemoryConnectCommands, TheInstallKeepsTheKeyInTheSecretStoreAndOutOfEveryFileAndArgv) {
  // Lives outside the two scopes below: it has to outlast both harnesses, because the second reads
  // the key that the first one stored.
  corvandel::testing::PrivateKeyring keyring(dir.path() / "keyring");
  ASSERT_TRUE(keyring.running()) << keyring.failure();
  const std::string secret = "AIzaFakeKey-0123456789";
  const json args = {{"tool", "claude-mem"}, {"clis", {"claude"}}, {"provider", "gemini"}};
  {
    // The first run gets the key from its environment. The scope ends this harness before the next
    // one starts, so the second run cannot take the key from its memory.
    corvandel::testing::CommandHarness harness(
        CORVANDEL_HARNESS_BINARY, dir.path(),
        options({{"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}, {"GEMINI_API_KEY", secret}}));
    const json receipt = harness.result_of("memory_install", args);
    ASSERT_EQ(receipt["ok"], true) << receipt.dump();
    EXPECT_NE(receipt["notes"].dump().find("The GEMINI_API_KEY key is in the secret store and was not written to settings."),
              std::string::npos)
        << receipt.dump();
    EXPECT_EQ(harness.exit(), 0);
  }
  // The leading newline matters: without it the search would also match the end of
  // CLAUDE_MEM_GEMINI_API_KEY.
  EXPECT_NE(read_file(log / "env").find("\nGEMINI_API_KEY=" + secret + "\n"), std::string::npos);
  // npx appends to this log, so without the removal the first run's key would satisfy the check on
  // the second. The argv log stays and covers both runs.
  fs::remove(log / "env");
  {
    // The variable is unset here, which leaves the secret store as the source of the key.
    corvandel::testing::CommandHarness harness(
        CORVANDEL_HARNESS_BINARY, dir.path(),
        options({{"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}, {"GEMINI_API_KEY", std::nullopt}}));
    const json receipt = harness.result_of("memory_install", args);
    ASSERT_EQ(receipt["ok"], true) << receipt.dump();
    EXPECT_EQ(harness.exit(), 0);
  }
  EXPECT_NE(read_file(log / "env").find("\nCLAUDE_MEM_GEMINI_API_KEY=" + secret + "\n"), std::string::npos);
  EXPECT_EQ(read_file(log / "argv").find(secret), std::string::npos);
  // The two folders left out are where the key is expected: the fake npx's environment log and the
  // keyring's own storage.
  EXPECT_EQ(corvandel::testing::files_holding(dir.path(), secret, {log, dir.path() / "keyring"}),
            std::vector<fs::path>{});
}

// Without a Secret Service the key still serves the run and is written
// nowhere.
TEST_F(MemoryConnectCommands, WithoutASecretStoreTheKeyServesOnlyThisRun) {
  const std::string secret = "AIzaFakeKey-0123456789";
  // No socket exists at this address, so the session bus and any Secret Service on it cannot be
  // reached.
  corvandel::testing::CommandHarness harness(
      CORVANDEL_HARNESS_BINARY, dir.path(),
      options({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}, {"GEMINI_API_KEY", secret}}));
  const json receipt = harness.result_of("memory_install", {{"tool", "claude-mem"}, {"clis", {"claude"}}, {"provider", "gemini"}});
  ASSERT_EQ(receipt["ok"], true) << receipt.dump();
  // The install still succeeds; the note is what tells the user that the key was not kept.
  EXPECT_NE(receipt["notes"].dump().find("The GEMINI_API_KEY key was passed to the installer for this run and was not "
                                         "written to a file."),
            std::string::npos)
      << receipt.dump();
  // Only the log is left out of the search, since this test sets up no keyring that could hold the
  // key.
  EXPECT_EQ(corvandel::testing::files_holding(dir.path(), secret, {log}), std::vector<fs::path>{});
}

}  // namespace
