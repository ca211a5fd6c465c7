#include "core/memory/bridge/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::memory::bridge {
namespace {

BridgeAssignment settings(std::string backend, std::string native_capture,
                          std::optional<std::string> note_model = std::nullopt) {
  return BridgeAssignment{std::move(backend), std::move(native_capture), std::move(note_model)};
}

std::string merged(std::string_view text, const BridgeAssignment& with) {
  auto result = merge_config(text, with);
  return result ? *result : "error: " + result.error().full_message();
}

TEST(MergeConfig, WritesTheKeysInOrderAndLeavesEveryOtherByte) {
  struct Case {
    const char* name;
    std::string text;
    BridgeAssignment with;
    std::string expected;
  };
  const Case cases[] = {
      {"no file", "", settings("claude-mem", "claude"),
       "[memory]\nbackend = \"claude-mem\"\nnative_capture = \"claude\"\n"},
      {"blank file", " \n\t\n", settings("claude-mem", "claude"),
       "[memory]\nbackend = \"claude-mem\"\nnative_capture = \"claude\"\n"},
      {"appended after other tables and comments", "# mine\n[log]\nlevel = \"info\" # kept",
       settings("files", "", "claude/sonnet"),
       "# mine\n[log]\nlevel = \"info\" # kept\n\n[memory]\nbackend = \"files\"\nnative_capture = \"\"\n"
       "note_model = \"claude/sonnet\"\n"},
      {"existing keys keep their places", "[memory] # here\nnative_capture = \"x\"  # ids\nbackend = 'old'\n\n[log]\nlevel = \"info\"\n",
       settings("mcp:https://m.example/mcp", "codex"),
       "[memory] # here\nnative_capture = \"codex\"  # ids\nbackend = \"mcp:https://m.example/mcp\"\n\n[log]\nlevel = "
       "\"info\"\n"},
      {"no note model keeps the entry", "[memory]\nnote_model = \"kept\"\n", settings("files", ""),
       "[memory]\nnote_model = \"kept\"\nbackend = \"files\"\nnative_capture = \"\"\n"},
      {"a note model replaces it", "[memory]\nnote_model = \"old\"\n", settings("files", "", "new"),
       "[memory]\nnote_model = \"new\"\nbackend = \"files\"\nnative_capture = \"\"\n"},
      {"a blank note model is still written", "", settings("files", "", ""),
       "[memory]\nbackend = \"files\"\nnative_capture = \"\"\nnote_model = \"\"\n"},
      {"quotes are escaped", "", settings("a\"b", "c\\d"),
       "[memory]\nbackend = \"a\\\"b\"\nnative_capture = \"c\\\\d\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(merged(c.text, c.with), c.expected) << c.name;
}

TEST(MergeConfig, RefusesTextThatIsNotTomlOrAMemoryThatIsNoTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"[memory\nbackend = \"files\"\n", "memory bridge config is not valid TOML"},
      {"a = = 1\n", "memory bridge config is not valid TOML"},
      {"memory = \"files\"\n", "[memory] is not a TOML table"},
      {"memory = { backend = \"files\" }\n", "[memory] is not a TOML table"},
      {"[[memory]]\nbackend = \"files\"\n", "[memory] is not a TOML table"},
  };
  for (const Case& c : cases) {
    auto result = merge_config(c.text, settings("files", ""));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.expected) << c.text;
  }
  // The parser's own description comes along as the cause.
  auto broken = merge_config("[memory\n", settings("files", ""));
  ASSERT_FALSE(broken);
  EXPECT_GT(broken.error().chain().size(), 1u);
}

TEST(ValidatedConfig, ChecksTheWholeMergedFileAsTheUserConfiguration) {
  const std::filesystem::path path = "/home/u/.corvandel/config.toml";
  struct Case {
    std::string text;
    BridgeAssignment with;
    std::string expected;  // "ok" or the error
  };
  const std::string backend_rule =
      "`memory.backend` must be empty, `files`, `mcp:` plus an http(s) URL with no credentials, or a backend id "
      "such as claude-mem";
  const std::string capture_rule =
      "`memory.native_capture` must be a comma-separated list of ids such as claude,codex (empty for none)";
  const std::string model_rule =
      "`memory.note_model` must be a model id of 1\u2013120 letters, digits and ._-:/ that does not start with -, or "
      "empty";
  const Case cases[] = {
      {"", settings("claude-mem", "claude, codex"), "ok"},
      {"", settings("claude-mem", "claude,"), path.string() + ":3:1: " + capture_rule},
      {"", settings("claude-mem", "Claude"), path.string() + ":3:1: " + capture_rule},
      {"", settings("files", "", "-m"), path.string() + ":4:1: " + model_rule},
      {"", settings("files", "", std::string(121, 'm')), path.string() + ":4:1: " + model_rule},
      {"", settings("files", "", "opencode/nebius-1.5"), "ok"},
      {"", settings("mcp:https://memory.example/mcp/v1", ""), "ok"},
      {"", settings("mcp:https://user@memory.example/mcp", ""), path.string() + ":2:1: " + backend_rule},
      {"", settings("mcp:", ""), path.string() + ":2:1: " + backend_rule},
      {"", settings("has space", ""), path.string() + ":2:1: " + backend_rule},
      {"", settings(std::string(64, 'b'), ""), "ok"},
      {"", settings(std::string(65, 'b'), ""), path.string() + ":2:1: " + backend_rule},
  };
  for (const Case& c : cases) {
    auto result = validated_config(path, c.text, c.with);
    EXPECT_EQ(result ? "ok" : result.error().message(), c.expected) << c.with.backend << " " << c.with.native_capture;
  }
}

