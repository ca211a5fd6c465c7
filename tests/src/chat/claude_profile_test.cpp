// The checks of a Claude profile on real files (its arguments, its
// executable, its configuration folder) and the broker configuration text.
// The sign-in test runs Claude Code and is tested with the fake `claude`
// through the command (tests/e2e/claude_chat_test.cpp).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/chat/claude_profile.h"
#include "tests/support/test_support.h"

namespace corvandel::chat {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

// The name "Work" is quoted in several expected messages below, so changing it here breaks those
// comparisons.
ClaudeProfile profile(std::string executable, std::vector<std::string> args = {},
                      std::optional<std::string> config_dir = std::nullopt) {
  return ClaudeProfile{"p1", "Work", std::move(executable), std::move(args), std::move(config_dir)};
}

// The mask drops the file type bits, so a private folder's 040700 comes back as 0700. A path that
// cannot be read gives 0, which fails the comparisons with 0700 and 0755 below.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// One fixed text serves both control characters and credential-like words. It does not quote the
// argument, so a secret typed there is not repeated in the error.
constexpr const char* kCredential =
    "Claude profile arguments contain invalid text or a credential-like value. Store no provider credentials; "
    "sign in through Claude Code.";

// The cases also fix the order of the checks: a blank executable together with --api-key=x reports
// the missing path, not the credential. Option names match in any letter case, and even
// --authorize counts as credential-like. The last bytes refused, c2 85, are the control character
// U+0085 in UTF-8.
TEST(ClaudeProfileArgs, RefusalsComeInTheirOrderAndAcceptedArgumentsGoFirst) {
  struct Case {
    ClaudeProfile profile;
    std::string error;  // empty: accepted
  };
  // This follows the argument exactly as it was typed, so --Settings=x keeps its capital and its
  // value in the message.
  const std::string chat_owned = " can start other programs or bypass the chat's permission mode, so profiles cannot use it.";
  const std::vector<Case> cases = {
      {profile("claude", {"--verbose"}), ""},
      {profile("claude", {"--model=opus"}), ""},
      {ClaudeProfile{" ", "Work", "claude", {}, {}}, "The Claude profile has no name or identity. Fix it in Settings → General."},
      {ClaudeProfile{"p1", "\t", "claude", {}, {}}, "The Claude profile has no name or identity. Fix it in Settings → General."},
      {profile("  ", {"--api-key=x"}), "The Work Claude profile has no executable path. Set it in Settings → General."},
      {profile("claude", {"--Settings=x"}), "Claude profile argument --Settings=x" + chat_owned},
      {profile("claude", {"--mcp-config"}), "Claude profile argument --mcp-config" + chat_owned},
      {profile("claude", {"--ALLOWEDTOOLS=Bash"}), "Claude profile argument --ALLOWEDTOOLS=Bash" + chat_owned},
      {profile("claude", {"--dangerously-skip-permissions"}), "Claude profile argument --dangerously-skip-permissions" + chat_owned},
      {profile("claude", {"--api-key"}), kCredential},
      {profile("claude", {"--x=MY_TOKEN=abc"}), kCredential},
      {profile("claude", {"--client-Secret"}), kCredential},
      {profile("claude", {"--authorize"}), kCredential},
      {profile("claude", {"--name=a\nb"}), kCredential},
      {profile("claude", {"a\x7f"}), kCredential},
      {profile("claude", {"a\xc2\x85"}), kCredential},
      // Every argument is looked at for credentials before any for options.
      {profile("claude", {"--settings", "--password=x"}), kCredential},
  };
  for (const Case& c : cases) {
    auto args = claude_profile_args(c.profile, {"-p", "--", "hi"});
    // The cases with a blank id or name have no arguments, and front() on an empty vector is
    // undefined, so the id labels them instead.
    const std::string shown = c.profile.args.empty() ? c.profile.id : c.profile.args.front();
    if (c.error.empty()) {
      // This has to be an ASSERT: the value is read below, and a refused result holds none.
      ASSERT_TRUE(args) << shown << ": " << args.error();
      // Profile arguments must come before the chat's own: placed after the "--" they would be
      // read as plain text instead of options.
      std::vector<std::string> expected = c.profile.args;
      expected.insert(expected.end(), {"-p", "--", "hi"});
      EXPECT_EQ(*args, expected);
    } else {
      ASSERT_FALSE(args) << shown;
      EXPECT_EQ(args.error(), c.error) << shown;
    }
  }
}

// Each refused path breaks one rule and meets those checked before it, so its message shows which
// check stopped it.
TEST(ClaudeProfileExecutable, OnlyAnExecutableFileNamedClaudePasses) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  write_script(dir / "bin/claude", "exit 0");
  // Right name and a regular file, but mode 0644 has no execute bit.
  write_file(dir / "plain/claude", "#!/bin/sh\n", 0644);
  // A folder normally has execute bits, so looking at those alone would let this one through.
  fs::create_directories(dir / "folder/claude");
  // The file is empty but executable, so it can only be recognised as an interpreter by its name,
  // version suffix included.
  write_file(dir / "python3.11", "", 0755);
  fs::create_directories(dir / "links");
  // The expected message names /usr/bin/bash, so links are followed to the end, and this case
  // needs a system where /bin leads to /usr/bin.
  fs::create_symlink("/bin/bash", dir / "links/claude");
  fs::create_directories(dir / "py");
  fs::create_symlink(dir / "python3.11", dir / "py/claude");
  write_script(dir / "bin/claude-code", "exit 0");

