// The one-click claude-mem install's pieces against fake node, claude and
// npx programs on a PATH of the test's own, a private home, and the secret
// store's in-memory double.
#include "core/memory/memory_connect/claude_mem/claude_mem.h"
#include "core/memory/memory_connect/claude_mem/install.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/secret_store/secret_store.h"
#include "core/memory/memory_connect/engine/runner.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::claude_mem {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

TEST(ClaudeMemVersion, ReadsTheFirstUsableRun) {
  const std::pair<std::string, std::optional<Version>> cases[] = {
      {"v22.3.0\n", Version{22, 3, 0}},
      {"2.1.139 (Claude Code)\n", Version{2, 1, 139}},
      {"v20", std::nullopt},
      {"1.2.3.4 then 2.0", Version{2, 0, 0}},
      {"1.2.3. then 4.5.6", Version{4, 5, 6}},
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"no digits", std::nullopt},
      {".5.1", std::nullopt},
      {"3..1", std::nullopt},
      {"7.", std::nullopt},
      {"1.2.x", std::nullopt},
      {"18446744073709551615.0.1", Version{18446744073709551615ULL, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(ClaudeMemCommands, NpxAndStampTrackSetTrackingOffAndTheKeysAsSecrets) {
  auto command = npx({"claude-mem@1.0.0", "doctor"});
  EXPECT_EQ(command.argv(), (std::vector<std::string>{"npx", "claude-mem@1.0.0", "doctor"}));
  EXPECT_EQ(command.env, (std::map<std::string, std::string>{{"DO_NOT_TRACK", "1"}}));
  EXPECT_TRUE(command.secrets.empty());

  // Starts with the opposite tracking value and an old key, so the checks below show that
  // stamp_track replaces entries. Merely inserting into the maps would leave the old ones in
  // place.
  engine::CommandSpec installer{"npx", {"x"}, {{"DO_NOT_TRACK", "0"}, {"OTHER", "kept"}}, {}};
  installer.secrets.emplace("GEMINI_API_KEY", secrets::Secret("old-value-123"));
  // The same key goes under two names, and both have to arrive.
  const SecretVariable pairs[] = {{"GEMINI_API_KEY", secrets::Secret("new-value-456")},
                                  {"CLAUDE_MEM_GEMINI_API_KEY", secrets::Secret("new-value-456")}};
  stamp_track(installer, pairs);
  EXPECT_EQ(installer.env, (std::map<std::string, std::string>{{"DO_NOT_TRACK", "1"}, {"OTHER", "kept"}}));
  EXPECT_EQ(installer.secrets.at("GEMINI_API_KEY").value(), "new-value-456");
  EXPECT_EQ(installer.secrets.at("CLAUDE_MEM_GEMINI_API_KEY").value(), "new-value-456");
  // The command line is unchanged, so the key travels only in secrets and not in the arguments.
  EXPECT_EQ(installer.argv(), (std::vector<std::string>{"npx", "x"}));
}

TEST(ClaudeMemCatalogue, TheTelemetryAndDoctorStepsRunThePinnedPackage) {
  auto record = claude_mem_record();
  ASSERT_TRUE(record) << record.error().full_message();
  auto package = pinned_package(**record);
  ASSERT_TRUE(package) << package.error().full_message();
  EXPECT_TRUE(package->starts_with("claude-mem@")) << *package;
  // Item 0 of the command is npx and item 1 the package. Taking the package from there makes the
  // closing steps run the same version as the installer.
  EXPECT_EQ((*record)->native.front().commands.front().at(1), *package);

  // A copy, so the loop below does not touch the catalogue's record.
  memory::registry::ToolRecord unpinned = **record;
  // Every setup loses its version, because a pin left in one of them could still be found.
  for (auto& setup : unpinned.native) setup.commands = {{"npx", "claude-mem", "install"}};
  EXPECT_EQ(pinned_package(unpinned).error().message(), "claude-mem has no pinned package in the memory registry");
}

TEST(ClaudeMemCommands, ClosingStepsAndTheNoInstallerSentence) {
  // The order matters to install, whose test expects telemetry to be switched off before doctor
  // runs.
  auto closing = closing_commands("claude-mem@1.2.3");
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[0].label, "telemetry off");
  EXPECT_EQ(closing[0].command.argv(),
            (std::vector<std::string>{"npx", "claude-mem@1.2.3", "telemetry", "disable"}));
  EXPECT_EQ(closing[1].label, "claude-mem doctor");
  EXPECT_EQ(closing[1].command.argv(), (std::vector<std::string>{"npx", "claude-mem@1.2.3", "doctor"}));
  EXPECT_EQ(closing[1].command.env.at("DO_NOT_TRACK"), "1");

  // With nothing skipped the sentence keeps its trailing blank, since the reasons are simply
  // appended to it.
  EXPECT_EQ(no_installer_message({}), "claude-mem has no installer to run. ");
  const engine::Skip skips[] = {{"freebuff", "reason one"}, {"zed", "reason two"}};
  EXPECT_EQ(no_installer_message(skips), "claude-mem has no installer to run. freebuff: reason one; zed: reason two");
}

// Fake node and claude print the version their files hold and log each
// call's argv to a folder outside the home. PATH holds nothing else, so
// that a real npx cannot answer. The runner's output drops the final line
// feed, so the refusals quote the version line without it.
class ClaudeMemPrerequisites : public ::testing::Test {
 protected:
  // Reads bin_, which is safe only because bin_ is declared before path_; members are built in the
  // order of declaration, not of this list.
  ClaudeMemPrerequisites() : path_("PATH", bin_.string()) {
    fs::create_directories(home_);
    fs::create_directories(log_);
    version("node", "v22.3.0\n");
    version("claude", "2.1.139 (Claude Code)\n");
    corvandel::testing::write_script(bin_ / "npx", "exit 0\n");
  }

  // Writes a script that logs its own path and arguments, prints the text from a file and exits
  // with `code`. cat is called by its full path because PATH holds only the fake programs. Calling
  // this again replaces both the output and the exit code.
  void version(const std::string& program, const std::string& text, int code = 0) {
    corvandel::testing::write_file(folder_ / (program + ".version"), text);
    corvandel::testing::write_script(bin_ / program, "printf '%s\\n' \"$0 $*\" >> '" + (log_ / "calls").string() +
                                              "'\n/bin/cat '" + (folder_ / (program + ".version")).string() +
                                              "'\nexit " + std::to_string(code) + "\n");
  }

  std::string calls() {
    auto file = log_ / "calls";
    // No file means that no fake program has run yet, which the tests compare as an empty log.
    return fs::exists(file) ? corvandel::testing::read_file(file) : "";
  }

  Result<void> check(std::vector<std::string> clis) { return check_prerequisites(runner_, home_, clis); }

  // The order of these members matters: the paths are built from folder_, and path_ from bin_.
  // They go in reverse, so PATH is restored before the folder is removed.
  TempDir folder_;
  fs::path bin_ = folder_ / "bin";
  fs::path home_ = folder_ / "home";
  fs::path log_ = folder_ / "log";
  ScopedEnv path_;
  engine::ProcessRunner runner_;
};

TEST_F(ClaudeMemPrerequisites, PassingVersionsProbeOnlyWhatTheClisNeed) {
  // The exact minimum, then a higher minor with a lower patch, then a higher major with zeros.
  // Comparing each part by itself would wrongly refuse the last two.
  for (const char* passing : {"2.1.139 (Claude Code)\n", "2.2.0\n", "3.0.0\n"}) {
    version("claude", passing);
    EXPECT_TRUE(check({"codex", "claude"})) << passing;
  }
  // Drops what the loop logged, so that the check below sees one run only.
  fs::remove(log_ / "calls");
  ASSERT_TRUE(check({"codex"}));
  // With codex alone, claude is not asked for its version.
  EXPECT_EQ(calls(), (bin_ / "node").string() + " --version\n");
}

TEST_F(ClaudeMemPrerequisites, RefusalsNameTheProblemInOneSentence) {
  struct Case {
    std::string program;
    std::string output;
    int code;
    std::string message;
  };
  // The message quotes the line as the program printed it, so the "v" stays and "(Claude Code)"
  // appears after the number. Exit code 127, the shell's answer for a command it cannot find,
  // reads as not installed, while node's exit code 1 reads as a failed run even though its output
  // is good.
  const Case cases[] = {
      {"node", "19.9.0\n", 0, "Node.js 19.9.0 is older than 20. Install Node.js 20 or newer and run this again"},
      {"node", "v19.9.0\n", 0, "Node.js v19.9.0 is older than 20. Install Node.js 20 or newer and run this again"},
      {"node", "", 0, "could not read the Node.js version"},
      {"node", "v22.3.0\n", 1, "could not run node --version"},
      {"claude", "2.1.138 (Claude Code)\n", 0,
       "Claude Code 2.1.138 (Claude Code) is older than 2.1.139. Update Claude Code and run this again"},
      {"claude", "2.0.999\n", 0, "Claude Code 2.0.999 is older than 2.1.139. Update Claude Code and run this again"},
      {"claude", "Claude Code\n", 0, "could not read the Claude Code version"},
      {"claude", "", 127, "Claude Code is not installed"},
  };
  for (const auto& c : cases) {
    // Both programs are set back to passing versions first, because the case before has broken one
    // of them.
    version("node", "v22.3.0\n");
    version("claude", "2.1.139 (Claude Code)\n");
    version(c.program, c.output, c.code);
    auto checked = check({"claude"});
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().full_message(), c.message);
  }
}

TEST_F(ClaudeMemPrerequisites, NoNpxOrAGlobalCopyIsRefused) {
  fs::remove(bin_ / "npx");
  EXPECT_EQ(check({"codex"}).error().full_message(),
            "npx is not on PATH. Install Node.js 20 or newer and run this again");
  // An empty log shows that npx is looked for before any version is asked.
  EXPECT_EQ(calls(), "");

  corvandel::testing::write_script(bin_ / "npx", "exit 0\n");
  // An npm package counts as installed in this folder of the home as soon as its package.json is
  // there; the content is not a real manifest.
  corvandel::testing::write_file(home_ / ".npm-global/lib/node_modules/claude-mem/package.json", "{}");
  EXPECT_EQ(check({"claude"}).error().full_message(),
            "A global npm copy of claude-mem is already installed. Remove it and run this again. "
            "Corvandel will not use npm -g");
  // Both versions were checked first.
  EXPECT_EQ(calls(), (bin_ / "node").string() + " --version\n" + (bin_ / "claude").string() + " --version\n");
  // The global copy is still in place, so the old Node.js has to be the problem that is reported
  // first.
  version("node", "v18.0.0\n");
  EXPECT_EQ(check({"claude"}).error().full_message(),
            "Node.js v18.0.0 is older than 20. Install Node.js 20 or newer and run this again");
}

// Every text a file under `root` holds, for looking for a secret.
std::string everything_under(const fs::path& root) {
  // Joins the contents of regular files at any depth. File names are not included, so a secret in
  // a name would not be found this way.
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) all += corvandel::testing::read_file(entry.path());
  }
  return all;
}

