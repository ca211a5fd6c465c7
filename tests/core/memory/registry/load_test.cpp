#include "core/memory/registry/load.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/registry/load_internal.h"

namespace corvandel::memory::load {
namespace {

using registry::CliId;
using registry::ToolKind;

std::vector<std::string> clis_of(const registry::ToolRecord& record) {
  std::vector<std::string> clis;
  for (const auto& setup : record.native) clis.emplace_back(registry::cli_text(setup.cli));
  return clis;
}

TEST(BuiltInCatalogue, EveryRecordLoadsInOrderWithItsSetups) {
  auto catalogue = load_bundled();
  ASSERT_TRUE(catalogue) << catalogue.error().full_message();
  struct Expected {
    const char* id;
    ToolKind kind;
    std::vector<std::string> native_clis;
    const char* fallback_transport;  // "" for none
    std::size_t settings;
  };
  const std::vector<Expected> expected = {
      {"claude-mem",
       ToolKind::Memory,
       {"claude", "codex", "cursor", "opencode", "antigravity", "kimi", "hermes", "grok", "gemini"},
       "stdio",
       1},
      {"honcho", ToolKind::Memory, {"claude", "codex", "hermes", "cursor"}, "http", 0},
      {"supermemory", ToolKind::Memory, {"claude", "opencode", "muse"}, "http", 0},
      {"mem0", ToolKind::Memory, {}, "http", 0},
      {"basic-memory", ToolKind::Memory, {"claude", "codex", "pi"}, "stdio", 0},
      {"gbrain", ToolKind::Memory, {"claude", "codex"}, "stdio", 0},
      {"mcp-memory", ToolKind::Memory, {}, "stdio", 0},
      {"instruction-files", ToolKind::Rules, {}, "", 0},
  };
  ASSERT_EQ(catalogue->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& record = (*catalogue)[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(record.id, want.id);
    EXPECT_EQ(record.kind, want.kind);
    EXPECT_EQ(clis_of(record), want.native_clis);
    EXPECT_EQ(record.mcp_fallback ? record.mcp_fallback->transport : "", want.fallback_transport);
    if (record.mcp_fallback) {
      EXPECT_TRUE(record.mcp_fallback->always_load);
    }
    EXPECT_EQ(record.recommended_settings.size(), want.settings);
  }
}

TEST(BuiltInCatalogue, HoldsTheFactsItsReadersRelyOn) {
  const auto& catalogue = tools();
  ASSERT_TRUE(catalogue) << catalogue.error().full_message();
  const auto* claude_mem = find(*catalogue, "claude-mem");
  ASSERT_NE(claude_mem, nullptr);
  ASSERT_EQ(claude_mem->recommended_settings.size(), 1u);
  EXPECT_EQ(claude_mem->recommended_settings[0].name, "CLAUDE_MEM_REDACT_ENABLED");
  EXPECT_EQ(claude_mem->recommended_settings[0].value, "true");
  EXPECT_EQ(claude_mem->detection.port_formula,
            (registry::PortFormula{37700, 100, ".claude-mem/settings.json", "CLAUDE_MEM_WORKER_PORT"}));
  EXPECT_EQ(claude_mem->mcp_fallback->server_name, "claude-mem");
  for (const auto& setup : claude_mem->native) {
    EXPECT_EQ(setup.commands.at(0).at(0), "npx");
    EXPECT_EQ(setup.capabilities, (registry::Capabilities{true, true}));
    EXPECT_EQ(setup.inherits, setup.cli == CliId::Grok ? std::optional(CliId::Claude) : std::nullopt);
    EXPECT_EQ(setup.verified, setup.cli != CliId::Gemini);
  }
  for (const char* id : {"honcho", "mem0"}) {
    const auto* record = find(*catalogue, id);
    ASSERT_NE(record, nullptr);
    ASSERT_FALSE(record->mcp_fallback->env_names.empty()) << id;
  }
  EXPECT_EQ(find(*catalogue, "honcho")->mcp_fallback->env_names[0], "HONCHO_API_KEY");
  EXPECT_EQ(find(*catalogue, "mem0")->mcp_fallback->env_names[0], "MEM0_API_KEY");
  EXPECT_EQ(find(*catalogue, "Claude-mem"), nullptr);
}

// The package a command fetches by name before it runs or installs it, if
// any: what a package runner runs, what a package manager installs, or
// what an agent's plugin installer fetches from the npm registry. Other
// programs run as installed.
std::optional<std::string> fetched_package(const registry::Command& command) {
  const auto after = [&](std::size_t from) -> std::optional<std::string> {
    auto word = std::find_if(command.begin() + static_cast<std::ptrdiff_t>(from), command.end(),
                             [](const std::string& w) { return !w.starts_with("-"); });
    if (word == command.end()) return std::string();
    return word->starts_with("npm:") ? word->substr(4) : *word;
  };
  const auto sub = [&](std::size_t at, std::initializer_list<std::string_view> names) {
    return command.size() > at && std::find(names.begin(), names.end(), command[at]) != names.end();
  };
  const std::string& program = command.at(0);
  if (program == "npx" || program == "bunx" || program == "pnpx" || program == "uvx") return after(1);
  if ((program == "npm" || program == "pnpm" || program == "yarn" || program == "bun") &&
      sub(1, {"exec", "x", "dlx", "install", "i", "add"})) {
    return after(2);
  }
  if (program == "pipx" && sub(1, {"run", "install"})) return after(2);
  if (program == "uv" && sub(1, {"tool"}) && sub(2, {"run", "install"})) return after(3);
  if ((program == "opencode" || program == "kilo") && sub(1, {"plugin"})) return after(2);
  if (program == "pi" && sub(1, {"install"})) return after(2);
  return std::nullopt;
}

// Whatever a command of the whole catalogue would fetch names an exact
// version: npm's "name@1.2.3", or the Python index's "name==1.2.3".
TEST(BuiltInCatalogue, EveryPackageACommandFetchesNamesAnExactVersion) {
  const std::regex pinned(R"(^(@[a-z0-9._-]+/)?[a-zA-Z0-9._-]+(@|==)\d+\.\d+\.\d+$)");
  const auto& catalogue = tools();
  ASSERT_TRUE(catalogue);
  std::vector<registry::Command> runs;
  for (const auto& record : *catalogue) {
    for (const auto& setup : record.native) runs.insert(runs.end(), setup.commands.begin(), setup.commands.end());
    if (record.mcp_fallback && !record.mcp_fallback->command.empty()) {
      registry::Command command{record.mcp_fallback->command};
      command.insert(command.end(), record.mcp_fallback->args.begin(), record.mcp_fallback->args.end());
      runs.push_back(command);
    }
  }
  std::size_t checked = 0;
  for (const auto& command : runs) {
    ASSERT_FALSE(command.empty());
    const std::optional<std::string> package = fetched_package(command);
    if (!package) continue;
    EXPECT_TRUE(std::regex_match(*package, pinned)) << "unpinned: " << *package << " in " << command[0];
    ++checked;
  }
  EXPECT_GT(checked, 10u);

  // The rule knows every way the catalogue's commands once fetched a package.
  for (const registry::Command& unpinned : std::vector<registry::Command>{
           {"npx", "mcp-add", "--name", "x"},
           {"npx", "-y", "claude-mem"},
           {"uvx", "honcho-cli", "install"},
           {"npm", "install", "-g", "@honcho-ai/codex-honcho"},
           {"opencode", "plugin", "@honcho-ai/opencode-honcho", "--global"},
           {"pi", "install", "npm:@honcho-ai/pi-honcho"},
           {"bunx", "opencode-supermemory@latest", "install"},
       }) {
    const std::optional<std::string> package = fetched_package(unpinned);
    ASSERT_TRUE(package) << unpinned[1];
    EXPECT_FALSE(std::regex_match(*package, pinned)) << *package;
  }
  EXPECT_TRUE(std::regex_match(*fetched_package({"uvx", "honcho-cli==1.4.0", "install"}), pinned));
  EXPECT_EQ(fetched_package({"codex-honcho", "install"}), std::nullopt);
}

const detail::BundledRecord kGood{"good.toml",
                                  "format = 1\nid = \"good\"\nname = \"G\"\nsummary = \"S\"\ndocs_url = "
                                  "\"https://x\"\n[capabilities]\ncapture = true\nrecall = true\n[detection]\n"};
const detail::BundledRecord kBad{"bad.toml", "format = 2\n"};
const detail::BundledRecord kWorse{"worse.toml",
                                   "format = 2\nid = \"w\"\nname = \"W\"\nsummary = \"S\"\ndocs_url = "
                                   "\"https://x\"\n[capabilities]\ncapture = true\nrecall = true\n[detection]\n"};

TEST(LoadRecords, TheFirstFailureStopsTheLoadAndABadRecordComesBeforeADuplicateId) {
  struct Case {
    std::vector<detail::BundledRecord> records;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{kGood, kGood}, "registry: two tools share an id"},
      {{kGood, kGood, kWorse}, "worse.toml: format is 2, the supported format is 1"},
      {{kWorse, kBad}, "worse.toml: format is 2, the supported format is 1"},
      {{kGood, kBad, kWorse}, "bad.toml: does not match the registry format (missing field `id` in struct ToolRecord)"},
  };
  for (const auto& c : cases) {
    auto loaded = detail::load_records(c.records);
    ASSERT_FALSE(loaded) << c.expected;
    EXPECT_EQ(loaded.error().message(), c.expected);
    EXPECT_NE(loaded.error().find<registry::RegistryError>(), nullptr);
  }
  auto one = detail::load_records(std::vector{kGood});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at(0).id, "good");
}

TEST(OnceCatalogue, KeepsAFailureAndRunsTheLoaderOnceForConcurrentFirstCallers) {
  std::atomic<int> runs = 0;
  detail::OnceCatalogue cell([&]() -> Result<Catalogue> {
    ++runs;
    return fail(registry::RegistryError{"claude-mem.toml", "format is 2, the supported format is 1"}.to_error());
  });
  std::vector<const Result<Catalogue>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&cell, &slot] { slot = &cell.get(); });
  for (auto& thread : threads) thread.join();
  for (const auto* result : seen) EXPECT_EQ(result, &cell.get());
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(cell.get());
  EXPECT_EQ(cell.get().error().message(), "claude-mem.toml: format is 2, the supported format is 1");
  EXPECT_EQ(runs, 1);
}

TEST(Tools, AnswersTheSameSharedCatalogueEveryTime) {
  const auto& first = tools();
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(&first, &tools());
  EXPECT_EQ(first->size(), 8u);
}

}  // namespace
}  // namespace corvandel::memory::load
