/*
 * Runs the memory verbs (preview, connect, uninstall) and their argument parsers end to end
 * against throwaway home folders and a PATH of fake shell scripts. The environment carries the
 * setup: Machine points HOME, CORVANDEL_HOME and PATH at temporary folders, and the verbs look
 * those up when called, so a test builds its Machine before calling a verb. Results are judged by
 * the returned value or error text and by what is on disk afterwards. Preview has to leave the
 * disk as it was, while connect changes it and returns the receipt id that uninstall needs to put
 * it back.
 */
#include "core/memory/memory_connect/cli/cli.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/memory/memory_connect/engine/runner.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::cli {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// A private HOME and CORVANDEL_HOME, and a PATH holding only the fake
// programs a test puts there; the verbs' real runner starts them.
struct Machine {
  TempDir user;
  TempDir corvandel;
  TempDir bin;
  TempDir logs;  // outside both homes
  // The three variables come after the folders because their initialisers read the folders' paths,
  // and members are initialised in the order they are declared.
  ScopedEnv home_env{"HOME", user.path().string()};
  ScopedEnv corvandel_env{"CORVANDEL_HOME", corvandel.path().string()};
  ScopedEnv path_env{"PATH", bin.path().string()};

  // A program that logs its arguments, one a line, and exits 0.
  void fake(const std::string& program) {
    // PATH holds nothing but bin, so the script names its shell by absolute path and needs no
    // other program. The append also creates the log when there are no arguments, so a missing log
    // means the program was not started.
    write_file(bin.path() / program,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (logs.path() / program).string() +
                   "'\n",
               0755);
  }
  std::string argv_log(const std::string& program) const { return read_file(logs.path() / program); }
  fs::path operator/(const std::string& relative) const { return user.path() / relative; }
};

// Takes the result of any verb or parser. EXPECT_FALSE does not stop the test, so an unexpected
// success gives back an empty string, which then also fails the caller's comparison, instead of
// reading an error that is not there.
std::string error_of(const auto& result) {
  EXPECT_FALSE(result);
  return result ? std::string() : result.error().full_message();
}

TEST(MemoryVerbs, ArgumentsAreRefusedBeforeAnythingIsRead) {
  Machine machine;
  struct Case {
    ConnectArgs args;
    std::string message;
  };
  // CLI names are trimmed and lower-cased before the lookup, so "Nonsense " is reported as
  // "nonsense". A tool id is used as given: " honcho" leaves two spaces in the message, one from
  // the wording and one from the id.
  const std::vector<Case> cases = {
      {{"honcho", {}}, "Name at least one CLI with --cli"},
      // The CLI check comes first, even for an unknown tool.
      {{"no-such-tool", {}}, "Name at least one CLI with --cli"},
      {{"no-such-tool", {"claude", "Nonsense "}}, "unknown CLI nonsense"},
      {{"no-such-tool", {"claude"}}, "unknown memory tool no-such-tool"},
      // Ids match byte for byte: no trimming, no case folding.
      {{" honcho", {"claude"}}, "unknown memory tool  honcho"},
      {{"Honcho", {"claude"}}, "unknown memory tool Honcho"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.tool);
    // Preview and connect have to refuse the same input with the same words, so a preview that
    // passes these checks is not followed by a different argument error from connect.
    EXPECT_EQ(error_of(execute_preview(c.args)), c.message);
    EXPECT_EQ(error_of(execute_connect(c.args)), c.message);
  }
  // Neither home may gain a file or folder from a refused call.
  EXPECT_TRUE(fs::is_empty(machine.user.path()));
  EXPECT_TRUE(fs::is_empty(machine.corvandel.path()));
}

TEST(MemoryVerbs, ParseClisKeepsOrderAndRepeats) {
  // "Claude" folds to "claude" and stays as a second entry, so code that uses this list has to
  // cope with repeats.
  const auto ids = parse_clis({"codex", "claude", "Claude"});
  ASSERT_TRUE(ids) << ids.error().full_message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"codex", "claude", "claude"}));
  // Parsing stops at the first unknown name: vim is reported and emacs is not mentioned.
  EXPECT_EQ(error_of(parse_clis({"claude", "vim", "emacs"})), "unknown CLI vim");
}

TEST(MemoryVerbs, ProviderWords) {
  using enum ProviderArg::Kind;
  // Spaces and newlines around the word are dropped, but case counts here, unlike in CLI names: "
  // gemini " is accepted and "Gemini" is refused below. The refusal quotes the trimmed word, as "
  // ollama " shows.
  const std::vector<std::pair<std::string, ProviderArg::Kind>> accepted = {
      {"claude", Claude}, {"host", Host}, {" gemini ", Gemini}, {"openrouter\n", Openrouter}};
  for (const auto& [word, kind] : accepted) {
    const auto parsed = ProviderArg::parse(word);
    ASSERT_TRUE(parsed) << word;
    EXPECT_EQ(parsed->kind, kind) << word;
  }
  EXPECT_EQ(error_of(ProviderArg::parse("Gemini")), "unknown note-taking model Gemini");
  EXPECT_EQ(error_of(ProviderArg::parse("  ollama ")), "unknown note-taking model ollama");
}

