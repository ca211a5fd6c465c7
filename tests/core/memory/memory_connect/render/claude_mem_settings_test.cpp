/*
 * Checks the settings that are written for claude-mem: the keys chosen for each provider, how they
 * are merged into an existing file, and how telemetry is switched off. claude_mem_settings()
 * produces a JSON object, and settings_merge() lays it over the file's current text and returns
 * the new text. The last test looks for a globally installed copy below a home folder.
 */
#include "core/memory/memory_connect/render/claude_mem_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::memory_connect::render {
namespace {

using nlohmann::json;
using Kind = ProviderChoice::Kind;

// Switches are written as the string "true", not as JSON booleans. Claude and host get no model
// key, while openrouter gets one even when the model is empty.
TEST(ClaudeMemSettings, PerProvider) {
  const std::pair<ProviderChoice, json> cases[] = {
      {{Kind::Claude, ""}, {{"CLAUDE_MEM_PROVIDER", "claude"}, {"CLAUDE_MEM_REDACT_ENABLED", "true"}}},
      {{Kind::Host, ""}, {{"CLAUDE_MEM_PROVIDER", "host"}, {"CLAUDE_MEM_REDACT_ENABLED", "true"}}},
      {{Kind::Gemini, "gemini-2.5-flash"},
       {{"CLAUDE_MEM_PROVIDER", "gemini"},
        {"CLAUDE_MEM_GEMINI_MODEL", "gemini-2.5-flash"},
        {"CLAUDE_MEM_GEMINI_RATE_LIMITING_ENABLED", "true"},
        {"CLAUDE_MEM_REDACT_ENABLED", "true"}}},
      {{Kind::Openrouter, ""},
       {{"CLAUDE_MEM_PROVIDER", "openrouter"}, {"CLAUDE_MEM_OPENROUTER_MODEL", ""}, {"CLAUDE_MEM_REDACT_ENABLED", "true"}}},
  };
  for (const auto& [provider, expected] : cases) EXPECT_EQ(claude_mem_settings(provider), expected);
}

// Empty and blank text both count as a new file. The output is indented by two spaces, has its
// keys in alphabetical order and ends with a newline.
TEST(ClaudeMemSettings, NewFileIsWrittenWhole) {
  for (const char* text : {"", "  \n"}) {
    auto out = settings_merge(text, claude_mem_settings({Kind::Claude, ""}));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "{\n  \"CLAUDE_MEM_PROVIDER\": \"claude\",\n  \"CLAUDE_MEM_REDACT_ENABLED\": \"true\"\n}\n");
  }
}

// Keys that the new settings do not mention survive, including the Gemini model of the provider
// being replaced and the worker port.
TEST(ClaudeMemSettings, MergeOnlyAddsOrReplaces) {
  auto out = settings_merge(
      R"({"CLAUDE_MEM_PROVIDER": "gemini", "CLAUDE_MEM_GEMINI_MODEL": "g", "CLAUDE_MEM_WORKER_PORT": "37777"})",
      claude_mem_settings({Kind::Openrouter, "openrouter/model"}));
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out), json({{"CLAUDE_MEM_PROVIDER", "openrouter"},
                                     {"CLAUDE_MEM_OPENROUTER_MODEL", "openrouter/model"},
                                     {"CLAUDE_MEM_GEMINI_MODEL", "g"},
                                     {"CLAUDE_MEM_WORKER_PORT", "37777"},
                                     {"CLAUDE_MEM_REDACT_ENABLED", "true"}}));

  // Valid JSON that is not an object has no keys to keep, so the result is just the new settings.
  out = settings_merge("[1]", claude_mem_settings({Kind::Host, ""}));
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out), claude_mem_settings({Kind::Host, ""}));
}

// Only enabled is changed and the existing id is kept. Empty text gives a file that holds nothing
// but the switch.
TEST(ClaudeMemSettings, TelemetryTurnedOff) {
  auto out = telemetry_merge(R"({"enabled": true, "id": "abc"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n  \"enabled\": false,\n  \"id\": \"abc\"\n}\n");
  out = telemetry_merge("");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n  \"enabled\": false\n}\n");
}

// A trailing comma or a comment makes the merge fail instead of starting from an empty object,
// which would lose the user's settings. The two functions report it with different messages.
TEST(ClaudeMemSettings, RefusesWhatIsNotStrictJson) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\": 1,}", "invalid JSON settings"},
      {"{\"a\": 1 // c\n}", "invalid JSON settings"},
  };
  for (const auto& [text, message] : cases) {
    auto out = settings_merge(text, claude_mem_settings({Kind::Claude, ""}));
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().message(), message);
    auto telemetry = telemetry_merge(text);
    ASSERT_FALSE(telemetry) << text;
    EXPECT_EQ(telemetry.error().message(), "invalid telemetry settings");
  }
}

TEST(ClaudeMemSettings, GlobalCopyUnderHome) {
  corvandel::testing::TempDir home;
  // The system-wide places are outside the test's reach; only run where they are empty.
  if (global_claude_mem(home.path())) GTEST_SKIP() << "this machine has a global claude-mem";
  // create_directories turns the last part of the path into a folder too, so package.json exists
  // here but is not a regular file.
  std::filesystem::create_directories(home.path() / ".npm-global/lib/node_modules/claude-mem/package.json");
  EXPECT_FALSE(global_claude_mem(home.path())) << "a directory named package.json does not count";
  corvandel::testing::write_file(home.path() / ".local/lib/node_modules/claude-mem/package.json", "{}");
  EXPECT_TRUE(global_claude_mem(home.path()));
}

}  // namespace
}  // namespace corvandel::memory_connect::render