  const std::string d = dir.path().string();
  struct Case {
    std::string executable;
    std::string outcome;  // the path found, or the error
  };
  const std::vector<Case> cases = {
      {d + "/bin/claude", d + "/bin/claude"},
      {"~/bin/claude", d + "/bin/claude"},
      {"  " + d + "/bin/claude\t", d + "/bin/claude"},
      {"bin/claude", "Claude executable bin/claude must be an absolute path (or just `claude`). Correct it in Settings → General."},
      {d + "/bin/claude-code", d + "/bin/claude-code is not a Claude Code executable; its file name must be `claude`. Correct it in Settings → General."},
      {d + "/missing/claude", "Claude executable " + d + "/missing/claude is missing. Correct its path in Settings → General."},
      {d + "/links/claude", d + "/links/claude points to /usr/bin/bash, a shell or interpreter rather than Claude Code."},
      {d + "/py/claude", d + "/py/claude points to " + d + "/python3.11, a shell or interpreter rather than Claude Code."},
      {d + "/folder/claude", "Claude executable " + d + "/folder/claude is missing or is not a file. Correct its path in Settings → General."},
      {d + "/plain/claude", "Claude executable " + d + "/plain/claude is not executable. Choose an executable Claude Code binary in Settings → General."},
  };
  for (const Case& c : cases) {
    auto found = profile_executable(profile(c.executable));
    // A path found where an error was expected, or the reverse, shows up in the failure text,
    // since both are compared as one string.
    EXPECT_EQ(found ? found->string() : found.error(), c.outcome) << c.executable;
  }
}

TEST(ClaudeProfileExecutable, ClaudeIsLookedForOnPathAndTheHomeMustBeKnownForTilde) {
  TempDir dir;
  write_script(dir / "first/claude", "exit 0");
  write_script(dir / "second/claude", "exit 0");
  {
    // Both folders hold a claude, so the result shows that the earlier PATH entry wins and that
    // spaces around the bare name are ignored.
    ScopedEnv path("PATH", (dir / "first").string() + ":" + (dir / "second").string());
    auto found = profile_executable(profile("  claude  "));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, dir / "first/claude");
  }
  {
    // Neither this folder nor the home below is created, so there is nothing to find in them.
    ScopedEnv path("PATH", (dir / "empty").string());
    ScopedEnv home("HOME", (dir / "home").string());
    // Cleared so that a value inherited from the developer's environment cannot affect the lookup.
    ScopedEnv override_bin("CORVANDEL_CLAUDE_BIN", std::nullopt);
    EXPECT_EQ(profile_executable(profile("claude")).error(),
              "Claude executable “claude” was not found on PATH. Install Claude Code or set its executable path in "
              "Settings → General.");
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(profile_executable(profile("~/bin/claude")).error(), "HOME is not set; use an absolute path");
  EXPECT_EQ(expand_home("~").error(), "HOME is not set; use an absolute path");
  // Only "~" alone or "~/" stands for HOME. Another user's form comes back unchanged, and without
  // an error even though HOME is unset here.
  EXPECT_EQ(*expand_home("~other/bin"), fs::path("~other/bin"));
}

