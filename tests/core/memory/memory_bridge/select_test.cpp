/*
 * Checks how the text of the backend setting becomes a decision, which credential variable belongs
 * to an MCP address, and which store is finally opened. described flattens a Selected into one
 * line so that the tables can compare strings. The open_backend test then shows that an
 * unavailable backend still gets the local file store, while "off" gets none.
 */
#include "core/memory/memory_bridge/select.h"

#include <gtest/gtest.h>

#include "core/memory/memory_bridge/file_store.h"
#include "tests/core/memory/memory_bridge/bridge_fixture.h"

namespace corvandel::memory_bridge {
namespace {

namespace fs = std::filesystem;

// An empty optional means off. Otherwise the branch for the held alternative gives its name and
// the one detail worth comparing. A new alternative needs its own branch, since nothing follows
// the last one.
std::string described(const std::optional<Selected>& selected) {
  if (!selected) return "off";
  return std::visit(
      [](const auto& choice) -> std::string {
        using T = std::decay_t<decltype(choice)>;
        if constexpr (std::is_same_v<T, Selected::Files>) return "files";
        if constexpr (std::is_same_v<T, Selected::Unavailable>) return "unavailable: " + choice.message;
        if constexpr (std::is_same_v<T, Selected::Mcp>) return "mcp " + choice.url;
        if constexpr (std::is_same_v<T, Selected::ClaudeMem>) return "claude-mem " + choice.worker.base_url;
      },
      selected->choice);
}

TEST(SelectedResolve, TurnsTheBackendTextIntoADecision) {
  testing::BridgeWorld world;
  const std::string vendor = "unavailable: " + std::string(kNoVendorTransport);
  struct Case {
    std::string backend;
    std::string decision;
  };
  // Blanks are trimmed around the text and again after "mcp:", but case counts: "Files" is an
  // unknown name. An "mcp:" without an http or https address is off, while an unknown name is
  // unavailable with a message.
  const Case cases[] = {
      {"", "off"},
      {" \t", "off"},
      {"files", "files"},
      {"  files\n", "files"},
      {"Files", vendor},
      {"honcho", vendor},
      {"mem0", vendor},
      {" mcp:  https://memory.example/mcp/ ", "mcp https://memory.example/mcp/"},
      {"mcp:http://127.0.0.1:9/x?y", "mcp http://127.0.0.1:9/x?y"},
      {"mcp:", "off"},
      {"mcp:   ", "off"},
      {"mcp:ftp://memory.example/", "off"},
      {"mcp:memory.example/mcp", "off"},
      {"MCP:https://memory.example/", vendor},
  };
  for (const Case& c : cases) EXPECT_EQ(described(Selected::resolve(c.backend, world.root() / "home")), c.decision) << c.backend;
}

TEST(SelectedResolve, ClaudeMemWithoutAReadyWorkerIsUnavailable) {
  testing::BridgeWorld world;
  // Cleared so that a port set in the surrounding environment cannot lead to a running worker.
  corvandel::testing::ScopedEnv port("CLAUDE_MEM_WORKER_PORT", std::nullopt);
  std::string decision = described(Selected::resolve("claude-mem", world.root() / "home"));
  EXPECT_EQ(decision, "unavailable: A ready local claude-mem worker (v13.25.3 or newer) is unavailable.");
}

TEST(CredentialVariable, IsTheFirstNameOfTheCatalogueRecordServingExactlyThatUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> variable;
  };
  // Addresses are compared as plain text, so a trailing slash or a capital in the host is already
  // another address and gets no variable.
  const Case cases[] = {
      {"https://mcp.honcho.dev", "HONCHO_API_KEY"},
      {"https://mcp.honcho.dev/", std::nullopt},
      {"https://mcp.mem0.ai/mcp", "MEM0_API_KEY"},
      {"https://MCP.mem0.ai/mcp", std::nullopt},
      {"https://mcp.supermemory.ai/mcp", std::nullopt},  // a record that names no variable
      {"https://memory.example/mcp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(credential_variable(c.url), c.variable) << c.url;
}

TEST(OpenBackend, LocalFilesServeFilesAndUnreachableVendorsAndNothingServesOff) {
  testing::BridgeWorld world;
  for (const char* backend : {"files", "Files", "honcho"}) {
    auto store = open_backend(backend, world.project());
    ASSERT_TRUE(store) << backend;
    // The cast looks at the concrete type behind the store pointer. "Files" and "honcho" resolve
    // to unavailable above, yet open the same store as "files".
    EXPECT_NE(dynamic_cast<FileStore*>(store.get()), nullptr) << backend;
  }
  for (const char* backend : {"", "mcp:", "mcp:ftp://x/"}) EXPECT_EQ(open_backend(backend, std::nullopt), nullptr) << backend;
  // No request is made through this store, so the address need not exist.
  auto mcp = open_backend("mcp:https://memory.example/mcp", std::nullopt);
  ASSERT_TRUE(mcp);
  EXPECT_EQ(dynamic_cast<FileStore*>(mcp.get()), nullptr);
}

}  // namespace
}  // namespace corvandel::memory_bridge