TEST_F(ClaudeMemPrerequisites, TheKeyReachesNpxOnlyThroughItsEnvironment) {
  // The fake installer logs argv, environment and standard input outside
  // the home, and creates the hook launcher as claude-mem would.
  corvandel::testing::write_script(bin_ / "npx", "printf '%s\\n' \"$*\" >> '" + (log_ / "argv").string() + "'\n"
                                      "/usr/bin/env >> '" + (log_ / "env").string() + "'\n"
                                      "/bin/cat >> '" + (log_ / "stdin").string() + "'\n"
                                      "/bin/mkdir -p \"$HOME/.local/bin\" && : > \"$HOME/.local/bin/claude-mem\"\n");
  // The fake installer writes below $HOME, so this keeps it in the test's own folder.
  ScopedEnv home("HOME", home_.string());
  ScopedEnv key_variable("GEMINI_API_KEY", "AIzaFakeKey-0123456789");
  // No key is passed in, so it has to be taken from the variable set just above.
  auto key = model_key(ProviderArg::Gemini, std::nullopt,
                       *secrets::memory_store(std::make_shared<secret_store::MemoryStore>()));
  ASSERT_TRUE(key);
  // Cleared once the key is in hand. Otherwise npx would inherit the variable from this process,
  // and the test could not tell that from a key handed over by stamp_track.
  ScopedEnv cleared("GEMINI_API_KEY", std::nullopt);
  auto record = claude_mem_record();
  ASSERT_TRUE(record);
  auto files = claude_mem_files(home_, ProviderArg::Gemini, "gemini-2.5-flash", **record);
  ASSERT_TRUE(files);
  // Written before the search for the secret, so that the settings are among the files looked
  // through. Only the owner may read or write them.
  corvandel::testing::write_file(home_ / kSettingsFile, files->settings, 0600);
  for (auto& [label, command] : closing_commands(*pinned_package(**record))) {
    stamp_track(command, key->variables);
    auto output = runner_.run(command);
    ASSERT_TRUE(output) << output.error().full_message();
    EXPECT_EQ(output->code, 0) << label;
  }
  // The fake npx makes this file, which shows that the runner passed HOME on.
  EXPECT_TRUE(fs::exists(home_ / kHookLauncher));
  const std::string secret = "AIzaFakeKey-0123456789";
  auto environment = corvandel::testing::read_file(log_ / "env");
  // The line feed in front matters: without it this would also match inside the
  // CLAUDE_MEM_GEMINI_API_KEY line.
  EXPECT_NE(environment.find("\nGEMINI_API_KEY=" + secret + "\n"), std::string::npos);
  EXPECT_NE(environment.find("\nCLAUDE_MEM_GEMINI_API_KEY=" + secret + "\n"), std::string::npos);
  EXPECT_NE(environment.find("\nDO_NOT_TRACK=1\n"), std::string::npos);
  // The whole log is compared, so exactly two runs took place, in this order and with no key among
  // the arguments.
  EXPECT_EQ(corvandel::testing::read_file(log_ / "argv"), *pinned_package(**record) + " telemetry disable\n" +
                                                   *pinned_package(**record) + " doctor\n");
  // cat would have copied anything sent on standard input, so the key was not passed that way
  // either.
  EXPECT_EQ(corvandel::testing::read_file(log_ / "stdin"), "");
  EXPECT_EQ(everything_under(home_).find(secret), std::string::npos);
  EXPECT_EQ(key->note->find(secret), std::string::npos);
}

