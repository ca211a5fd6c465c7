// The ACP agent catalogue: lookups by chat agent id and the rows that the
// agent picker and the launch rely on.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/chat/acp_catalog.h"

namespace corvandel::chat::acp_catalog {
namespace {

// Matching is exact: the prefix is required and lower-case, the name keeps its case, a trailing
// space is not trimmed, and a doubled prefix finds nothing.
TEST(AcpCatalog, OnlyAnExactAcpIdFindsItsEntry) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"acp:gemini", "gemini"}, {"acp:hermes", "hermes"}, {"acp:Gemini", std::nullopt},
      {"acp:", std::nullopt},   {"acp", std::nullopt},    {"gemini", std::nullopt},
      {"acp:gemini ", std::nullopt}, {"ACP:kimi", std::nullopt}, {"acp:acp:kimi", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<AcpEntry> found = entry(c.id);
    // Reduces a hit to its name and a miss to nullopt, so one comparison covers both kinds of row.
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.name) << c.id;
  }
}

// The full list is compared in order, so adding, removing or moving a row in the catalogue means
// updating the names here.
TEST(AcpCatalog, TwentyAgentsInPickerOrderEachWithAProgram) {
  std::vector<std::string> names;
  for (const AcpEntry& row : entries()) {
    names.push_back(row.name);
    // A row without a program could not be launched, and one without a label or hint would leave
    // the user nothing to read.
    EXPECT_FALSE(row.command.empty()) << row.name;
    EXPECT_FALSE(row.label.empty()) << row.name;
    EXPECT_FALSE(row.install_hint.empty()) << row.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"gemini", "qwen", "cline", "auggie", "droid", "qoder", "cursor",
                                             "goose", "amp", "kimi", "kiro", "junie", "devin", "vibe", "grok",
                                             "codebuddy", "trae", "vtcode", "stakpak", "hermes"}));
}

TEST(AcpCatalog, RowsCarryTheirPinnedCommandsEnvironmentAndHints) {
  const AcpEntry gemini = *entry("acp:gemini");
  EXPECT_EQ(gemini.label, "Gemini CLI");
  EXPECT_EQ(gemini.command, (std::vector<std::string>{"npx", "-y", "@google/gemini-cli@0.52.0", "--acp"}));
  // The hint names the same version as the command above, so a version bump has to touch both.
  EXPECT_EQ(gemini.install_hint, "Needs Node. Sign in once with `npx @google/gemini-cli@0.52.0`.");

  const AcpEntry auggie = *entry("acp:auggie");
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(auggie.env, (Env{{"AUGMENT_DISABLE_AUTO_UPDATE", "1"}}));
  for (const AcpEntry& row : entries()) {
    // Checks both directions: auggie must have an environment, and no other row may have one.
    EXPECT_EQ(row.env.empty(), row.name != "auggie") << row.name;
  }

  // Arguments are compared one by one, since each is a separate element rather than part of a
  // shell line.
  EXPECT_EQ(entry("acp:droid")->command,
            (std::vector<std::string>{"npx", "-y", "droid@0.179.0", "exec", "--output-format", "acp-daemon"}));
  EXPECT_EQ(entry("acp:kimi")->command, (std::vector<std::string>{"kimi", "acp"}));
  EXPECT_EQ(entry("acp:junie")->command, (std::vector<std::string>{"junie", "--acp", "true"}));
  EXPECT_EQ(entry("acp:trae")->command, (std::vector<std::string>{"traecli", "acp", "serve"}));
  EXPECT_EQ(entry("acp:amp")->command, (std::vector<std::string>{"amp-acp"}));
  // Only the start and the end of this hint are checked, so the address between them can change
  // without breaking the test.
  EXPECT_TRUE(entry("acp:cursor")->install_hint.starts_with("Install: curl "));
  EXPECT_NE(entry("acp:cursor")->install_hint.find(" -fsS | bash"), std::string::npos);
  EXPECT_TRUE(entry("acp:amp")->install_hint.starts_with("Install amp-acp: "));
  EXPECT_EQ(entry("acp:vtcode")->install_hint, "Install: cargo install vtcode");
}

}  // namespace
}  // namespace corvandel::chat::acp_catalog