TEST(ValidatedConfig, AnIssueElsewhereInTheFileBlocksTheSaveAndIssuesAreJoined) {
  auto result = validated_config("/c.toml", "[nope]\nx = 1\n", settings("has space", ""));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("/c.toml:1:"), std::string::npos) << result.error().message();
  EXPECT_NE(result.error().message().find("; /c.toml:"), std::string::npos) << result.error().message();
  auto merged_text = validated_config("/c.toml", "[log]\nlevel = \"info\"\n", settings("files", "claude"));
  ASSERT_TRUE(merged_text) << merged_text.error().full_message();
  EXPECT_EQ(*merged_text, "[log]\nlevel = \"info\"\n\n[memory]\nbackend = \"files\"\nnative_capture = \"claude\"\n");
}

TEST(ValidatedConfig, ABrokenFileOnDiskIsRefusedAndNotTouched) {
  corvandel::testing::TempDir home;
  const auto path = home / "config.toml";
  const std::string broken = "[memory\nbackend = \"files\"\n";
  corvandel::testing::write_file(path, broken, 0600);
  auto result = validated_config(path, corvandel::testing::read_file(path), settings("claude-mem", "claude"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "memory bridge config is not valid TOML");
  EXPECT_EQ(corvandel::testing::read_file(path), broken);
}

TEST(BridgeAssignment, JsonKeepsFieldOrderAndLeavesOutAnAbsentNoteModel) {
  BridgeAssignment without = settings("claude-mem", "claude");
  without.native_setup = true;
  EXPECT_EQ(to_json(without).dump(),
            R"({"backend":"claude-mem","nativeCapture":"claude","nativeSetup":true,"bridgeActive":true})");
  EXPECT_EQ(to_json(settings("files", "", "")).dump(),
            R"({"backend":"files","nativeCapture":"","noteModel":"","nativeSetup":false,"bridgeActive":true})");
}

registry::NativeSetup setup(registry::CliId cli, bool capture) {
  registry::NativeSetup native;
  native.cli = cli;
  native.capabilities.capture = capture;
  return native;
}

registry::ToolRecord tool(std::string id, registry::ToolKind kind = registry::ToolKind::Memory) {
  registry::ToolRecord record;
  record.id = std::move(id);
  record.kind = kind;
  record.native = {setup(registry::CliId::Codex, false), setup(registry::CliId::Claude, false),
                   setup(registry::CliId::Claude, true), setup(registry::CliId::Opencode, true)};
  return record;
}

TEST(Assign, NativeCaptureListsNativelyConnectedCapturingClisOnce) {
  using Rows = std::vector<ConnectedCli>;
  struct Case {
    const char* name;
    Rows rows;
    std::string native_capture;
    bool native_setup;
  };
  const Case cases[] = {
      {"no rows", {}, "", false},
      {"native and translate", {{"claude", "native"}, {"codex", "translate"}}, "claude", true},
      {"translate only", {{"claude", "translate"}, {"opencode", "translate"}}, "", false},
      {"native without a capturing setup", {{"codex", "native"}, {"kimi", "native"}}, "", true},
      {"twice the same CLI, in row order", {{"opencode", "native"}, {"claude", "native"}, {"opencode", "native"}},
       "opencode,claude", true},
      {"mode compared exactly", {{"claude", "Native"}}, "", false},
  };
  for (const Case& c : cases) {
    BridgeAssignment got = assign(tool("claude-mem"), c.rows, std::nullopt);
    EXPECT_EQ(got.native_capture, c.native_capture) << c.name;
    EXPECT_EQ(got.native_setup, c.native_setup) << c.name;
    EXPECT_TRUE(got.bridge_active) << c.name;
  }
}

TEST(Assign, BackendFollowsTheKindAndTheNoteModelIsTrimmed) {
  EXPECT_EQ(assign(tool("claude-mem"), {}, std::nullopt).backend, "claude-mem");
  EXPECT_EQ(assign(tool("instruction-files", registry::ToolKind::Rules), {}, std::nullopt).backend, "files");
  EXPECT_EQ(assign(tool("mem0"), {}, std::nullopt).note_model, std::nullopt);
  EXPECT_EQ(assign(tool("mem0"), {}, std::string(" \t ")).note_model, std::optional<std::string>(""));
  EXPECT_EQ(assign(tool("mem0"), {}, std::string(" claude/haiku\n")).note_model,
            std::optional<std::string>("claude/haiku"));
}

}  // namespace
}  // namespace corvandel::memory::bridge