TEST_F(ClaudeMemPrerequisites, AWholeInstallConnectsWithTheKeyOnlyInTheInstallersEnvironment) {
  corvandel::testing::write_script(bin_ / "npx", "printf '%s\\n' \"$*\" >> '" + (log_ / "argv").string() + "'\n"
                                      "/usr/bin/env >> '" + (log_ / "env").string() + "'\n"
                                      "/bin/mkdir -p \"$HOME/.local/bin\" && : > \"$HOME/.local/bin/claude-mem\"\n");
  const std::string secret = "AIzaFakeKey-0123456789";
  // Outside home_, so it needs its own search for the secret at the end.
  const fs::path corvandel_home = folder_ / "corvandel";
  ScopedEnv home("HOME", home_.string());
  ScopedEnv key_variable("GEMINI_API_KEY", secret);
  auto store = secrets::memory_store(std::make_shared<secret_store::MemoryStore>());
  // The runner and the store are handed over as plain pointers, so both have to outlive the call
  // to install.
  InstallRequest request{ProviderArg::Gemini, "gemini-2.5-flash", {home_, corvandel_home}, {"claude"}, &runner_,
                         store.get(), std::nullopt};

  auto receipt = install(request);
  ASSERT_TRUE(receipt) << receipt.error().full_message();
  EXPECT_TRUE(receipt->ok) << receipt->error.value_or("");
  EXPECT_EQ(receipt->tool, "claude-mem");
  const std::string package = *pinned_package(**claude_mem_record());
  const std::string argv = corvandel::testing::read_file(log_ / "argv");
  // Only the end is compared, because the installer's own npx call is logged before these two
  // lines.
  EXPECT_TRUE(argv.ends_with(package + " telemetry disable\n" + package + " doctor\n")) << argv;
  // The mask leaves just the permission bits.
  EXPECT_EQ(corvandel::testing::mode_of(home_ / kSettingsFile) & 0777, 0600u);
  EXPECT_TRUE(fs::exists(home_ / kTelemetryFile));
  // GEMINI_API_KEY is still set in this process and would be inherited anyway. Only the prefixed
  // name shows that install handed the key over itself.
  EXPECT_NE(corvandel::testing::read_file(log_ / "env").find("\nCLAUDE_MEM_GEMINI_API_KEY=" + secret + "\n"), std::string::npos);
  EXPECT_EQ(argv.find(secret), std::string::npos);
  EXPECT_EQ(everything_under(home_).find(secret), std::string::npos);
  EXPECT_EQ(everything_under(corvandel_home).find(secret), std::string::npos);
}