TEST(ClaudeProfileConfig, AMissingFolderIsCreatedPrivateAndOthersAreRefusedOrLeftAsTheyAre) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  write_file(dir / "a-file", "x");
  fs::create_directories(dir / "shared");
  // Set explicitly because the umask shapes the mode at creation; the check for 0755 further down
  // needs a known start.
  fs::permissions(dir / "shared", fs::perms(0755));

  // A blank folder counts as none: the call succeeds and holds an empty optional, which is why one
  // star is enough here and a set folder needs two.
  EXPECT_EQ(*ensure_profile_config(profile("claude", {}, "   ")), std::nullopt);
  EXPECT_EQ(*ensure_profile_config(profile("claude")), std::nullopt);
  EXPECT_EQ(ensure_profile_config(profile("claude", {}, "relative/dir")).error(),
            "The Work Claude config directory must be absolute (or start with ~/).");
  EXPECT_EQ(ensure_profile_config(profile("claude", {}, (dir / "a-file").string())).error(),
            "Claude config path " + (dir / "a-file").string() +
                " is not a directory. Choose a directory in Settings → General.");

  auto made = ensure_profile_config(profile("claude", {}, "~/accounts/work "));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(**made, dir / "accounts/work");
  // The parent was missing too and must be just as private. With a usual umask of 022, a plain
  // creation with 0777 would leave 0755.
  EXPECT_EQ(mode_of(dir / "accounts"), 0700u);
  EXPECT_EQ(mode_of(dir / "accounts/work"), 0700u);
  // An existing folder is used as it is.
  EXPECT_EQ(**ensure_profile_config(profile("claude", {}, (dir / "shared").string())), dir / "shared");
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);

  // A folder cannot be made beneath a regular file, not even by root, so this failure does not
  // depend on who runs the test.
  const std::string beneath_file = (dir / "a-file/deeper").string();
  EXPECT_EQ(ensure_profile_config(profile("claude", {}, beneath_file)).error(),
            "Could not create Claude config directory " + beneath_file +
                ": Not a directory. Choose a writable directory in Settings → General.");
}

TEST(BrokerMcpConfig, IsCompactSortedAndCarriesTheRunAndChat) {
  // The space in the path shows that the command stays one JSON string and is not split or quoted
  // as a shell would.
  ScopedEnv cli("CORVANDEL_CLI", "/A b/corvandel");
  EXPECT_EQ(broker_mcp_config("r1", std::string("c1")),
            R"({"mcpServers":{"corvandel":{"args":["mcp","--broker","r1","--client","claude-code","--chat","c1"],)"
            R"("command":"/A b/corvandel","type":"stdio"}}})");
  const std::string without_chat =
      R"({"mcpServers":{"corvandel":{"args":["mcp","--broker","r\"1\\","--client","claude-code"],)"
      R"("command":"/A b/corvandel","type":"stdio"}}})";
  EXPECT_EQ(broker_mcp_config("r\"1\\", std::nullopt), without_chat);
  // An empty chat id must give the same text as none, without a dangling --chat.
  EXPECT_EQ(broker_mcp_config("r\"1\\", std::string()), without_chat);
}

}  // namespace
}  // namespace corvandel::chat
