/*
 * Covers how a model is chosen for the brain, in the steps a request goes through.
 * requested_from() takes the environment value or else a fact from the memory text, whose key is
 * compared through normalized(). pick_free_model() picks from a tool's model listing, and
 * for_agent() and named_cli() read the "tool/model" form. An empty optional means there is no
 * usable model or no named tool.
 */
#include "core/dot/brain/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvandel::dot::brain::model {
namespace {

using corvandel::model::AgentName;

TEST(RequestedModel, EnvironmentFirstThenTheBrainModelFactAndOnlyValidModels) {
  const std::string memory = "# me\n- editor: vim\n- Brain-Model:  claude/sonnet \n- brain model: later/one\n";
  // One character over the longest accepted name; the row with 120 characters shows the limit
  // itself is allowed.
  const std::string long_model(121, 'a');
  struct Case {
    std::optional<std::string> env;
    std::string memory;
    std::optional<std::string> expected;
  };
  // A blank environment value counts as unset. With two matching facts the first wins, so
  // "later/one" is never returned from this memory.
  const Case cases[] = {
      {std::nullopt, memory, "claude/sonnet"},
      {"  ", memory, "claude/sonnet"},
      {"", memory, "claude/sonnet"},
      {" codex/gpt-x ", memory, "codex/gpt-x"},
      {"openrouter/z-ai/glm-4.6:free", "", "openrouter/z-ai/glm-4.6:free"},
      {std::string(120, 'a'), "", std::string(120, 'a')},
      // An invalid environment value does not fall back to the fact.
      {long_model, memory, std::nullopt},
      {"-m", memory, std::nullopt},
      {"two words", memory, std::nullopt},
      {"caf\xC3\xA9", memory, std::nullopt},
      {std::nullopt, "- brain_model: -x\n", std::nullopt},
      {std::nullopt, "- brain models: claude/x\n- brainmodel: claude/y\n", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requested_from(c.env, c.memory), c.expected) << (c.env ? *c.env : "(unset)") << " | " << c.memory;
  }
}

TEST(RequestedModel, KeysAreNormalisedForComparison) {
  // Case is folded, the ends are trimmed, and hyphens, underscores and tabs become spaces; the
  // double underscore below shows that a run gives one space.
  EXPECT_EQ(normalized("  Brain-Model "), "brain model");
  EXPECT_EQ(normalized("BRAIN__model"), "brain model");
  EXPECT_EQ(normalized("brain\tmodel"), "brain model");
}

TEST(FreeModelPick, FreeProviderModelsWithAutoPreferred) {
  struct Case {
    std::string listing;
    std::optional<std::string> expected;
  };
  // The model is the first word of a line, but "free" may stand anywhere on it in any case, as in
  // "opencode/grok-code FREE". An auto model wins even when listed later, and the nemotron and
  // ling rows are passed over although they are free.
  const Case cases[] = {
      {"", std::nullopt},
      {"openrouter/qwen3-coder:free\nopenrouter/auto-free\n", "openrouter/auto-free"},
      {"  openrouter/qwen3-coder:free   Qwen coder (free)\r\n", "openrouter/qwen3-coder:free"},
      {"anthropic/claude-sonnet\nfree-model\n", std::nullopt},  // no "/" or no "free"
      {"openrouter/nvidia/nemotron-nano:free\nopenrouter/inclusionai/ling-1t:free\n", std::nullopt},
      {"openrouter/NEMOTRON:free\nopencode/grok-code FREE\n", "opencode/grok-code"},
      {"opencode/a-free\nopencode/AUTO:free\n", "opencode/AUTO:free"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_free_model(c.listing), c.expected) << c.listing;
}

TEST(ModelReference, NamesAToolOrIsAModelForAnyTool) {
  struct Case {
    AgentName agent;
    std::string reference;
    std::optional<std::string> expected;
  };
  // A prefix naming the agent is stripped, and one naming another brain gives nullopt. OpenCode
  // and Kilo keep the whole reference when only one part follows the prefix: "opencode/m" stays,
  // while "opencode/p/m" becomes "p/m".
  const Case cases[] = {
      {AgentName::Claude, "claude/sonnet", "sonnet"},
      {AgentName::Claude, "Claude/sonnet", "sonnet"},
      {AgentName::Codex, "claude/sonnet", std::nullopt},
      {AgentName::OpenCode, "opencode/m", "opencode/m"},
      {AgentName::OpenCode, "opencode/p/m", "p/m"},
      {AgentName::Kilo, "kilocode/m", "kilocode/m"},
      {AgentName::Kilo, "kilo-code/p/m", "p/m"},
      {AgentName::Copilot, "github-copilot/gpt", "gpt"},
      {AgentName::OpenCode, "openrouter/x", "openrouter/x"},
      {AgentName::Claude, "goose/x", "goose/x"},  // not a brain: names no tool
      {AgentName::Codex, "gpt-5", "gpt-5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(for_agent(c.agent, c.reference), c.expected) << corvandel::model::id(c.agent) << " " << c.reference;
  }
  EXPECT_EQ(named_cli("codex/gpt"), AgentName::Codex);
  // Without a slash the word is a model name, even if it matches a tool.
  EXPECT_EQ(named_cli("codex"), std::nullopt);
  EXPECT_EQ(named_cli("pi/m"), std::nullopt);
}

}  // namespace
}  // namespace corvandel::dot::brain::model
