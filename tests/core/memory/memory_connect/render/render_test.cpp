#include "core/memory/memory_connect/render/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::memory_connect::render {
namespace {

using memory::registry::McpFallback;
using nlohmann::json;

const layout::CliLayout& row(const char* id) { return *layout::describe(id); }

McpFallback stdio_server() {
  McpFallback fallback;
  fallback.server_name = "claude-mem";
  fallback.transport = "stdio";
  fallback.command = "npx";
  fallback.args = {"-y", "claude-mem@13.25.3"};
  fallback.always_load = true;
  return fallback;
}

McpFallback http_server() {
  McpFallback fallback;
  fallback.server_name = "honcho";
  fallback.transport = "http";
  fallback.url = "https://mcp.honcho.dev";
  fallback.env_names = {"HONCHO_API_KEY", "HONCHO_WORKSPACE"};
  fallback.always_load = true;
  return fallback;
}

std::string rendered(std::string_view text, const char* cli, Dialect dialect, const McpFallback& fallback) {
  auto out = render(text, row(cli), dialect, fallback);
  EXPECT_TRUE(out) << (out ? "" : out.error().full_message());
  return out ? *out : "";
}

// A file that does not exist yet is written whole: keys sorted, two
// spaces, one final line feed.
TEST(Render, NewFilesAreWrittenWhole) {
  struct Case {
    const char* cli;
    Dialect dialect;
    McpFallback fallback;
    const char* expected;
  };
  const Case cases[] = {
      {"claude", Dialect::Json, [] {
         auto f = stdio_server();
         f.args.clear();
         return f;
       }(),
       "{\n  \"mcpServers\": {\n    \"claude-mem\": {\n      \"alwaysLoad\": true,\n      \"args\": [],\n"
       "      \"command\": \"npx\",\n      \"type\": \"stdio\"\n    }\n  }\n}\n"},
      {"pi", Dialect::Json, http_server(),
       "{\n  \"mcpServers\": {\n    \"honcho\": {\n      \"args\": [\n        \"-y\",\n        \"mcp-remote@0.15.1\",\n"
       "        \"https://mcp.honcho.dev\",\n        \"--header\",\n"
       "        \"Authorization: Bearer ${HONCHO_API_KEY}\"\n      ],\n      \"command\": \"npx\",\n"
       "      \"env\": {\n        \"HONCHO_API_KEY\": \"${HONCHO_API_KEY}\",\n"
       "        \"HONCHO_WORKSPACE\": \"${HONCHO_WORKSPACE}\"\n      }\n    }\n  }\n}\n"},
      {"codex", Dialect::Toml, http_server(),
       "[mcp_servers.honcho]\nurl = \"https://mcp.honcho.dev\"\n\n[mcp_servers.honcho.http_headers]\n"
       "Authorization = \"Bearer ${HONCHO_API_KEY}\"\n"},
      {"goose", Dialect::Yaml, stdio_server(),
       "extensions:\n  claude-mem:\n    args:\n      - \"-y\"\n      - claude-mem@13.25.3\n    cmd: npx\n"
       "    enabled: true\n    timeout: 300\n    type: stdio\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rendered("", c.cli, c.dialect, c.fallback), c.expected) << c.cli;
    EXPECT_EQ(rendered(" \n\t", c.cli, c.dialect, c.fallback), c.expected) << c.cli << " (blank file)";
  }
}

// What the entry holds per CLI and transport (key names differ per CLI).
TEST(Render, EntryShapes) {
  View stdio{"s", "run", {"a", "b"}, "", {{"K", "${K}"}}, {}, false, true};
  View http{"h", "", {}, "https://x.example/mcp", {}, {{"Authorization", "Bearer ${K}"}}, true, false};
  const json headers = {{"Authorization", "Bearer ${K}"}};
  const json env = {{"K", "${K}"}};
  struct Case {
    const char* cli;
    const View& view;
    json expected;
  };
  const Case cases[] = {
      {"claude", stdio, {{"type", "stdio"}, {"command", "run"}, {"args", {"a", "b"}}, {"env", env}, {"alwaysLoad", true}}},
      {"copilot", stdio, {{"type", "stdio"}, {"command", "run"}, {"args", {"a", "b"}}, {"env", env}}},
      {"claude", http, {{"type", "http"}, {"url", "https://x.example/mcp"}, {"headers", headers}}},
      {"codex", http, {{"url", "https://x.example/mcp"}, {"http_headers", headers}}},
      {"gemini", http, {{"httpUrl", "https://x.example/mcp"}, {"headers", headers}}},
      {"antigravity", http, {{"serverUrl", "https://x.example/mcp"}, {"headers", headers}}},
      {"hermes", http, {{"url", "https://x.example/mcp"}, {"headers", headers}}},
      {"opencode", stdio, {{"type", "local"}, {"command", {"run", "a", "b"}}, {"environment", env}}},
      {"opencode", http, {{"type", "remote"}, {"url", "https://x.example/mcp"}, {"headers", headers}}},
      {"goose", stdio,
       {{"type", "stdio"}, {"cmd", "run"}, {"args", {"a", "b"}}, {"envs", env}, {"enabled", true}, {"timeout", 300}}},
      {"goose", http,
       {{"type", "streamable_http"}, {"uri", "https://x.example/mcp"}, {"headers", headers}, {"enabled", true},
        {"timeout", 300}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_value(c.cli, c.view), c.expected) << c.cli << (c.view.http ? " http" : " stdio");
  }
}

TEST(Render, HttpServerNamesOnlyTheFirstVariableInItsHeader) {
  json document = json::parse(rendered("", "claude", Dialect::Json, http_server()));
  EXPECT_EQ(document["mcpServers"]["honcho"],
            json({{"type", "http"},
                  {"url", "https://mcp.honcho.dev"},
                  {"headers", {{"Authorization", "Bearer ${HONCHO_API_KEY}"}}},
                  {"alwaysLoad", true}}));
}

TEST(Render, KimiReachesHttpServersThroughThePinnedBridge) {
  json document = json::parse(rendered("", "kimi", Dialect::Json, http_server()));
  const json& entry = document["mcpServers"]["honcho"];
  EXPECT_EQ(entry["command"], "npx");
  EXPECT_EQ(entry["args"][1], "mcp-remote@0.15.1");
  EXPECT_FALSE(entry.contains("url"));
  EXPECT_FALSE(entry.contains("headers"));
}

// An existing file changes only in the server entry: every byte before and
// after it stays, comments included.
TEST(Render, ExistingJsoncKeepsCommentsAndLayout) {
  const std::string text =
      "{\n  // the user's theme\n  \"theme\": \"dark\",   /* keep */\n  \"mcp\": {\n"
      "    \"other\": { \"type\": \"remote\", \"url\": \"https://o.example\" }\n  },\n}\n";
  const std::string out = rendered(text, "opencode", Dialect::Jsonc, stdio_server());
  EXPECT_EQ(out.substr(0, text.find("\"other\"")), text.substr(0, text.find("\"other\"")));
  EXPECT_NE(out.find("// the user's theme"), std::string::npos);
  EXPECT_NE(out.find("/* keep */"), std::string::npos);
  EXPECT_NE(out.find("\"other\": { \"type\": \"remote\", \"url\": \"https://o.example\" }"), std::string::npos);
  auto document = parse_value(out, Dialect::Jsonc);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["mcp"]["claude-mem"], json({{"type", "local"}, {"command", {"npx", "-y", "claude-mem@13.25.3"}}}));
  EXPECT_EQ(rendered(out, "opencode", Dialect::Jsonc, stdio_server()), out) << "a second render changes nothing";
}

TEST(Render, ExistingJsonEntryIsMergedNotReplaced) {
  const std::string text =
      "{\"projects\": {\"/p\": {\"allowedTools\": []}},\n \"mcpServers\": {\"claude-mem\": "
      "{\"command\": \"old\", \"args\": [\"x\", \"y\", \"z\"], \"env\": {\"MINE\": \"1\"}, \"note\": \"mine\"}}}";
  const std::string out = rendered(text, "claude", Dialect::Json, stdio_server());
  EXPECT_EQ(out.substr(0, 48), text.substr(0, 48));
  json entry = json::parse(out)["mcpServers"]["claude-mem"];
  EXPECT_EQ(entry["note"], "mine");
  EXPECT_EQ(entry["env"], json({{"MINE", "1"}}));
  EXPECT_EQ(entry["args"], json({"-y", "claude-mem@13.25.3"}));
  EXPECT_EQ(entry["command"], "npx");
  EXPECT_EQ(entry["alwaysLoad"], true);
}

TEST(Render, ExistingTomlKeepsItsTextAndGetsATableOfItsOwn) {
  const std::string text = "# my codex settings\nmodel = \"o3\"\n\n[profiles.fast]\nmodel = \"mini\" # fast one\n";
  McpFallback fallback = stdio_server();
  fallback.env_names = {"MEMORY_FILE_PATH"};
  const std::string out = rendered(text, "codex", Dialect::Toml, fallback);
  EXPECT_EQ(out,
            text +
                "\n[mcp_servers.claude-mem]\nargs = [\"-y\", \"claude-mem@13.25.3\"]\ncommand = \"npx\"\n"
                "\n[mcp_servers.claude-mem.env]\nMEMORY_FILE_PATH = \"${MEMORY_FILE_PATH}\"\n");
  EXPECT_EQ(rendered(out, "codex", Dialect::Toml, fallback), out) << "a second render changes nothing";
}

TEST(Render, ExistingTomlServerKeepsExtraKeysButItsEnvIsReplacedWhole) {
  const std::string text =
      "[mcp_servers.claude-mem] # managed\ncommand = \"old\"\nstartup_timeout_sec = 20\n"
      "env = { OLD = \"1\", MEMORY_FILE_PATH = \"/x\" }\n\n[other]\nkeep = true\n";
  McpFallback fallback = stdio_server();
  fallback.env_names = {"MEMORY_FILE_PATH"};
  const std::string out = rendered(text, "codex", Dialect::Toml, fallback);
  EXPECT_NE(out.find("[mcp_servers.claude-mem] # managed\n"), std::string::npos);
  EXPECT_NE(out.find("startup_timeout_sec = 20\n"), std::string::npos);
  EXPECT_NE(out.find("\n[other]\nkeep = true\n"), std::string::npos);
  auto document = parse_value(out, Dialect::Toml);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["mcp_servers"]["claude-mem"]["env"], json({{"MEMORY_FILE_PATH", "${MEMORY_FILE_PATH}"}}));
  EXPECT_EQ((*document)["mcp_servers"]["claude-mem"]["command"], "npx");
}

// Servers written inline, as other tools may write them, are edited in
// that form: an inline table cannot take a section of its own.
TEST(Render, InlineTomlServersAreEditedInTheirOwnForm) {
  McpFallback fallback = stdio_server();
  fallback.args = {"x"};
  const std::pair<std::string, std::string> cases[] = {
      {"mcp_servers = { docs = { command = \"d\" } }\n",
       "mcp_servers = { docs = { command = \"d\" }, claude-mem = { args = [\"x\"], command = \"npx\" } }\n"},
      {"[mcp_servers]\nclaude-mem = { command = \"y\", startup_timeout_sec = 5 }\n",
       "[mcp_servers]\nclaude-mem = { command = \"npx\", startup_timeout_sec = 5, args = [\"x\"] }\n"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string out = rendered(text, "codex", Dialect::Toml, fallback);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(rendered(out, "codex", Dialect::Toml, fallback), out) << "a second render changes nothing";
  }
}

TEST(Render, ExistingYamlKeepsComments) {
  const std::string text = "# goose\nGOOSE_MODEL: gpt # chosen\nextensions:\n  developer:\n    enabled: true\n";
  const std::string out = rendered(text, "goose", Dialect::Yaml, stdio_server());
  EXPECT_EQ(out.substr(0, text.size()), text);
  auto document = parse_value(out, Dialect::Yaml);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["extensions"]["claude-mem"]["cmd"], "npx");
  EXPECT_EQ((*document)["extensions"]["developer"], json({{"enabled", true}}));
}

TEST(Render, Refusals) {
  struct Case {
    const char* cli;
    Dialect dialect;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"claude", Dialect::Json, "[]", "invalid JSON configuration"},
      {"claude", Dialect::Json, "null", "invalid JSON configuration"},
      {"claude", Dialect::Json, "{\"a\": 1 // c\n}", "invalid JSON configuration"},
      {"claude", Dialect::Json, "{\"a\": ", "invalid JSON configuration"},
      {"opencode", Dialect::Jsonc, "[1, 2]", "invalid JSONC configuration"},
      {"goose", Dialect::Yaml, "- a\n- b\n", "invalid YAML configuration"},
      {"goose", Dialect::Yaml, "just text\n", "invalid YAML configuration"},
      {"goose", Dialect::Yaml, "a: [1\n", "invalid YAML configuration"},
      {"codex", Dialect::Toml, "[mcp_servers\n", "invalid TOML configuration"},
      {"claude", Dialect::Json, "{\"mcpServers\": \"none\"}", "config section mcpServers is not an object"},
      {"goose", Dialect::Yaml, "extensions: [a]\n", "config section extensions is not an object"},
      {"codex", Dialect::Toml, "mcp_servers = 1\n", "MCP section is not a TOML table"},
      {"codex", Dialect::Toml, "[[mcp_servers]]\nx = 1\n", "MCP section is not a TOML table"},
      {"codex", Dialect::Toml, "[mcp_servers]\nclaude-mem = \"y\"\n", "MCP server is not a TOML table"},
  };
  for (const auto& c : cases) {
    auto out = render(c.text, row(c.cli), c.dialect, stdio_server());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().message(), c.message) << c.text;
  }
}

