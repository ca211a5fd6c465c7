/*
 * Checks which setup each CLI gets for a memory tool: the vendor's own installer commands, an MCP
 * fallback entry, or a skip with its reason. Most tests hand decide() a temporary home, a tool
 * record, the CLI IDs and a lookup that stands in for PATH, then compare the whole list of
 * decisions in order. Files written into the temporary home play the part of existing agent
 * configuration. The later tests call the smaller helpers directly, such as the split into primary
 * and alternate setups and the filter for runnable commands.
 */
#include "core/memory/memory_connect/guards/guards.h"

#include <gtest/gtest.h>

#include <set>

#include "core/memory/registry/load.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::guards {
namespace {

using memory::registry::Command;
using memory::registry::ToolRecord;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// The full catalogue is also passed to decide(), which has to recognise other memory tools in a
// configuration and name them in its reasons.
const std::vector<ToolRecord>& catalogue() {
  const auto& loaded = memory::load::tools();
  EXPECT_TRUE(loaded);
  return *loaded;
}

// The ID must be in the catalogue, because the result of the search is dereferenced without a
// check.
const ToolRecord& tool(const char* id) { return *memory::load::find(catalogue(), id); }

// The lambda owns its set, so the lookup stays valid after this function returns. The string_view
// is turned into a string because a plain std::set<std::string> cannot be searched with a view.
Lookup on_path(std::set<std::string> programs) {
  return [programs = std::move(programs)](std::string_view program) { return programs.count(std::string(program)) > 0; };
}

// A failed decide() is recorded here and becomes an empty list, so the caller's comparison still
// runs without touching a missing value.
std::vector<Decision> decided(const TempDir& home, const ToolRecord& record, const std::vector<std::string>& clis,
                              const Lookup& found) {
  auto decisions = decide(home.path(), record, catalogue(), clis, found);
  EXPECT_TRUE(decisions) << (decisions ? "" : decisions.error().full_message());
  return decisions ? *decisions : std::vector<Decision>{};
}

// The default badge suits tools that both store and look up memories; tests for the others pass
// their own.
Decision native(const char* cli, std::vector<Command> commands, const char* badge = "capture+recall") {
  return Decision{cli, Native{std::move(commands), badge}};
}

// The record must have an MCP fallback. The expected badge is "recall" even for tools whose native
// setup has "capture+recall".
Decision fallback(const char* cli, const ToolRecord& record) { return Decision{cli, Fallback{*record.mcp_fallback, "recall"}}; }

// The made-up CLI "nope" gets the rule-file reason and not "unknown CLI", so the kind of tool is
// judged before the CLI name. An empty CLI list gives an empty result for both kinds of tool.
TEST(Guards, RuleFilesAreNeverInstalled) {
  TempDir home;
  const char* reason = "instruction files are rule files, not a memory tool to install";
  EXPECT_EQ(decided(home, tool("instruction-files"), {"claude", "nope"}, on_path({"npx"})),
            (std::vector<Decision>{skip("claude", reason), skip("nope", reason)}));
  EXPECT_TRUE(decided(home, tool("instruction-files"), {}, on_path({})).empty());
  EXPECT_TRUE(decided(home, tool("claude-mem"), {}, on_path({})).empty());
}

// npx is available, so none of these skips is due to a missing installer. "Claude" is unknown
// because decide() expects canonical lower-case IDs and does not normalise them.
TEST(Guards, CliRowsThatAreAlwaysSkipped) {
  TempDir home;
  EXPECT_EQ(decided(home, tool("claude-mem"), {"Claude", "kilo", "muse", "cline", "freebuff"}, on_path({"npx"})),
            (std::vector<Decision>{
                skip("Claude", "unknown CLI Claude"),
                skip("kilo", "Kilo memory mapping waits for 0.10.3"),
                skip("muse", "Muse memory mapping waits for 0.10.3"),
                skip("cline", "Cline memory mapping waits for 0.10.3"),
                skip("freebuff", "Freebuff stays terminal-only, so Corvandel does not register a memory tool for it"),
            }));
}

// Whether grok is skipped depends on what else is planned and on what the claude configuration
// already holds.
TEST(Guards, GrokIsCoveredThroughClaudeCode) {
  TempDir home;
  const Lookup npx = on_path({"npx"});
  const Decision covered =
      skip("grok", "Grok Build reads the claude config, so this plan does not register a second server or a second hook");
  const Decision claude = native("claude", {{"npx", "claude-mem@13.25.3", "install", "--ide", "claude"}});
  // Grok is listed first and still skipped, so the whole CLI list is taken into account and not
  // just the entries before it.
  EXPECT_EQ(decided(home, tool("claude-mem"), {"grok", "claude"}, npx), (std::vector<Decision>{covered, claude}));

  // With no claude in the plan and nothing in its configuration, grok gets an installer of its
  // own.
  EXPECT_EQ(decided(home, tool("claude-mem"), {"grok"}, npx),
            (std::vector<Decision>{native("grok", {{"npx", "claude-mem@13.25.3", "grok", "install"}})}));
  write_file(home.path() / ".claude/settings.json", R"({"hooks": {"SessionStart": "claude-mem hook"}})");
  // The same request as before now gives a skip, because the hook in .claude/settings.json already
  // mentions claude-mem.
  EXPECT_EQ(decided(home, tool("claude-mem"), {"grok"}, npx), (std::vector<Decision>{covered}));

  // The same pair of CLIs with another tool gives a different reason, so the text depends on the
  // tool as well.
  EXPECT_EQ(decided(home, tool("basic-memory"), {"grok", "claude"}, on_path({"bm"})),
            (std::vector<Decision>{
                skip("grok", "Grok Build reads ~/.claude, so this plan leaves Grok's own config and hooks untouched"),
                native("claude", {{"bm", "install", "claude-code"}})}));
}

// A different memory tool blocks the setup, but the tool's own entry does not, so connecting the
// same tool again stays possible.
TEST(Guards, AnotherMemoryToolInTheConfigurationBlocks) {
  TempDir home;
  const Lookup npx = on_path({"npx"});
  // Holds both the tool's own entry and Honcho's. The reason names only Honcho.
  write_file(home.path() / ".codex/config.toml",
             "[mcp_servers.claude-mem]\ncommand = \"npx\"\n\n[mcp_servers.honcho]\nurl = \"https://h.example\"\n");
  EXPECT_EQ(decided(home, tool("claude-mem"), {"codex"}, npx),
            (std::vector<Decision>{
                skip("codex", "Codex already has memory search from Honcho, so Corvandel will not add a second one")}));

  write_file(home.path() / ".codex/config.toml", "[mcp_servers.claude-mem]\ncommand = \"npx\"\n");
  EXPECT_EQ(decided(home, tool("claude-mem"), {"codex"}, npx),
            (std::vector<Decision>{native("codex", {{"npx", "claude-mem@13.25.3", "install", "--ide", "codex-cli"}})}));

  // A server is recognised by its tools too.
  write_file(home.path() / ".cursor/mcp.json", R"({"mcpServers": {"kg": {"tools": ["search_nodes"]}}})");
  EXPECT_EQ(decided(home, tool("claude-mem"), {"cursor"}, npx),
            (std::vector<Decision>{skip(
                "cursor",
                "Cursor already has memory search from MCP memory server, so Corvandel will not add a second one")}));
}

// claude could be decided without trouble and comes first, but the error for gemini replaces the
// whole result. There is no partial list that a caller could act on.
TEST(Guards, AnUnreadableConfigurationFailsTheWholeList) {
  TempDir home;
  write_file(home.path() / ".gemini/settings.json", "{ not json");
  auto decisions = decide(home.path(), tool("claude-mem"), catalogue(), {"claude", "gemini"}, on_path({"npx"}));
  ASSERT_FALSE(decisions);
  EXPECT_EQ(decisions.error().message(), "invalid JSON configuration");
}

// Goes through the choice in order: an installer that may be used, then the MCP fallback, then a
// skip if neither exists.
TEST(Guards, NativeSetupOrFallback) {
  TempDir home;
  const auto& honcho = tool("honcho");
  // The vendor's installer runs when it is found.
  EXPECT_EQ(decided(home, honcho, {"codex"}, on_path({"npm", "codex-honcho"})),
            (std::vector<Decision>{native("codex", {{"codex-honcho", "install"}})}));
  // npm alone is not enough: codex-honcho is not found, so the MCP entry is used instead of a
  // global install.
  EXPECT_EQ(decided(home, honcho, {"codex", "pi", "cursor"}, on_path({"npm"})),
            (std::vector<Decision>{fallback("codex", honcho), fallback("pi", honcho), fallback("cursor", honcho)}));
  // Not verified: the fallback stands in.
  EXPECT_EQ(decided(home, tool("claude-mem"), {"gemini"}, on_path({"npx"})),
            (std::vector<Decision>{fallback("gemini", tool("claude-mem"))}));
  // No installer that can be pinned: the HTTP entry stands in, whatever is on PATH.
  EXPECT_EQ(decided(home, tool("mem0"), {"cursor"}, on_path({"npx"})),
            (std::vector<Decision>{fallback("cursor", tool("mem0"))}));
  EXPECT_EQ(decided(home, honcho, {"claude"}, on_path({"uvx"})), (std::vector<Decision>{fallback("claude", honcho)}));
  // gbrain recalls only; without its program and for a CLI it has no setup for.
  EXPECT_EQ(decided(home, tool("gbrain"), {"codex"}, on_path({"gbrain"})),
            (std::vector<Decision>{native("codex", {{"gbrain", "setup", "codex"}}, "recall")}));
  // A copy, because the catalogue's record is const and shared by the tests. Without a fallback
  // and with an empty PATH, only the skip is left.
  ToolRecord bare = tool("gbrain");
  bare.mcp_fallback.reset();
  EXPECT_EQ(decided(home, bare, {"codex"}, on_path({})),
            (std::vector<Decision>{skip("codex", "no runnable installer for Codex and no MCP config to translate")}));
}

// Four setups have the preferred role but only "first" may be used: the others are unverified,
// planned for a later release or still contain a placeholder.
TEST(Guards, PrimarySetupsBeforeAlternatesAndOnlyEligibleOnes) {
  TempDir home;
  ToolRecord record = tool("gbrain");
  record.native.clear();
  // Builds a codex setup that is eligible as it stands, so each variant below is ruled out by the
  // single field it changes. The capabilities {true, false} lead to the badge "capture".
  auto setup = [](std::string program, std::string role) {
    memory::registry::NativeSetup s;
    s.cli = memory::registry::CliId::Codex;
    s.commands = {{std::move(program), "install"}};
    s.role = std::move(role);
    s.capabilities = {true, false};
    return s;
  };
  // Added before the preferred ones, so a choice by list position alone would pick it and fail the
  // test.
  record.native.push_back(setup("alt", "alternate"));
  auto unverified = setup("unverified", "preferred");
  unverified.verified = false;
  record.native.push_back(unverified);
  auto later = setup("later", "preferred");
  later.ships = "0.10.3";
  record.native.push_back(later);
  auto placeholder = setup("placeholder", "preferred");
  placeholder.placeholders = {"user"};
  record.native.push_back(placeholder);
  record.native.push_back(setup("first", "preferred"));

  const Lookup all = on_path({"alt", "unverified", "later", "placeholder", "first"});
  EXPECT_EQ(decided(home, record, {"codex"}, all), (std::vector<Decision>{native("codex", {{"first", "install"}}, "capture")}));
  // Without "first" on PATH the alternate is taken, although the programs of the three ineligible
  // preferred setups are found.
  EXPECT_EQ(decided(home, record, {"codex"}, on_path({"alt", "unverified", "later", "placeholder"})),
            (std::vector<Decision>{native("codex", {{"alt", "install"}}, "capture")}));

  const auto candidates = native_commands(record, "codex");
  // native_commands() sorts by CLI and role only, so the ineligible setups are counted here:
  // unverified, later, placeholder and first make four. Eligibility is applied afterwards.
  ASSERT_EQ(candidates.primary.size(), 4u);
  ASSERT_EQ(candidates.alternate.size(), 1u);
  EXPECT_EQ(candidates.alternate[0]->commands[0][0], "alt");
  EXPECT_TRUE(native_commands(record, "claude").primary.empty());
}

// The program is compared by its file name, so a full path to npm counts, while npx and upper-case
// NPM do not. The flag is enough even without an install word, and an empty command is accepted as
// harmless input.
TEST(Guards, GlobalNpmInstalls) {
  const std::pair<Command, bool> cases[] = {
      {{"npm", "i", "-g", "x"}, true},
      {{"/usr/local/bin/npm", "install", "--global", "x"}, true},
      {{"npm", "-g"}, true},
      {{"npx", "-g", "x"}, false},
      {{"npm", "install", "--global=true", "x"}, false},
      {{"NPM", "install", "-g", "x"}, false},
      {{"npm", "install", "x"}, false},
      {{}, false},
  };
  for (const auto& [argv, expected] : cases) EXPECT_EQ(forbidden_global_npm(argv), expected) << ::testing::PrintToString(argv);
}

// Three commands drop out for different reasons: the first is a global npm install although npm is
// found, the second is empty, and the third is not on PATH. The other two keep their arguments and
// order.
TEST(Guards, RunnableKeepsOrderAndDropsTheRest) {
  const std::vector<Command> commands = {{"npm", "install", "-g", "a"}, {}, {"missing"}, {"b", "1"}, {"c"}};
  EXPECT_EQ(runnable(commands, on_path({"npm", "b", "c"})), (std::vector<Command>{{"b", "1"}, {"c"}}));
}

// One matching name is enough. An empty name list and a missing file both give false rather than
// an error.
TEST(Guards, FileMentions) {
  TempDir home;
  write_file(home.path() / "a.json", R"({"mcpServers": {"claude-mem": {}}})");
  EXPECT_TRUE(file_mentions(home.path() / "a.json", {"nope", "claude-mem"}));
  EXPECT_FALSE(file_mentions(home.path() / "a.json", {}));
  EXPECT_FALSE(file_mentions(home.path() / "a.json", {"honcho"}));
  EXPECT_FALSE(file_mentions(home.path() / "missing.json", {"claude-mem"}));
}

}  // namespace
}  // namespace corvandel::memory_connect::guards