TEST(ClaudeMemFilesTest, MergesIntoTheUsersFilesAndAddsTheRecommendedSettings) {
  TempDir home;
  // One setting that install has no opinion on and one that it has to override.
  corvandel::testing::write_file(home / ".claude-mem/settings.json",
                      R"({"CLAUDE_MEM_WORKER_PORT": "37777", "CLAUDE_MEM_REDACT_ENABLED": "false"})");
  auto record = claude_mem_record();
  ASSERT_TRUE(record);
  memory::registry::ToolRecord tool = **record;
  // Added to a copy of the record, to show that recommended settings are taken from the record and
  // not from a fixed list.
  tool.recommended_settings.push_back({"CLAUDE_MEM_EXTRA", "on", "https://example.invalid", ""});
  auto files = claude_mem_files(home.path(), ProviderArg::Gemini, "gemini-2.5-flash", tool);
  ASSERT_TRUE(files) << files.error().full_message();
  // Parsed before comparing, so key order and layout do not matter. The user's port survives,
  // while "false" for redaction becomes "true".
  EXPECT_EQ(nlohmann::json::parse(files->settings),
            nlohmann::json({{"CLAUDE_MEM_PROVIDER", "gemini"},
                            {"CLAUDE_MEM_GEMINI_MODEL", "gemini-2.5-flash"},
                            {"CLAUDE_MEM_GEMINI_RATE_LIMITING_ENABLED", "true"},
                            {"CLAUDE_MEM_REDACT_ENABLED", "true"},
                            {"CLAUDE_MEM_EXTRA", "on"},
                            {"CLAUDE_MEM_WORKER_PORT", "37777"}}));
  EXPECT_EQ(nlohmann::json::parse(files->telemetry), nlohmann::json({{"enabled", false}}));

  // A telemetry file that cannot be parsed is refused and not replaced, so the user's content is
  // not lost. It stops the whole result, settings included.
  corvandel::testing::write_file(home / ".claude-mem/telemetry.json", "not json");
  EXPECT_EQ(claude_mem_files(home.path(), ProviderArg::Claude, "", tool).error().full_message(),
            "invalid telemetry settings");
}