TEST(Render, SecretGuard) {
  const std::pair<const char*, const char*> cases[] = {
      {"npx", nullptr},
      {"${HONCHO_API_KEY}", nullptr},
      {"Bearer ${HONCHO_API_KEY}", nullptr},
      {"--key=${A_1}", nullptr},
      {"${unterminated", nullptr},
      {"Bearer sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEF", "refusing to write a secret value; use ${ENV}"},
      {"${OK} ghp_abcdefghijklmnopqrstuvwxyz0123456789", "refusing to write a secret value; use ${ENV}"},
      {"${lower}", "malformed environment reference"},
      {"${WITH-HYPHEN}", "malformed environment reference"},
      {"${}", "malformed environment reference"},
      {"${OK}${bad}", "malformed environment reference"},
  };
  for (const auto& [value, message] : cases) {
    auto checked = require_env_ref(value);
    if (!message) {
      EXPECT_TRUE(checked) << value;
    } else {
      ASSERT_FALSE(checked) << value;
      EXPECT_EQ(checked.error().message(), message) << value;
    }
  }
}

TEST(Render, SecretsInTheRecordAreRefusedBeforeAnythingIsRendered) {
  McpFallback fallback = stdio_server();
  fallback.args.push_back("--token=ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  auto out = render("", row("claude"), Dialect::Json, fallback);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "refusing to write a secret value; use ${ENV}");

  fallback = stdio_server();
  fallback.env_names = {"bad-name"};
  out = render("", row("claude"), Dialect::Json, fallback);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "malformed environment reference");
}

