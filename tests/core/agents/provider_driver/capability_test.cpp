/*
 * Fixes what each agent is declared able to do, as returned by profile: its twelve capabilities,
 * how mature its engine and desktop support is, and whether it has an engine driver. Capabilities
 * are flattened to a string of ones and zeros so that each agent fits on one row of a table. The
 * JSON form of one profile is compared as text, which fixes the key names and their order.
 */
#include "core/agents/provider_driver/capability.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel::provider_driver::capability {
namespace {

using model::AgentName;

struct Row {
  AgentName agent;
  const char* flags;  // the twelve capabilities in key order, "1" for true
  bool engine_driver;
  Maturity engine;
  Maturity desktop;
};

std::string bits(const Capabilities& c) {
  std::string out;
  // This order must stay the same as the key order in the JSON test below, since the strings in
  // the table are read by position.
  for (bool flag : {c.can_run_headless, c.can_resume_native_session, c.can_stream_output, c.can_cancel,
                    c.can_report_model, c.can_detect_limit, c.can_receive_handoff_context, c.can_run_checks,
                    c.can_create_commits, c.supports_worktree, c.supports_mcp, c.supports_structured_output}) {
    out += flag ? '1' : '0';
  }
  return out;
}

TEST(Profile, EveryAgentsFixedFacts) {
  // In "111101110111" for Codex the zeros at positions 5 and 9 are can_report_model and
  // can_create_commits. Only Claude reports its model, and no agent here creates commits. An
  // engine driver goes with an engine maturity other than Unsupported, which holds for Claude and
  // Codex alone. The loop visits just these rows, so a new agent needs one of its own.
  const Row rows[] = {
      {AgentName::Claude, "110111110111", true, Maturity::Partial, Maturity::Partial},
      {AgentName::Codex, "111101110111", true, Maturity::Verified, Maturity::Verified},
      {AgentName::OpenCode, "111101100101", false, Maturity::Unsupported, Maturity::Partial},
      {AgentName::Copilot, "111101100101", false, Maturity::Unsupported, Maturity::Partial},
      {AgentName::Agy, "111101100101", false, Maturity::Unsupported, Maturity::Experimental},
      {AgentName::Pi, "101101100101", false, Maturity::Unsupported, Maturity::Experimental},
      {AgentName::Goose, "101101100101", false, Maturity::Unsupported, Maturity::Experimental},
      {AgentName::Muse, "101101100101", false, Maturity::Unsupported, Maturity::Experimental},
      {AgentName::Kilo, "101101100101", false, Maturity::Unsupported, Maturity::Experimental},
      {AgentName::Kimi, "101101100101", false, Maturity::Unsupported, Maturity::Experimental},
      {AgentName::Grok, "101101100101", false, Maturity::Unsupported, Maturity::Experimental},
      {AgentName::Hermes, "100100000000", false, Maturity::Unsupported, Maturity::Experimental},
  };
  for (const Row& row : rows) {
    ProviderProfile p = profile(row.agent);
    EXPECT_EQ(p.agent, row.agent);
    EXPECT_EQ(bits(p.capabilities), row.flags) << model::id(row.agent);
    EXPECT_EQ(p.engine_driver, row.engine_driver) << model::id(row.agent);
    EXPECT_EQ(p.maturity, (SurfaceMaturity{row.engine, row.desktop})) << model::id(row.agent);
    EXPECT_FALSE(p.engine_note.empty());
  }
  EXPECT_EQ(profile(AgentName::Hermes).engine_note, "Remote lane over SSH; not a maintenance provider.");
  EXPECT_EQ(profile(AgentName::Kimi).engine_note,
            "No maintenance driver; desktop and automation support is experimental.");
}

TEST(Profile, JsonKeysInDeclaredOrder) {
  // ordered_json keeps keys in the order they were added; the default json type would sort them by
  // name and hide a change in the declared order.
  const std::string json = nlohmann::ordered_json(profile(AgentName::Codex)).dump();
  EXPECT_EQ(json,
            "{\"agent\":\"codex\",\"capabilities\":{\"can_run_headless\":true,\"can_resume_native_session\":true,"
            "\"can_stream_output\":true,\"can_cancel\":true,\"can_report_model\":false,\"can_detect_limit\":true,"
            "\"can_receive_handoff_context\":true,\"can_run_checks\":true,\"can_create_commits\":false,"
            "\"supports_worktree\":true,\"supports_mcp\":true,\"supports_structured_output\":true},"
            "\"maturity\":{\"engine\":\"verified\",\"desktop\":\"verified\"},\"engine_driver\":true,"
            "\"engine_note\":\"Completed every recorded proof job as the handoff target; this driver passed a real "
            "new and resumed turn with a file edit on 0.162.1.\"}");
}

}  // namespace
}  // namespace corvandel::provider_driver::capability