// Clears both variables for each test, so that a real key in the surrounding environment cannot
// decide the outcome. A test that needs one sets it on top, and its own ScopedEnv ends first.
class ClaudeMemKey : public ::testing::Test {
 protected:
  ScopedEnv gemini_{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv openrouter_{"OPENROUTER_API_KEY", std::nullopt};
};

TEST_F(ClaudeMemKey, TheKeyComesFromTheCallerTheEnvironmentOrTheStoreAndIsStored) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> environment;
    std::optional<std::string> stored;
    std::string expected;
  };
  // The caller's key wins over the environment's, and that over the stored one. An empty string
  // counts as no key: in the second row "" falls through to the environment, and in the third an
  // empty variable falls through to the store.
  const Case cases[] = {
      {"given-key-0001", "env-key-00002", "stored-key-003", "given-key-0001"},
      {"", "env-key-00002", "stored-key-003", "env-key-00002"},
      {std::nullopt, "", "stored-key-003", "stored-key-003"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("GEMINI_API_KEY", c.environment);
    // Kept apart from the wrapper built on it, so that the test can put a key in beforehand and
    // read the result directly.
    auto memory = std::make_shared<secret_store::MemoryStore>();
    auto store = secrets::memory_store(memory);
    if (c.stored) {
      ASSERT_TRUE(memory->store("claude-mem/gemini", *c.stored));
    }
    auto key = model_key(ProviderArg::Gemini, c.given, *store);
    ASSERT_TRUE(key) << key.error().full_message();
    ASSERT_EQ(key->variables.size(), 2u);
    EXPECT_EQ(key->variables[0].first, "GEMINI_API_KEY");
    EXPECT_EQ(key->variables[1].first, "CLAUDE_MEM_GEMINI_API_KEY");
    EXPECT_EQ(key->variables[0].second.value(), c.expected);
    EXPECT_EQ(key->variables[1].second.value(), c.expected);
    EXPECT_EQ(key->note, "The GEMINI_API_KEY key is in the secret store and was not written to settings.");
    // The key that was used is also the one left in the store, so in the first two rows it has
    // replaced stored-key-003.
    EXPECT_EQ(*memory->load("claude-mem/gemini").value(), c.expected);
  }
}

