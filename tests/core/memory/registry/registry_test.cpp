#include "core/memory/registry/registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::memory::registry {
namespace {

// A small valid record; each field can be replaced and lines added at the
// top level, inside [detection] and after it.
struct Spec {
  std::string format = "1";
  std::string id = "tool";
  std::string docs_url = "https://example.test/docs";
  std::string top;
  std::string capabilities = "[capabilities]\ncapture = true\nrecall = false\n";
  std::string detection;
  std::string tail;
};

std::string record(const Spec& spec) {
  return "format = " + spec.format + "\nid = \"" + spec.id +
         "\"\nname = \"Tool\"\nsummary = \"A tool.\"\ndocs_url = \"" + spec.docs_url + "\"\n" + spec.top + "\n" +
         spec.capabilities + "\n[detection]\n" + spec.detection + "\n" + spec.tail;
}

std::string native(const std::string& cli, const std::string& extra = "",
                   const std::string& source_url = "https://example.test/native") {
  return "[[native]]\ncli = \"" + cli + "\"\nsource_url = \"" + source_url +
         "\"\ncapabilities = { capture = true, recall = true }\n" + extra + "\n";
}

std::string fallback(const std::string& extra) {
  return "[mcp_fallback]\nserver_name = \"tool\"\nsource_url = \"https://example.test/fallback\"\n" + extra + "\n";
}

std::string setting(const std::string& name, const std::string& value,
                    const std::string& source = "https://example.test/s") {
  return "[[recommended_settings]]\nname = \"" + name + "\"\nvalue = \"" + value + "\"\nsource_url = \"" + source +
         "\"\n";
}

// "ok", or the error's text.
std::string outcome(const Spec& spec) {
  auto parsed = parse_tool("tool.toml", record(spec));
  return parsed ? "ok" : parsed.error().full_message();
}

TEST(ParseTool, ChecksRunInOrderAndNameTheFirstFailure) {
  struct Case {
    Spec spec;
    std::string expected;
  };
  const std::string http_fallback = "transport = \"http\"\n";
  const std::vector<Case> cases = {
      {{.format = "2"}, "tool.toml: format is 2, the supported format is 1"},
      {{.id = "Mem0"}, "tool.toml: id must be lowercase ascii words separated by hyphens"},
      {{.id = ""}, "tool.toml: id must be lowercase ascii words separated by hyphens"},
      {{.id = "-mem0"}, "tool.toml: id must be lowercase ascii words separated by hyphens"},
      {{.id = "mem0-"}, "tool.toml: id must be lowercase ascii words separated by hyphens"},
      {{.id = "basic--memory"}, "tool.toml: id must be lowercase ascii words separated by hyphens"},
      {{.id = "basic_memory"}, "tool.toml: id must be lowercase ascii words separated by hyphens"},
      {{.id = "mem0"}, "ok"},
      {{.id = "basic-memory"}, "ok"},
      {{.docs_url = "http://example.test/docs"}, "tool.toml: docs_url must be an https URL"},
      {{.docs_url = "HTTPS://example.test/docs"}, "tool.toml: docs_url must be an https URL"},
      {{.tail = native("claude", "role = \"Preferred\"")},
       "tool.toml: native role for claude must be preferred or alternate"},
      {{.tail = native("claude", "role = \"alternate\"")}, "ok"},
      {{.tail = native("codex", "ships = \"0.10.4\"")}, "tool.toml: native ships for codex must be 0.10.2 or 0.10.3"},
      {{.tail = native("codex", "ships = \"0.10.3\"")}, "ok"},
      {{.tail = native("cursor", "commands = []")}, "ok"},
      {{.tail = native("cursor", "commands = [[]]")}, "tool.toml: a cursor command has an empty or multiline argument"},
      {{.tail = native("cursor", "commands = [[\"npx\", \"\"]]")},
       "tool.toml: a cursor command has an empty or multiline argument"},
      {{.tail = native("cursor", "commands = [[\"npx\"], [\"a\\nb\"]]")},
       "tool.toml: a cursor command has an empty or multiline argument"},
      {{.tail = native("cursor", "commands = [[\"npx\", \"two words\"]]")}, "ok"},
      {{.tail = fallback("transport = \"sse\"")}, "tool.toml: mcp_fallback transport must be stdio or http"},
      {{.tail = fallback("transport = \"HTTP\"")}, "tool.toml: mcp_fallback transport must be stdio or http"},
      {{.tail = fallback(http_fallback + "url = \"https://mcp.example.test/?key=1\"")},
       "tool.toml: mcp_fallback url must not carry a query or userinfo"},
      {{.tail = fallback(http_fallback + "url = \"https://user@mcp.example.test/\"")},
       "tool.toml: mcp_fallback url must not carry a query or userinfo"},
      {{.tail = fallback(http_fallback)}, "ok"},            // an empty url passes
      {{.tail = fallback("transport = \"stdio\"")}, "ok"},  // so does an empty command
      {{.tail = fallback(http_fallback + "env_names = [\"HONCHO_API_KEY\", \"honcho_key\"]")},
       "tool.toml: honcho_key is not an environment variable name"},
      {{.tail = "[mcp_fallback]\nserver_name = \"x\"\ntransport = \"http\"\nsource_url = \"http://x\"\n"},
       "tool.toml: mcp_fallback source_url must be an https URL"},
      {{.tail = native("claude", "", "http://example.test/native")},
       "tool.toml: native source_url must be an https URL"},
      {{.tail = setting("CLAUDE_MEM_REDACT_ENABLED", "true")}, "ok"},
      {{.tail = setting("TOKEN", "BEARER abc")}, "tool.toml: recommended setting TOKEN has a secret-looking value"},
      {{.tail = setting("TOKEN", "bearer-abc")}, "ok"},
      {{.tail = setting("KEY", "my_API_KEY_here")}, "tool.toml: recommended setting KEY has a secret-looking value"},
      {{.tail = setting("KEY", "SK-abc")}, "tool.toml: recommended setting KEY has a secret-looking value"},
      {{.tail = setting("KEY", "hch-v3-abc")}, "tool.toml: recommended setting KEY has a secret-looking value"},
      {{.tail = setting("LONG", std::string(80, 'x'))}, "ok"},
      {{.tail = setting("LONG", std::string(81, 'x'))},
       "tool.toml: recommended setting LONG has a secret-looking value"},
      {{.tail = setting("lower", "true")}, "tool.toml: lower is not an environment variable name"},
      {{.tail = setting("NAME", "true", "http://example.test/s")},
       "tool.toml: recommended setting source must be an https URL"},
      {{.detection = "env_names = [\"A_1\", \"HONCHO_API_KEY\"]"}, "ok"},
      {{.detection = "env_names = [\"honcho_api_key\"]"},
       "tool.toml: honcho_api_key is not an environment variable name"},
      {{.detection = "env_names = [\"_KEY\"]"}, "tool.toml: _KEY is not an environment variable name"},
      {{.detection = "env_names = [\"1KEY\"]"}, "tool.toml: 1KEY is not an environment variable name"},
      {{.detection = "env_names = [\"\"]"}, "tool.toml:  is not an environment variable name"},
      // Order: docs_url before the native setups, native before the fallback,
      // the fallback before settings, settings before detection names.
      {{.docs_url = "http://x", .tail = native("claude", "role = \"Preferred\"")},
       "tool.toml: docs_url must be an https URL"},
      {{.detection = "env_names = [\"bad\"]", .tail = native("claude", "role = \"x\"")},
       "tool.toml: native role for claude must be preferred or alternate"},
      {{.tail = native("claude", "role = \"x\"") + fallback("transport = \"sse\"")},
       "tool.toml: native role for claude must be preferred or alternate"},
      {{.tail = fallback("transport = \"sse\"") + setting("X", "Bearer y")},
       "tool.toml: mcp_fallback transport must be stdio or http"},
      {{.detection = "env_names = [\"bad\"]", .tail = setting("X", "Bearer y")},
       "tool.toml: recommended setting X has a secret-looking value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.spec), c.expected) << record(c.spec);
  }
}

TEST(ParseTool, ReaderRefusalsNameTheFieldAndWhatWasExpected) {
  struct Case {
    Spec spec;
    std::string expected;  // inside "does not match the registry format (…)"
  };
  const std::vector<Case> cases = {
      {{.top = "colour = \"red\""},
       "unknown field `colour` in struct ToolRecord, expected one of `format`, `id`, `name`, `summary`, "
       "`docs_url`, `kind`, `capabilities`, `detection`, `native`, `mcp_fallback`, `recommended_settings` at "
       "`colour` (line 6)"},
      {{.detection = "mcp_name = [\"x\"]"},
       "unknown field `mcp_name` in struct DetectionSignature, expected one of `mcp_names`, `command_markers`, "
       "`url_markers`, `binaries`, `state_dirs`, `env_names`, `ports`, `port_formula`, `plugin_ids`, "
       "`hook_markers`, `tools_list_markers`, `instruction_files`, `user_instruction_files` at "
       "`detection.mcp_name` (line 12)"},
      {{.tail = "[capabilities.extra]\n"},
       "unknown field `extra` in struct Capabilities, expected `capture` or "
       "`recall` at `capabilities.extra` (line 13)"},
      {{.tail = native("claude", "colour = 1")},
       "unknown field `colour` in struct NativeSetup, expected one of `cli`, `commands`, `in_app`, `source_url`, "
       "`capabilities`, `inherits`, `ships`, `role`, `verified`, `placeholders`, `notes` at `native[0].colour` "
       "(line 17)"},
      {{.tail = fallback("transport = \"http\"\nheaders = []")},
       "unknown field `headers` in struct McpFallback, expected one of `server_name`, `transport`, `command`, "
       "`args`, `url`, `env_names`, `always_load`, `source_url`, `notes` at `mcp_fallback.headers` (line 17)"},
      {{.tail = setting("A", "b") + "secret = false\n"},
       "unknown field `secret` in struct RecommendedSetting, expected one of `name`, `value`, `source_url`, "
       "`notes` at `recommended_settings[0].secret` (line 17)"},
      {{.detection = "port_formula = { base = 1, mod_uid = 2, file = \"x\" }"},
       "unknown field `file` in struct PortFormula, expected one of `base`, `mod_uid`, `settings_file`, "
       "`settings_key` at `detection.port_formula.file` (line 12)"},
      {{.detection = "port_formula = { base = 37700 }"},
       "missing field `mod_uid` in struct PortFormula at `detection.port_formula` (line 12)"},
      {{.detection = "ports = [6767, 70000]"},
       "invalid value: integer `70000`, expected u16 at `detection.ports[1]` (line 12)"},
      {{.detection = "ports = [-1]"}, "invalid value: integer `-1`, expected u16 at `detection.ports[0]` (line 12)"},
      {{.format = "-1"}, "invalid value: integer `-1`, expected u32 at `format` (line 1)"},
      {{.format = "4294967296"}, "invalid value: integer `4294967296`, expected u32 at `format` (line 1)"},
      {{.format = "\"1\""}, "invalid type: string, expected u32 at `format` (line 1)"},
      {{.detection = "binaries = \"bm\""},
       "invalid type: string, expected a sequence at `detection.binaries` (line 12)"},
      {{.detection = "binaries = [\"bm\", 1]"},
       "invalid type: integer, expected a string at `detection.binaries[1]` (line 12)"},
      {{.tail = native("agy")},
       "unknown variant `agy` of enum CliId, expected one of `claude`, `codex`, `copilot`, `opencode`, `kilo`, "
       "`antigravity`, `pi`, `goose`, `muse`, `kimi`, `grok`, `hermes`, `gemini`, `cursor`, `cline`, `freebuff` "
       "at `native[0].cli` (line 14)"},
      {{.tail = native("Claude")},
       "unknown variant `Claude` of enum CliId, expected one of `claude`, `codex`, `copilot`, `opencode`, "
       "`kilo`, `antigravity`, `pi`, `goose`, `muse`, `kimi`, `grok`, `hermes`, `gemini`, `cursor`, `cline`, "
       "`freebuff` at `native[0].cli` (line 14)"},
      {{.tail = native("grok", "inherits = 1")},
       "invalid type: integer, expected enum CliId at `native[0].inherits` (line 17)"},
      {{.top = "kind = \"memories\""},
       "unknown variant `memories` of enum ToolKind, expected `memory` or `rules` at `kind` (line 6)"},
      {{.tail = "[[native]]\ncli = \"claude\"\nsource_url = \"https://example.test/n\"\n"},
       "missing field `capabilities` in struct NativeSetup at `native[0]` (line 13)"},
      {{.tail = "[[native]]\ncli = \"claude\"\ncapabilities = { capture = true, recall = true }\n"},
       "missing field `source_url` in struct NativeSetup at `native[0]` (line 13)"},
      {{.tail =
            "[[native]]\nsource_url = \"https://example.test/n\"\ncapabilities = { capture = true, recall = true }\n"},
       "missing field `cli` in struct NativeSetup at `native[0]` (line 13)"},
      {{.tail = "[[native]]\ncli = \"claude\"\nsource_url = \"https://x\"\ncapabilities = { capture = true }\n"},
       "missing field `recall` in struct Capabilities at `native[0].capabilities` (line 16)"},
      {{.tail = "[mcp_fallback]\nserver_name = \"x\"\nsource_url = \"https://x\"\n"},
       "missing field `transport` in struct McpFallback at `mcp_fallback` (line 13)"},
      {{.top = "mcp_fallback = \"x\""},
       "invalid type: string, expected option of struct McpFallback at `mcp_fallback` (line 6)"},
      {{.tail = native("claude", "verified = \"yes\"")},
       "invalid type: string, expected a boolean at `native[0].verified` (line 17)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.spec), "tool.toml: does not match the registry format (" + c.expected + ")") << record(c.spec);
  }
}

TEST(ParseTool, RefusesAMissingDetectionTableAndBrokenToml) {
  const std::string without_detection =
      "format = 1\nid = \"t\"\nname = \"T\"\nsummary = \"S\"\ndocs_url = \"https://x\"\n"
      "[capabilities]\ncapture = true\nrecall = true\n";
  auto parsed = parse_tool("mem0.toml", without_detection);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().full_message(),
            "mem0.toml: does not match the registry format (missing field `detection` in struct ToolRecord)");

  auto twice = parse_tool("mem0.toml", "format = 1\nformat = 1\n");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().full_message().starts_with("mem0.toml: does not match the registry format ("))
      << twice.error().full_message();
  EXPECT_NE(twice.error().full_message().find("(line 2, column"), std::string::npos) << twice.error().full_message();
}

TEST(ParseTool, AbsentKeysTakeTheirDefaults) {
  auto parsed = parse_tool("tool.toml", record({.tail = native("claude") + fallback("transport = \"stdio\"")}));
  ASSERT_TRUE(parsed) << parsed.error().full_message();
  EXPECT_EQ(parsed->kind, ToolKind::Memory);
  EXPECT_EQ(parsed->detection, DetectionSignature{});
  EXPECT_FALSE(parsed->detection.port_formula);
  EXPECT_TRUE(parsed->recommended_settings.empty());
  ASSERT_EQ(parsed->native.size(), 1u);
  const NativeSetup& setup = parsed->native[0];
  EXPECT_EQ(setup.ships, "0.10.2");
  EXPECT_EQ(setup.role, "preferred");
  EXPECT_TRUE(setup.verified);
  EXPECT_FALSE(setup.inherits);
  EXPECT_TRUE(setup.commands.empty() && setup.in_app.empty() && setup.placeholders.empty() && setup.notes.empty());
  ASSERT_TRUE(parsed->mcp_fallback);
  EXPECT_EQ(*parsed->mcp_fallback,
            (McpFallback{.server_name = "tool", .transport = "stdio", .source_url = "https://example.test/fallback"}));
}

// The setup sub-records may be written as arrays of their values in field
// order, stopping after the last one given.
TEST(ParseTool, SubRecordsReadAlsoAsArraysInFieldOrder) {
  const std::string positional =
      "native = [[\"grok\", [[\"npx\", \"x\"]], [], \"https://example.test/n\", { capture = true, recall = false }, "
      "\"claude\"]]\n"
      "mcp_fallback = [\"tool\", \"stdio\", \"npx\", [\"-y\", \"x@1.0.0\"], \"\", [], true, "
      "\"https://example.test/f\"]\n"
      "recommended_settings = [[\"A_B\", \"true\", \"https://example.test/s\"]]\n";
  auto parsed = parse_tool("tool.toml", record({.top = positional, .detection = "port_formula = [37700, 100]"}));
  ASSERT_TRUE(parsed) << parsed.error().full_message();
  ASSERT_EQ(parsed->native.size(), 1u);
  EXPECT_EQ(parsed->native[0], (NativeSetup{.cli = CliId::Grok,
                                            .commands = {{"npx", "x"}},
                                            .source_url = "https://example.test/n",
                                            .capabilities = {true, false},
                                            .inherits = CliId::Claude}));
  EXPECT_EQ(*parsed->mcp_fallback, (McpFallback{.server_name = "tool",
                                                .transport = "stdio",
                                                .command = "npx",
                                                .args = {"-y", "x@1.0.0"},
                                                .always_load = true,
                                                .source_url = "https://example.test/f"}));
  ASSERT_EQ(parsed->recommended_settings.size(), 1u);
  EXPECT_EQ(parsed->recommended_settings[0].source_url, "https://example.test/s");
  EXPECT_EQ(parsed->detection.port_formula, (PortFormula{.base = 37700, .mod_uid = 100}));

  const std::vector<std::pair<Spec, std::string>> refused = {
      {{.top = "native = [[\"claude\", [], []]]"},
       "missing field `source_url` in struct NativeSetup at `native[0]` (line 6)"},
      {{.top = "native = [[\"claude\", [], [], \"https://x\", { capture = true, recall = true }, \"claude\", "
               "\"0.10.2\", \"preferred\", true, [], \"\", \"extra\"]]"},
       "invalid length 12, expected at most 11 values for struct NativeSetup at `native[0]` (line 6)"},
      {{.top = "mcp_fallback = [\"tool\", \"stdio\", \"npx\"]"},
       "missing field `source_url` in struct McpFallback at `mcp_fallback` (line 6)"},
      // Only the four setup sub-records take the array form.
      {{.capabilities = "capabilities = [true, true]\n"},
       "invalid type: array, expected struct Capabilities at `capabilities` (line 7)"},
  };
  for (const auto& [spec, expected] : refused) {
    EXPECT_EQ(outcome(spec), "tool.toml: does not match the registry format (" + expected + ")") << record(spec);
  }
}

TEST(RegistryError, TravelsAsTheErrorsCauseWithItsParts) {
  auto refused = require_https("claude-mem.toml", "docs_url", "http://x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "claude-mem.toml: docs_url must be an https URL");
  const auto* cause = refused.error().find<RegistryError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->source, "claude-mem.toml");
  EXPECT_EQ(cause->message, "docs_url must be an https URL");

  EXPECT_TRUE(require_env_name("x.toml", "CLAUDE_MEM_1"));
  EXPECT_EQ(require_env_name("x.toml", "Claude").error().message(),
            "x.toml: Claude is not an environment variable name");
}

TEST(WorkerPort, AddsTheUidModuloAndCapsAt65535) {
  struct Case {
    PortFormula formula;
    std::uint32_t uid;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{.base = 37700, .mod_uid = 100}, 501, 37701},     {{.base = 37700, .mod_uid = 100}, 1000, 37700},
      {{.base = 37700, .mod_uid = 0}, 501, 37700},       {{.base = 65500, .mod_uid = 100}, 99, 65535},
      {{.base = 65535, .mod_uid = 65535}, 65534, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(worker_port(c.formula, c.uid), c.port) << c.formula.base << " " << c.uid;
}

TEST(CliId, TextsRoundTripAndOnlyExactTextsParse) {
  for (CliId cli : kCliIds) EXPECT_EQ(parse_cli(cli_text(cli)), cli) << cli_text(cli);
  EXPECT_EQ(cli_text(CliId::Antigravity), "antigravity");
  EXPECT_FALSE(parse_cli("agy"));
  EXPECT_FALSE(parse_cli("Claude"));
  EXPECT_FALSE(parse_cli(""));
}

}  // namespace
}  // namespace corvandel::memory::registry