TEST(MemoryVerbs, RootsFollowTheEnvironmentOnEveryCall) {
  Machine machine;
  EXPECT_EQ(current_roots().home, machine.user.path());
  EXPECT_EQ(current_roots().corvandel_home, machine.corvandel.path());
  // Removes the variable halfway through the test. The next call has to fall back to .corvandel
  // under HOME, which would fail if the roots were remembered from the first call.
  ScopedEnv unset{"CORVANDEL_HOME", std::nullopt};
  EXPECT_EQ(current_roots().corvandel_home, machine.user.path() / ".corvandel");
}

TEST(MemoryVerbs, PreviewWritesNothingAndReportsTheBridgeApart) {
  Machine machine;
  machine.fake("hermes");
  write_file(machine / ".codex/config.toml", "# mine\n", 0644);

  const auto preview = execute_preview({"honcho", {"hermes", "codex"}});
  ASSERT_TRUE(preview) << preview.error().full_message();

  // The first eleven characters of the compact dump show that bridge comes first and holds an
  // object. The key list below then pins the full set, so adding or renaming a key fails here.
  EXPECT_EQ(preview->dump().substr(0, 11), "{\"bridge\":{");
  std::vector<std::string> keys;
  for (const auto& [key, value] : preview->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bridge", "clients", "notes", "preview", "skipped", "tool"}));
  EXPECT_EQ((*preview)["tool"], "honcho");
  EXPECT_EQ((*preview)["bridge"]["backend"], "honcho");
  EXPECT_EQ((*preview)["bridge"]["nativeSetup"], true);
  // Clients keep the order of the request, hermes before codex, rather than being sorted by name.
  const auto& clients = (*preview)["clients"];
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0]["cli"], "hermes");
  EXPECT_EQ(clients[0]["mode"], "native");
  EXPECT_EQ(clients[1]["cli"], "codex");
  EXPECT_TRUE((*preview)["skipped"].is_array());
  EXPECT_TRUE((*preview)["notes"].is_array());
  // No line for the Corvandel config.toml that a connect would also write.
  const std::string h = machine.user.path().string();
  // The whole text is compared, so wording, step order, absolute paths and the absence of a final
  // newline are all fixed. For Hermes the run line comes before the write line, which is the order
  // a connect follows.
  EXPECT_EQ((*preview)["preview"], "Memory tool: honcho\n"
                                   "hermes: native (capture+recall)\n"
                                   "codex: translate (recall)\n"
                                   "run Hermes: hermes memory setup\n"
                                   "write Hermes instructions: " + h + "/.hermes/AGENTS.md\n"
                                   "write Codex config: " + h + "/.codex/config.toml\n"
                                   "write Codex instructions: " + h + "/.codex/AGENTS.md");

  // The existing file keeps its bytes, the Corvandel home stays empty, and the missing log shows
  // that the fake hermes was named in the plan without being started.
  EXPECT_EQ(read_file(machine / ".codex/config.toml"), "# mine\n");
  EXPECT_TRUE(fs::is_empty(machine.corvandel.path()));
  EXPECT_FALSE(fs::exists(machine.logs.path() / "hermes"));
}

TEST(MemoryVerbs, ConnectThenUninstallRestoresTheAgentFiles) {
  Machine machine;
  machine.fake("hermes");
  write_file(machine / ".codex/config.toml", "# mine\nmodel = \"o3\"\n", 0644);

  const auto receipt = execute_connect({"honcho", {"hermes", "codex"}});
  ASSERT_TRUE(receipt) << receipt.error().full_message();
  EXPECT_TRUE(receipt->ok);
  // The log has one argument per line and leaves out the program's own name, so this means one run
  // of "hermes memory setup". A second run would append two more lines.
  EXPECT_EQ(machine.argv_log("hermes"), "memory\nsetup\n");
  EXPECT_NE(read_file(machine / ".codex/config.toml"), "# mine\nmodel = \"o3\"\n");
  const fs::path settings = machine.corvandel.path() / "config.toml";
  EXPECT_THAT(read_file(settings), ::testing::HasSubstr("[memory]"));
  EXPECT_TRUE(fs::exists(machine.corvandel.path() / "memory-receipts" / (receipt->id + ".json")));

  // Success is not enough: the returned list must be empty as well, and its entries are printed if
  // it is not.
  const auto kept = execute_uninstall({receipt->id});
  ASSERT_TRUE(kept) << kept.error().full_message();
  EXPECT_TRUE(kept->empty()) << ::testing::PrintToString(*kept);
  // A file that existed before the connect gets its old bytes back, while AGENTS.md and
  // config.toml, which the connect created, are removed rather than left empty.
  EXPECT_EQ(read_file(machine / ".codex/config.toml"), "# mine\nmodel = \"o3\"\n");
  EXPECT_FALSE(fs::exists(machine / ".hermes/AGENTS.md"));
  EXPECT_FALSE(fs::exists(settings));
  // The receipt and the backups stay for the record.
  EXPECT_TRUE(fs::exists(machine.corvandel.path() / "memory-receipts" / (receipt->id + ".json")));
}

TEST(MemoryVerbs, UninstallRefusesIdsThatAreNotCanonical) {
  Machine machine;
  // The id becomes part of file names, so "../x" could lead out of the storage folder. The last
  // two are a well-formed UUID in upper case and in braces; other spellings of a valid id are
  // refused too, with the same message as plain nonsense.
  for (const std::string id : {"", "../x", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                               "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
    EXPECT_EQ(error_of(execute_uninstall({id})), "invalid memory receipt or backup ID") << id;
  }
  EXPECT_TRUE(fs::is_empty(machine.corvandel.path()));
}

}  // namespace
}  // namespace corvandel::memory_connect::cli
