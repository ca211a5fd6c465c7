// Codex's config.toml is written by two features: the MCP registry's
// reviewed edits and memory connect. Each must take the file the other
// left, in either order, and both write `[mcp_servers.<name>]` tables.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "core/connections/edits/edits.h"
#include "core/connections/sources/sources.h"
#include "core/memory/memory_connect/render/render.h"
#include "tests/core/connections/connection_folders.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::render {
namespace {

using nlohmann::json;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

// Lets both writers work on one config.toml in a temporary home. Each helper reads the file as the
// previous one left it, so the order of the calls in a test is the order of the edits being
// tested.
class CodexSharedConfig : public ::testing::Test {
 protected:
  connections::testing::Folders folders;
  // Has to be declared after folders, because members are initialised in declaration order and
  // this one reads folders.home.
  std::filesystem::path config = folders.home / ".codex/config.toml";

  // A missing file counts as empty text, which lets either writer go first.
  std::string text() const { return std::filesystem::exists(config) ? read_file(config) : ""; }

  // Adds or edits the registry's server as the window's review and apply do.
  void registry_sets_docs(const std::vector<std::string>& args) {
    // Sources are listed anew on each call, so the revision used below belongs to the file as it
    // is now. A failed assertion leaves only this helper, not the test that called it.
    auto sources = connections::sources(folders.project, folders.home);
    ASSERT_TRUE(sources) << sources.error().full_message();
    for (const connections::Source& source : *sources) {
      if (source.provider != "codex" || source.scope != "user" || source.kind != "mcp") continue;
      auto loaded = connections::load(source);
      ASSERT_TRUE(loaded) << loaded.error().full_message();
      // The kind of change depends on the file: the first call adds docs, and a later one has to
      // edit it.
      const bool present = loaded->document.contains("mcp_servers") && loaded->document["mcp_servers"].contains("docs");
      const connections::Change change{source.id, loaded->source.revision, "docs", present ? "edit" : "add",
                                       json{{"command", "python3"}, {"args", args}}};
      auto prepared = connections::prepare(folders.project, folders.home, change);
      ASSERT_TRUE(prepared) << prepared.error().full_message();
      // The token from the prepared review ties this apply to the change that was just reviewed.
      auto applied = connections::apply(folders.project, folders.home, change, prepared->review.token);
      ASSERT_TRUE(applied) << applied.error().full_message();
      return;
    }
    FAIL() << "no Codex source";
  }

  void memory_connects() {
    memory::registry::McpFallback fallback;
    fallback.server_name = "claude-mem";
    fallback.transport = "stdio";
    fallback.command = "npx";
    fallback.args = {"-y", "claude-mem"};
    // render() only returns the new text, so the helper writes it back for the next step to read.
    auto out = render(text(), *layout::describe("codex"), Dialect::Toml, fallback);
    ASSERT_TRUE(out) << out.error().full_message();
    write_file(config, *out);
  }

  void expect_both_servers_as_tables() {
    // The headers are searched for in the raw text because parsing cannot tell a table from an
    // inline one. The parsed values are compared afterwards. Docs is expected with "--fast", so a
    // test must have set those arguments last.
    const std::string written = text();
    EXPECT_NE(written.find("[mcp_servers.docs]\n"), std::string::npos) << written;
    EXPECT_NE(written.find("[mcp_servers.claude-mem]\n"), std::string::npos) << written;
    auto document = connections::codec::parse(connections::codec::ConfigFormat::Toml, written);
    ASSERT_TRUE(document) << written;
    EXPECT_EQ((*document)["mcp_servers"]["docs"], (json{{"command", "python3"}, {"args", {"-m", "docs", "--fast"}}}));
    EXPECT_EQ((*document)["mcp_servers"]["claude-mem"], (json{{"command", "npx"}, {"args", {"-y", "claude-mem"}}}));
  }
};

// Each writer runs twice, so both the first entry and a later change are made in a file that the
// other has touched.
TEST_F(CodexSharedConfig, RegistryThenMemory) {
  registry_sets_docs({"-m", "docs"});
  // Exact text, so the registry's table form and its key order, args before command, are fixed
  // before memory connect sees the file.
  EXPECT_EQ(text(), "[mcp_servers.docs]\nargs = [\"-m\", \"docs\"]\ncommand = \"python3\"\n");
  memory_connects();
  registry_sets_docs({"-m", "docs", "--fast"});
  memory_connects();
  expect_both_servers_as_tables();
}

TEST_F(CodexSharedConfig, MemoryThenRegistry) {
  memory_connects();
  registry_sets_docs({"-m", "docs", "--fast"});
  const std::string before = text();
  // Connecting again must leave the file identical byte for byte, including the table the registry
  // added in between.
  memory_connects();
  EXPECT_EQ(text(), before) << "connecting again changes nothing";
  expect_both_servers_as_tables();
}

}  // namespace
}  // namespace corvandel::memory_connect::render
