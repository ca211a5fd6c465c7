/*
 * Pins down how a list of installed tool names turns into a decision and how that decision is
 * written as JSON. The first test feeds decide() lists of different lengths and checks the kind,
 * headline, trial flag and number of models. The second passes decisions on to decision_json() and
 * compares the complete text. The tests share no state, so their order does not matter.
 */
#include "core/memory/status/decide.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel::memory::decide {
namespace {

// The count alone picks the kind: no name gives the offer, one gives Single, two or more give
// Pick. The odd rows guard that rule. An empty string still counts as a name, so its headline ends
// in ": .", and Honcho listed twice counts as two, because duplicates are not merged.
TEST(Decide, DependsOnlyOnHowManyNamesThereAre) {
  struct Case {
    std::vector<std::string> names;
    DecisionKind kind;
    std::string headline;
    std::size_t models;
  };
  const std::vector<Case> cases = {
      {{},
       DecisionKind::OfferClaudeMem,
       "No memory tool is installed. Corvandel can install claude-mem. Choose the note-taking model. This does not "
       "start a paid trial.",
       4},
      {{"unknown server"}, DecisionKind::Single, "One memory tool is installed: unknown server.", 0},
      {{""}, DecisionKind::Single, "One memory tool is installed: .", 0},
      {{"Honcho", "Honcho"},
       DecisionKind::Pick,
       "More than one memory tool is installed. Choose which one Corvandel should connect. Rule files stay as they "
       "are.",
       0},
      {{"a", "b", "c"},
       DecisionKind::Pick,
       "More than one memory tool is installed. Choose which one Corvandel should connect. Rule files stay as they "
       "are.",
       0},
  };
  for (const auto& c : cases) {
    const Decision decision = decide(c.names);
    EXPECT_EQ(decision.kind, c.kind) << c.names.size();
    EXPECT_EQ(decision.headline, c.headline);
    EXPECT_FALSE(decision.paid_trial);
    EXPECT_EQ(decision.models.size(), c.models);
  }
}

// Exact text is compared, so key order, model order and null as opposed to a missing key all
// matter. "kind" stands before "headline", an order that a plain nlohmann::json object would not
// keep, as it sorts its keys by name.
TEST(Decide, OfferIsWrittenWithTheFourModelChoicesInOrder) {
  const std::string expected =
      R"({"kind":"offer-claude-mem","headline":"No memory tool is installed. Corvandel can install claude-mem. )"
      R"(Choose the note-taking model. This does not start a paid trial.","paidTrial":false,"models":[)"
      R"({"id":"claude-plan","label":"Claude plan","providerFlag":"claude","keyEnv":null,)"
      R"("detail":"Uses the Claude subscription already on this machine.","warning":null,)"
      R"("sourceUrl":"https://docs.claude-mem.ai/installation"},)"
      R"({"id":"host","label":"Host","providerFlag":"host","keyEnv":null,)"
      R"("detail":"Local host observer. No claude-mem account.","warning":null,)"
      R"("sourceUrl":"https://docs.claude-mem.ai/installation"},)"
      R"({"id":"gemini","label":"Gemini","providerFlag":"gemini","keyEnv":"GEMINI_API_KEY",)"
      R"("detail":"Notes run on a Gemini key, not on the Claude plan.",)"
      R"("warning":"Gemini's free quota can run out. Without billing, flash models are limited to a handful of )"
      R"(requests a minute, and a missing key makes setup wait on a browser login. The installer writes )"
      R"(~/.claude-mem/settings.json instead.","sourceUrl":"https://docs.claude-mem.ai/usage/gemini-provider"},)"
      R"({"id":"openrouter","label":"OpenRouter","providerFlag":"openrouter","keyEnv":"OPENROUTER_API_KEY",)"
      R"("detail":"Notes run through the user's OpenRouter key.",)"
      R"("warning":"Needs an OpenRouter key. Corvandel does not start a paid trial.",)"
      R"("sourceUrl":"https://docs.claude-mem.ai/installation"}]})";
  EXPECT_EQ(decision_json(decide({})).dump(), expected);
  // A and B appear nowhere in the expected text: a pick carries no names, and its models are an
  // empty array rather than a missing key.
  EXPECT_EQ(decision_json(decide({"A", "B"})).dump(),
            R"({"kind":"pick","headline":"More than one memory tool is installed. Choose which one Corvandel )"
            R"(should connect. Rule files stay as they are.","paidTrial":false,"models":[]})");
}

}  // namespace
}  // namespace corvandel::memory::decide
