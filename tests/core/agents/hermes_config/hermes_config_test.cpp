/*
 * Checks how hermes.toml is read and how an SSH lane is checked before use. load_at has three
 * outcomes that callers must tell apart: an error, no config because the file is missing, and a
 * config whose ssh and gateway tables may each be absent. Loading keeps values exactly as written
 * and does not judge them; from_input trims what a user typed, and validate decides whether a lane
 * is usable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/agents/hermes_config/hermes_config.h"
#include "core/agents/hermes_config/hermes_config_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::hermes_config {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

class HermesConfigFile : public ::testing::Test {
 protected:
  // Writes to the same path on every call, so one test can load several texts in turn, each
  // replacing the one before.
  Result<std::optional<HermesConfig>> load_text(const std::string& text) {
    write_file(file, text);
    return load_at(file);
  }

  // Must stay above file: members are initialised in the order they are declared, and file is
  // built from this folder.
  TempDir home;
  fs::path file = home / "hermes.toml";
};

TEST_F(HermesConfigFile, MissingFileIsNoConfigAndEmptyFileHasNoTables) {
  auto missing = load_at(file);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto empty = load_text("");
  // The outer check is for an error, the inner one for a missing file. An empty file passes both
  // and gives a config without tables.
  ASSERT_TRUE(empty && *empty);
  EXPECT_FALSE((*empty)->ssh);
  EXPECT_FALSE((*empty)->gateway);
}

TEST_F(HermesConfigFile, ReadsLanesAsWrittenWithDefaults) {
  auto config = load_text(
      "top = 1\n"
      "[ssh]\nhost = \"  me@box  \"\nremote_cwd = \" /srv/app \"\nextra = true\n"
      "[gateway]\nbase_url = \"https://gw\"\ntoken_env = \"GW_TOKEN\"\n");
  ASSERT_TRUE(config && *config) << config.error().full_message();
  // The unknown keys "top" and "extra" are ignored, the outer spaces survive, and the command that
  // was not given becomes "hermes".
  EXPECT_EQ((*config)->ssh, (SshLane{"  me@box  ", "hermes", " /srv/app "}));
  EXPECT_EQ((*config)->gateway, (GatewayLane{"https://gw", "GW_TOKEN"}));

  auto gateway_only = load_text("[gateway]\nbase_url = \"u\"\ntoken_env = \"T\"\n");
  ASSERT_TRUE(gateway_only && *gateway_only);
  EXPECT_FALSE((*gateway_only)->ssh);
  EXPECT_TRUE((*gateway_only)->gateway);

  auto command = load_text("[ssh]\nhost = \"h\"\nremote_command = \" hermes --profile x \"\n");
  ASSERT_TRUE(command && *command);
  EXPECT_EQ((*command)->ssh->remote_command, " hermes --profile x ");
}

TEST_F(HermesConfigFile, WrongShapeAnywhereMakesTheWholeFileCorrupt) {
  const std::string good_ssh = "[ssh]\nhost = \"box\"\n";
  // One bad table fails the load as a whole, so a valid ssh table is not returned beside a broken
  // gateway. The cases cover missing required keys, wrong value types, a string in place of a
  // table and a syntax error.
  const std::string cases[] = {
      good_ssh + "[gateway]\nbase_url = \"u\"\n",  // gateway without token_env hides a good lane
      "[ssh]\nremote_command = \"hermes\"\n",
      "[ssh]\nhost = 5\n",
      "[ssh]\nhost = \"h\"\nremote_cwd = []\n",
      "ssh = \"box\"\n",
      "[ssh\nhost = \"h\"\n",
      good_ssh + "[gateway]\nbase_url = 1\ntoken_env = \"T\"\n",
  };
  for (const auto& text : cases) {
    auto config = load_text(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error().message(), "corrupt Hermes config at " + file.string()) << text;
    // More than one link means that the cause is kept beneath the general message.
    EXPECT_GT(config.error().chain().size(), 1u) << text;
  }
}

TEST_F(HermesConfigFile, AWrongTypeNamesWhatWasFound) {
  // The innermost error gives the dotted path to the value and the type that was found, so the
  // user can find the line to correct.
  const std::pair<std::string, std::string> cases[] = {
      {"[ssh]\nhost = 5\n", "invalid type for `ssh.host`: expected a string, found integer"},
      {"[ssh]\nhost = { a = 1 }\n", "invalid type for `ssh.host`: expected a string, found table"},
      {"ssh = [1]\n", "invalid type for `ssh`: expected a table, found array"},
  };
  for (const auto& [text, root] : cases) {
    auto config = load_text(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error().root_message(), root) << text;
  }
}

TEST_F(HermesConfigFile, UnreadableFilesFailWithTheirPath) {
  // The byte 0xff cannot occur in UTF-8. Such a file counts as unreadable, not as corrupt, and so
  // does a folder in the file's place.
  write_file(home / "bad.toml", std::string("[ssh]\nhost = \"\xff\"\n"));
  fs::create_directories(home / "folder.toml");
  for (const fs::path& path : {home / "bad.toml", home / "folder.toml"}) {
    auto config = load_at(path);
    ASSERT_FALSE(config) << path;
    EXPECT_EQ(config.error().message(), "could not read " + path.string());
  }
  // Root may read a file whatever its mode, so the permission case would not fail there and is
  // left out.
  if (::geteuid() != 0) {
    write_file(file, "[ssh]\nhost = \"h\"\n", 0);
    auto config = load_at(file);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "could not read " + file.string());
    ASSERT_NE(config.error().io_error(), nullptr);
    // The system's error code has to survive the wrapping, so that a caller can still recognise a
    // refused permission.
    EXPECT_EQ(config.error().io_error()->os_code, EACCES);
  }
}

TEST_F(HermesConfigFile, LoadReadsTheCorvandelHome) {
  ScopedEnv corvandel_home("CORVANDEL_HOME", home.path().string());
  write_file(file, "[ssh]\nhost = \"box\"\n");
  auto config = load();
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->ssh->host, "box");
}

TEST(HermesSshLane, ValidateReportsTheFirstFailingCheck) {
  struct Case {
    SshLane lane;
    std::string error;  // empty: valid
  };
  // The checks run in order: host empty, leading dash, allowed characters, then the command, then
  // the folder. The last case breaks all three fields and reports just the host. The host is
  // judged without its outer spaces, including the wide space U+3000, so " -box" is still caught;
  // ssh would read it as an option. Letters means ASCII letters. A line break at the end of the
  // command is refused, not trimmed. Strings with a NUL are given their length, as they would
  // otherwise end there.
  const Case cases[] = {
      {{"box", "hermes", std::nullopt}, ""},
      {{"  me@box  ", "hermes", std::nullopt}, ""},
      {{"[::1]", "hermes", std::nullopt}, ""},
      {{"me@[fe80::1]", "hermes", std::nullopt}, ""},
      {{"my_host.alias:2222", "hermes", std::nullopt}, ""},
      {{"box", "hermes", std::string()}, ""},
      {{" \t ", "hermes", std::nullopt}, "SSH host must not be empty"},
      {{"\u3000", "hermes", std::nullopt}, "SSH host must not be empty"},
      {{"-oProxyCommand=sh", "hermes", std::nullopt}, "SSH host must not start with '-' (looks like an option)"},
      {{" -box", "hermes", std::nullopt}, "SSH host must not start with '-' (looks like an option)"},
      {{"my box", "hermes", std::nullopt},
       "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {{"b\u00f6x", "hermes", std::nullopt},
       "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {{"box;id", "hermes", std::nullopt},
       "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {{"box", "  ", std::nullopt}, "remote command must not be empty"},
      {{"box", "hermes\n", std::nullopt}, "remote command must be a single line"},
      {{"box", "hermes\rx", std::nullopt}, "remote command must be a single line"},
      {{"box", std::string("her\0mes", 7), std::nullopt}, "remote command must be a single line"},
      {{"box", "hermes", std::string("/a\0b", 4)}, "remote cwd must not contain NUL"},
      {{"", "", std::string("\0", 1)}, "SSH host must not be empty"},
  };
  for (const auto& c : cases) {
    auto checked = c.lane.validate();
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(checked) << c.lane.host << ": " << checked.error().full_message();
    } else {
      ASSERT_FALSE(checked) << c.lane.host;
      EXPECT_EQ(checked.error().full_message(), c.error) << c.lane.host;
    }
  }
}

TEST(HermesSshLane, FromInputTrimsAndFillsDefaults) {
  EXPECT_EQ(SshLane::from_input("  box ", "   ", ""), (SshLane{"box", "hermes", std::nullopt}));
  EXPECT_EQ(SshLane::from_input("box", std::nullopt, std::nullopt), (SshLane{"box", "hermes", std::nullopt}));
  // The argument order differs from the fields: from_input takes host, folder, command, while
  // SshLane holds host, command, folder. Both are optional strings here, so a swap would compile.
  EXPECT_EQ(SshLane::from_input("box", " /srv ", " hermes -p x "), (SshLane{"box", "hermes -p x", "/srv"}));
  // A blank host gets no default. It stays empty and from_input reports nothing, so validate has
  // to be called to refuse it.
  SshLane blank = SshLane::from_input("   ", std::nullopt, std::nullopt);
  EXPECT_EQ(blank.host, "");
  EXPECT_EQ(blank.validate().error().full_message(), "SSH host must not be empty");
  EXPECT_EQ(default_remote_command(), "hermes");
}

}  // namespace
}  // namespace corvandel::hermes_config
