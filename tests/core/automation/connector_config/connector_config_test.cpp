/*
 * Writes connector settings into temporary folders and checks what the loader makes of them. A
 * load has two layers, an error outside and an absent file inside, which is why the tests
 * dereference the result twice before they reach the settings. Malformed content and unreadable
 * files give different front messages, with the cause further down the error chain. The remaining
 * tests cover where the home folder comes from, how long messages are cut, and the posting
 * function, which is shared by the whole process and has to be cleared by the test that installs
 * it.
 */
#include "core/automation/connector_config/connector_config.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::connector {
namespace {

namespace fs = std::filesystem;
using config::ChannelSettings;
using config::FleetConfig;
using config::QiroSettings;
using corvandel::testing::TempDir;

// The outcome of loading `text` as a settings file: "none", "corrupt: ..."
// with the reader's error, or "ok".
std::string load_text(const TempDir& dir, const std::string& text) {
  const fs::path file = dir / "connectors.json";
  corvandel::testing::write_file(file, text);
  auto loaded = config::load_at(file);
  if (!loaded) {
    const auto chain = loaded.error().chain();
    EXPECT_EQ(chain.front(), "corrupt Fleet config at " + file.string());
    // The front of the chain names the file and the next link holds the reader's own error, so
    // that one is passed on for the failure output.
    return "corrupt: " + (chain.size() > 1 ? chain[1] : "");
  }
  return *loaded ? "ok" : "none";
}

TEST(ConnectorSettings, CorruptFilesAndSkippedKeys) {
  TempDir dir;
  struct Case {
    std::string text;
    bool ok;
  };
  // A byte order mark and text after the object are refused. Null is fine for a whole section but
  // not for relayUrl, and a number in quotes or a boolean in quotes is not converted. Key names
  // are case-sensitive: "Qiro" and "RelayUrl" count as unknown keys, which are skipped whatever
  // type their value has.
  const Case cases[] = {
      {"", false},
      {" \n\t", false},
      {"\xEF\xBB\xBF{}", false},
      {"{}", true},
      {"{}\n", true},
      {"{} x", false},
      {R"({"qiro":null,"hermes":null})", true},
      {R"({"qiro":{"relayUrl":null}})", false},
      {R"({"qiro":{"enabled":"true"}})", false},
      {R"({"qiro":{"pollSeconds":-1}})", false},
      {R"({"qiro":{"pollSeconds":2.5}})", false},
      {R"({"qiro":{"channels":[{"name":"ops","postRuns":null}]}})", false},
      {R"({"qiro":{},"qiro":{}})", false},
      {R"({"qiro":{"enabled":true,"enabled":true}})", false},
      {R"({"qiro":{"channels":[{"name":"a","name":"b"}]}})", false},
      {R"({"hermes":{"repos":{"a":"x","a":"y"}}})", false},
      {R"({"qiro":{"repos":{"a":1}}})", false},
      {R"({"Qiro":5,"other":[1,{"x":null}],"qiro":{"RelayUrl":3,"channels":[{"extra":true}]}})", true},
      {R"({"qiro":{"agents":[{"timeoutSecs":null,"provider":null,"channels":["a"]}]}})", true},
  };
  for (const Case& c : cases) {
    const std::string outcome = load_text(dir, c.text);
    if (c.ok) {
      EXPECT_EQ(outcome, "ok") << c.text;
    } else {
      EXPECT_TRUE(outcome.starts_with("corrupt: ")) << c.text << " -> " << outcome;
    }
  }
}

TEST(ConnectorSettings, DefaultsAndValues) {
  TempDir dir;
  const fs::path file = dir / "connectors.json";
  corvandel::testing::write_file(file, R"({"qiro":{"enabled":true,"relayUrl":"ws://relay","RelayUrl":"ignored",
      "channels":[{"name":"ops"},{"name":"dev","id":"c1","defaultAgent":"bot","postRuns":true},{"name":"ops","postRuns":true}],
      "repos":{"b":"y","a":"w","a":"x"},"pollSeconds":9},"hermes":{}})");
  auto loaded = config::load_at(file);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().full_message());
  const FleetConfig& fleet = **loaded;
  ASSERT_TRUE(fleet.qiro);
  EXPECT_TRUE(fleet.qiro->enabled);
  // "RelayUrl" is another key and not a repeat of "relayUrl", so it neither overrides the value
  // nor makes the file corrupt.
  EXPECT_EQ(fleet.qiro->relay_url, "ws://relay");
  EXPECT_EQ(fleet.qiro->relay_domain, std::nullopt);
  EXPECT_EQ(fleet.qiro->poll_seconds, 9u);
  EXPECT_EQ(fleet.qiro->repos, (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
  ASSERT_EQ(fleet.qiro->channels.size(), 3u);
  // A channel without an id gets an empty string, while a missing default agent is an absent
  // value; callers have to test the two differently.
  EXPECT_EQ(fleet.qiro->channels[0], (ChannelSettings{"ops", "", std::nullopt, false, false}));
  EXPECT_EQ(fleet.qiro->channels[1], (ChannelSettings{"dev", "c1", "bot", true, false}));
  // The first channel of a name wins.
  EXPECT_EQ(config::find_channel(*fleet.qiro, "ops"), &fleet.qiro->channels[0]);
  EXPECT_EQ(config::find_channel(*fleet.qiro, "OPS"), nullptr);
  EXPECT_TRUE(fleet.hermes && !fleet.hermes->enabled);

  corvandel::testing::write_file(file, R"({"qiro":{}})");
  loaded = config::load_at(file);
  ASSERT_TRUE(loaded && *loaded);
  // An empty section is present and equal to default-constructed settings, unlike a section that
  // is missing.
  EXPECT_EQ((*loaded)->qiro, QiroSettings{});
  EXPECT_EQ((*loaded)->qiro->poll_seconds, 5u);
}

TEST(ConnectorSettings, MissingAndUnreadableFiles) {
  TempDir dir;
  auto missing = config::load_at(dir / "connectors.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  // A folder stands where the file should be, so the path exists but cannot be read as a file.
  fs::create_directories(dir / "folder" / "connectors.json");
  // The byte 0xFF never occurs in UTF-8. Such a file is reported as unreadable, not as corrupt,
  // even though its JSON structure is complete.
  corvandel::testing::write_file(dir / "bytes" / "connectors.json", "{\"qiro\":{\"relayUrl\":\"\xff\"}}");
  for (const fs::path& file : {dir / "folder" / "connectors.json", dir / "bytes" / "connectors.json"}) {
    auto loaded = config::load_at(file);
    ASSERT_FALSE(loaded) << file;
    EXPECT_EQ(loaded.error().message(), "could not read " + file.string());
    EXPECT_GE(loaded.error().chain().size(), 2u);
  }
}

TEST(ConnectorSettings, HomeIsTheCorvandelHome) {
  TempDir dir;
  {
    // The inner block limits this variable's lifetime, so it is undone before the second half of
    // the test sets its own environment.
    corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (dir / "custom").string());
    EXPECT_EQ(home_dir(), dir / "custom");
    corvandel::testing::write_file(dir / "custom" / "connectors.json", "{\"qiro\":{}}");
    auto loaded = config::load();
    ASSERT_TRUE(loaded && *loaded && (*loaded)->qiro);
  }
  // With CORVANDEL_HOME unset the folder is derived from HOME. Both are set here, so the result
  // does not depend on the environment of whoever runs the test.
  corvandel::testing::ScopedEnv unset("CORVANDEL_HOME", std::nullopt);
  corvandel::testing::ScopedEnv user_home("HOME", dir.path().string());
  EXPECT_EQ(home_dir(), dir / ".corvandel");
}

TEST(ConnectorText, CapMessageCountsCharacters) {
  const std::string wide = "é";  // two bytes, one character
  struct Case {
    std::string text;
    std::string expected;
  };
  // 3800 characters is the longest text left whole. At 3801 one character is dropped and the
  // marker is added after the cut, so the result is longer than the limit itself.
  const Case cases[] = {
      {std::string(3800, 'a'), std::string(3800, 'a')},
      {std::string(3801, 'a'), std::string(3800, 'a') + "\n…(truncated)"},
  };
  for (const Case& c : cases) EXPECT_EQ(qiro::text::cap_message(c.text), c.expected);
  std::string wide_text;
  for (int i = 0; i < 3801; ++i) wide_text += wide;
  std::string wide_cut;
  for (int i = 0; i < 3800; ++i) wide_cut += wide;
  EXPECT_EQ(qiro::text::cap_message(wide_text), wide_cut + "\n…(truncated)");
  // 3800 wide characters take 7600 bytes and still pass uncut, which a limit counted in bytes
  // would not allow.
  EXPECT_EQ(qiro::text::cap_message(wide_cut), wide_cut);
}

TEST(ConnectorPost, FailsUntilARelayIsInstalled) {
  const QiroSettings settings;
  auto refused = qiro::post::post_once("/home", settings, "ops", "text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "posting to the Qiro relay is not available in this build");

  std::string seen;
  // The installed function refers to the local variable seen and stays in place for later calls in
  // this process.
  qiro::post::set_post_once([&](const fs::path& home, const QiroSettings&, const std::string& channel,
                                const std::string& text) -> Result<std::string> {
    seen = home.string() + "|" + channel + "|" + text;
    return std::string("event-1");
  });
  auto posted = qiro::post::post_once("/home", settings, "ops", "text");
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
  // leave behind a function that refers to a destroyed local.
  qiro::post::set_post_once({});
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, "event-1");
  EXPECT_EQ(seen, "/home|ops|text");
}

}  // namespace
}  // namespace corvandel::connector