TEST_F(ClaudeMemKey, AKeyTheStoreCannotKeepServesThisRunOnly) {
  // The blanks and the exclamation mark make this a value that the store will not take, yet the
  // installer still receives it unchanged.
  ScopedEnv env("OPENROUTER_API_KEY", "sk-or key with blanks!");
  auto memory = std::make_shared<secret_store::MemoryStore>();
  auto key = model_key(ProviderArg::Openrouter, std::nullopt, *secrets::memory_store(memory));
  ASSERT_TRUE(key) << key.error().full_message();
  EXPECT_EQ(key->variables.at(1).first, "CLAUDE_MEM_OPENROUTER_API_KEY");
  EXPECT_EQ(key->variables.at(1).second.value(), "sk-or key with blanks!");
  EXPECT_EQ(key->note,
            "The OPENROUTER_API_KEY key was passed to the installer for this run and was not written to a file.");
  // Nothing was stored, not even a shortened form of the key.
  EXPECT_EQ(memory->load("claude-mem/openrouter").value(), std::nullopt);

  // This double is built as unavailable. The key itself is well formed, so the note about this run
  // only must come from the store and not from the key.
  auto unavailable = std::make_shared<secret_store::MemoryStore>(false);
  key = model_key(ProviderArg::Openrouter, "given-key-0001", *secrets::memory_store(unavailable));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->note,
            "The OPENROUTER_API_KEY key was passed to the installer for this run and was not written to a file.");
}

TEST_F(ClaudeMemKey, NoKeyAnywhereAsksForTheEnvironmentVariable) {
  // Here the argument, the variable and the store all come up empty, so no source is left. The
  // message names the variable to set.
  ScopedEnv empty("GEMINI_API_KEY", "");
  auto store = secrets::memory_store(std::make_shared<secret_store::MemoryStore>());
  EXPECT_EQ(model_key(ProviderArg::Gemini, "", *store).error().full_message(),
            "Set GEMINI_API_KEY in the environment. Corvandel will not ask you to paste it");
  EXPECT_EQ(model_key(ProviderArg::Openrouter, std::nullopt, *store).error().full_message(),
            "Set OPENROUTER_API_KEY in the environment. Corvandel will not ask you to paste it");
  // These two providers need no key of their own, so an empty store is no error: the result has no
  // variables to stamp and no note to show.
  for (auto provider : {ProviderArg::Claude, ProviderArg::Host}) {
    auto key = model_key(provider, std::nullopt, *store);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->variables.empty());
    EXPECT_EQ(key->note, std::nullopt);
  }
}

}  // namespace
}  // namespace corvandel::memory_connect::claude_mem