TEST(Render, InsertServerAndOverlay) {
  json document = json::array();
  ASSERT_TRUE(insert_server(document, {"a", "b"}, "s", {{"x", 1}}));
  EXPECT_EQ(document, json({{"a", {{"b", {{"s", {{"x", 1}}}}}}}}));

  json target = {{"keep", 1}, {"env", {{"A", "1"}}}, {"args", {"x"}}};
  overlay(target, {{"env", {{"B", "2"}}}, {"args", {"y", "z"}}});
  EXPECT_EQ(target, json({{"keep", 1}, {"env", {{"A", "1"}, {"B", "2"}}}, {"args", {"y", "z"}}}));
}

TEST(ConfiguredServers, ListsNamesAndTools) {
  corvandel::testing::TempDir home;
  const auto missing = configured_servers(home.path() / "none.json", Dialect::Json, {"mcpServers"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  const auto path = home.path() / "mcp.json";
  corvandel::testing::write_file(
      path, R"({"mcpServers": {"b": {"tools": ["save", {"name": "search"}, 3, {"name": 4}]}, "a": {"tools": "x"}}})");
  auto found = configured_servers(path, Dialect::Json, {"mcpServers"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<FoundServer>{{"a", {}}, {"b", {"save", "search"}}}));

  auto elsewhere = configured_servers(path, Dialect::Json, {"servers"});
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());

  const auto toml = home.path() / "config.toml";
  corvandel::testing::write_file(toml, "[mcp_servers.honcho]\nurl = \"https://h.example\"\n");
  found = configured_servers(toml, Dialect::Toml, {"mcp_servers"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<FoundServer>{{"honcho", {}}}));

  corvandel::testing::write_file(toml, "[mcp_servers\n");
  found = configured_servers(toml, Dialect::Toml, {"mcp_servers"});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "invalid TOML configuration");
}

TEST(ReadOptionalText, RefusesLinksAndLargeFiles) {
  corvandel::testing::TempDir home;
  auto missing = read_optional_text(home.path() / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const auto exact = home.path() / "exact";
  corvandel::testing::write_file(exact, std::string(1048576, 'a'));
  auto read = read_optional_text(exact);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->size(), 1048576u);

  const auto large = home.path() / "large";
  corvandel::testing::write_file(large, std::string(1048577, 'a'));
  read = read_optional_text(large);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), large.string() + " is larger than 1 MiB");

  const auto link = home.path() / "link";
  std::filesystem::create_symlink(exact, link);
  read = read_optional_text(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "refusing to read a symlink or non-file " + link.string());

  read = read_optional_text(home.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "refusing to read a symlink or non-file " + home.path().string());
}

}  // namespace
}  // namespace corvandel::memory_connect::render
