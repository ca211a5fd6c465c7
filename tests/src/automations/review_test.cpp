// Review tokens and the fixed parts of a review's description.
#include "src/automations/review.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/agents/runner/provider_capability.h"

namespace corvandel::desktop_automations {
namespace {

TEST(ReviewTokens, ARunTokenChangesWithEachInputAndStaysForTheSameOnes) {
  // Joined without separators these inputs read /work/pa13, and so do ("/work/pa", "1", 3) and
  // ("/work/p", "a", 13) below, so a token made from the bare join would be the same for all
  // three.
  const std::string token = run_token("/work/p", "a1", 3);
  EXPECT_EQ(token.size(), 16u);
  // Finding no character outside this set means that all 16 are lowercase hex digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(run_token("/work/p", "a1", 3), token);
  // Inputs that would run together if they were only joined.
  const std::vector<std::string> others = {
      run_token("/work/q", "a1", 3),  run_token("/work/p", "a2", 3), run_token("/work/p", "a1", 4),
      run_token("/work/p", "a13", 3), run_token("/work/p/", "a1", 3), run_token("/work/pa", "1", 3),
      run_token("/work/p", "a", 13),
  };
  // A set drops duplicates, so it reaches 8 entries, the seven variants plus the base token, only
  // if no two are equal, the variants among themselves included.
  std::set<std::string> distinct(others.begin(), others.end());
  distinct.insert(token);
  EXPECT_EQ(distinct.size(), others.size() + 1);
}

TEST(ReviewTokens, OnlyTheSameTextMatches) {
  EXPECT_TRUE(same_token("0123456789abcdef", "0123456789abcdef"));
  // Near misses: the last letter in upper case, one character short, one too many, nothing at all,
  // and a changed first character. A comparison that stopped at the shorter length would accept
  // the second, third and fourth.
  for (const char* presented : {"0123456789abcdeF", "0123456789abcde", "0123456789abcdef0", "", "1123456789abcdef"}) {
    EXPECT_FALSE(same_token("0123456789abcdef", presented)) << presented;
  }
}

TEST(ReviewDescription, EachAgentHasItsPermissionNote) {
  // Only the opening of these four notes is fixed here; the Codex note is compared in full in the
  // task section test below.
  EXPECT_TRUE(std::string(permission_note(model::AgentName::Claude)).starts_with("Claude acceptEdits mode: "));
  EXPECT_TRUE(std::string(permission_note(model::AgentName::Codex)).starts_with("Codex workspace-write sandbox; "));
  EXPECT_TRUE(std::string(permission_note(model::AgentName::Agy)).starts_with("Antigravity sandbox "));
  EXPECT_TRUE(std::string(permission_note(model::AgentName::Kimi)).starts_with("Kimi Code headless prompts "));
  for (auto agent : {model::AgentName::OpenCode, model::AgentName::Pi, model::AgentName::Goose,
                     model::AgentName::Copilot, model::AgentName::Muse, model::AgentName::Kilo,
                     model::AgentName::Grok, model::AgentName::Hermes}) {
    // These agents share one text and it is compared whole, so a change of wording has to be made
    // here too.
    EXPECT_EQ(permission_note(agent),
              "Uses this provider's existing unattended permissions and integrations. Corvandel adds no blanket "
              "approval flags. A Git worktree is not a security sandbox.");
  }
}

// The skills' ids and SKILL.md paths are filled in but must not reach the text, while a file keeps
// its folder, as docs/b.md does.
TEST(ReviewDescription, TheTaskSectionListsFilesAndSkillsByName) {
  workflows::TaskRevision revision;
  revision.version = 7;
  revision.config.name = "Triage";
  revision.config.agent = model::AgentName::Codex;
  revision.config.instructions = "Sort.";
  revision.config.files = {"a.md", "docs/b.md"};
  revision.config.skills = {catalog::SkillReference{"s1", "lint", "/p/lint/SKILL.md"},
                            catalog::SkillReference{"s2", "tests", "/p/tests/SKILL.md"}};
  automations::provider_capability::ProviderCapability capability;
  capability.summary = "codex 1.0: checked";
  EXPECT_EQ(task_section(revision, capability),
            "Task: Triage \u00b7 revision 7\nProvider: codex\nCodex workspace-write sandbox; approval requests are "
            "denied. Existing MCP and hooks still follow native configuration.\nCapability check: codex 1.0: "
            "checked\n\nInstructions:\nSort.\n\nFiles: a.md, docs/b.md\nSkills: lint, tests");
}

}  // namespace
}  // namespace corvandel::desktop_automations
