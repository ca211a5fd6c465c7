/*
 * Pins down the table that says, for each CLI, where its MCP configuration and instruction file
 * live, in which format, and which files may be backed up. Names typed by a user go through
 * parse_cli() to a canonical ID, describe() turns that ID into a row, and config_target() joins
 * the row with a home folder to get the file to edit. is_backup_target() answers separately
 * whether a path relative to the home is on the list of files that may be backed up.
 */
#include "core/memory/memory_connect/layout/layout.h"

#include <gtest/gtest.h>

#include "core/memory/registry/registry.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::layout {
namespace {

using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Rows and registry IDs are matched by index. The sizes are asserted first, which keeps the
// indexing within bounds.
TEST(Layout, RowsFollowTheCatalogueOrder) {
  ASSERT_EQ(rows().size(), memory::registry::kCliIds.size());
  for (size_t i = 0; i < rows().size(); ++i) {
    EXPECT_EQ(rows()[i].id, memory::registry::cli_text(memory::registry::kCliIds[i]));
  }
}

TEST(Layout, RowsThatDifferFromThePattern) {
  const CliLayout* pi = describe("pi");
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->config, ".pi/agent/mcp.json");
  EXPECT_EQ(pi->instructions, ".pi/agent/AGENTS.md");
  EXPECT_TRUE(pi->stdio_bridge);
  EXPECT_EQ(pi->section, std::vector<std::string>{"mcpServers"});

  const CliLayout* grok = describe("grok");
  ASSERT_NE(grok, nullptr);
  // Grok reads Claude's files, so its instructions go into CLAUDE.md and its backups cover two
  // claude files besides its own config.
  EXPECT_EQ(grok->instructions, ".claude/CLAUDE.md");
  EXPECT_TRUE(grok->reads_claude);
  EXPECT_EQ(grok->dialect, Dialect::Toml);
  EXPECT_EQ(grok->backups, (std::vector<std::string>{".grok/config.toml", ".claude/CLAUDE.md", ".claude.json"}));

  const CliLayout* kimi = describe("kimi");
  ASSERT_NE(kimi, nullptr);
  EXPECT_TRUE(kimi->stdio_bridge);
  EXPECT_EQ(kimi->config, ".kimi-code/mcp.json");
  // The file that is edited is mcp.json, yet config.toml leads the backup list, so the backups
  // cannot be derived from the config field alone.
  EXPECT_EQ(kimi->backups.front(), ".kimi-code/config.toml");

  const CliLayout* goose = describe("goose");
  ASSERT_NE(goose, nullptr);
  EXPECT_EQ(goose->dialect, Dialect::Yaml);
  EXPECT_EQ(goose->section, std::vector<std::string>{"extensions"});

  // These rows wait for a later release. They have no config path and no section, so there is
  // nowhere to write an entry yet.
  for (const char* id : {"kilo", "muse", "cline"}) {
    const CliLayout* row = describe(id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ships, "0.10.3") << id;
    EXPECT_FALSE(row->config) << id;
    EXPECT_TRUE(row->section.empty()) << id;
  }
  const CliLayout* freebuff = describe("freebuff");
  ASSERT_NE(freebuff, nullptr);
  // Freebuff has no release to wait for, unlike the three rows above, and no files to back up.
  EXPECT_FALSE(freebuff->ships);
  EXPECT_TRUE(freebuff->backups.empty());
}

// Spaces and tabs at the ends are dropped and case is ignored before the alias is looked up: "
// Claude-Code\t" becomes "claude-code" and then "claude".
TEST(Layout, ParseCliAcceptsTheKnownNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Claude-Code\t", "claude"}, {"AGY", "antigravity"}, {"grok-bot", "grok"},    {"kilocode", "kilo"},
      {"cursor-agent", "cursor"},    {"kimi-code", "kimi"},  {"gemini-cli", "gemini"}, {"pi", "pi"},
  };
  for (const auto& [name, id] : cases) {
    auto parsed = parse_cli(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, id) << name;
  }
}

// The message quotes the cleaned-up name, so " Hermes-Agent " is reported as hermes-agent. Blank
// input leaves nothing to quote, and the message ends in a space.
TEST(Layout, ParseCliRefusesOtherNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"copilot-cli", "unknown CLI copilot-cli"},
      {" Hermes-Agent ", "unknown CLI hermes-agent"},
      {"", "unknown CLI "},
      {"   ", "unknown CLI "},
  };
  for (const auto& [name, message] : cases) {
    auto parsed = parse_cli(name);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// Aliases and other spellings give a null pointer here, so text from a user has to pass through
// parse_cli() first.
TEST(Layout, DescribeTakesOnlyCanonicalIds) {
  EXPECT_EQ(describe("Claude"), nullptr);
  EXPECT_EQ(describe("claude-code"), nullptr);
  ASSERT_NE(describe("claude"), nullptr);
  EXPECT_EQ(describe("claude")->name, "Claude Code");
}

TEST(Layout, ConfigTargetPrefersOpenCodesJsoncFile) {
  TempDir home;
  const CliLayout& opencode = *describe("opencode");
  auto neither = config_target(home.path(), opencode);
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->path, home.path() / ".config/opencode/opencode.json");
  EXPECT_EQ(neither->dialect, Dialect::Json);

  write_file(home.path() / ".config/opencode/opencode.jsonc", "{}");
  auto jsonc = config_target(home.path(), opencode);
  ASSERT_TRUE(jsonc);
  EXPECT_EQ(jsonc->path, home.path() / ".config/opencode/opencode.jsonc");
  EXPECT_EQ(jsonc->dialect, Dialect::Jsonc);

  // With both files present the .jsonc one still wins, so the order in which they were created
  // does not matter.
  write_file(home.path() / ".config/opencode/opencode.json", "{}");
  EXPECT_EQ(config_target(home.path(), opencode)->dialect, Dialect::Jsonc);
}

TEST(Layout, ConfigTargetOfOtherRows) {
  const std::filesystem::path home = "/home/u";
  EXPECT_EQ(config_target(home, *describe("pi"))->path, "/home/u/.pi/agent/mcp.json");
  EXPECT_EQ(config_target(home, *describe("codex"))->dialect, Dialect::Toml);
  // Rows without a config path give an empty result instead of a path, and callers have to check
  // for it.
  for (const char* id : {"kilo", "muse", "cline", "freebuff"}) EXPECT_FALSE(config_target(home, *describe(id))) << id;
}

// Paths are relative to the home, so an absolute one is refused even if it names a known file. A
// doubled slash is tolerated, but a path with ".." is refused even where it would end at a valid
// target.
TEST(Layout, BackupTargets) {
  const std::pair<const char*, bool> cases[] = {
      {".claude/settings.json", true},
      {".claude/CLAUDE.md", true},
      {".claude//CLAUDE.md", true},
      {".local/bin/claude-mem", true},
      {".claude-mem/telemetry.json", true},
      {".pi/agent/mcp.json", true},
      {".kimi-code/config.toml", true},
      {".bashrc", false},
      {"/home/u/.claude.json", false},
      {"x/.claude.json", false},
      {".claude/../.claude.json", false},
      {".pi/mcp.json", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_backup_target(path), expected) << path;
}

}  // namespace
}  // namespace corvandel::memory_connect::layout
