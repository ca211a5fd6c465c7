// The preset catalogue as the window receives it, byte for byte.
#include "core/connections/mcp_registry/presets.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::mcp_registry::presets {
namespace {

// The whole catalogue is one expected string, so a change to a label, a pinned package version,
// the order of presets or the order of members has to be made here as well.
TEST(McpPresets, TheCatalogueAsTheWindowReceivesIt) {
  // ordered_json keeps members in the order they were inserted. The plain json type would sort
  // them by key and put "description" before "id", and the comparison would no longer show the
  // real output.
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const PresetView& preset : list()) all.push_back(to_json(preset));
  // GitHub and PostHog ask for the same secret: a key placed in the Authorization header after the
  // prefix "Bearer ". Firecrawl's key goes to the environment with an empty prefix.
  const std::string bearer = R"([{"key":"Authorization","label":"API key","place":"header","prefix":"Bearer "}])";
  EXPECT_EQ(util::to_compact(all),
            "["
            R"({"id":"corvandel","label":"Corvandel","description":"Let this agent start, follow, preview and )"
            R"(approve Corvandel tasks and read spend.","transport":{"transport":"stdio","command":"corvandel",)"
            R"("args":["mcp"],"env":{}},"secrets":[]},)"
            R"({"id":"firecrawl","label":"Firecrawl","description":"Search, scrape and crawl the web.",)"
            R"("transport":{"transport":"stdio","command":"npx","args":["-y","firecrawl-mcp@3.26.0"],"env":{}},)"
            R"("secrets":[{"key":"FIRECRAWL_API_KEY","label":"Firecrawl API key","place":"env","prefix":""}]},)"
            R"({"id":"github","label":"GitHub","description":"Issues, pull requests, code search.",)"
            R"("transport":{"transport":"http","url":"https://api.githubcopilot.com/mcp/","headers":{}},)"
            R"("secrets":)" + bearer + "},"
            R"({"id":"posthog","label":"PostHog","description":"Product analytics, flags, errors.",)"
            R"("transport":{"transport":"http","url":"https://mcp.posthog.com/mcp","headers":{}},)"
            R"("secrets":)" + bearer + "},"
            R"({"id":"linear","label":"Linear","description":"Issues and projects (signs in with OAuth in each )"
            R"(agent).","transport":{"transport":"http","url":"https://mcp.linear.app/mcp","headers":{}},)"
            R"("secrets":[]},)"
            R"({"id":"notion","label":"Notion","description":"Pages and databases (OAuth in each agent).",)"
            R"("transport":{"transport":"http","url":"https://mcp.notion.com/mcp","headers":{}},"secrets":[]})"
            "]");
  // corvandel() has to agree with the first entry of list(), so the two ways of getting this
  // preset cannot drift apart.
  EXPECT_EQ(util::to_compact(to_json(corvandel())), util::to_compact(all[0]));
}

// The preset id is used directly as the server name, so it must keep to the name rule of
// validate(): 1 to 64 letters, digits, '_' or '-'.
TEST(McpPresets, EveryPresetMakesAValidServerUnderItsOwnId) {
  for (const PresetView& preset : list()) {
    const Server server{preset.id, preset.transport, {"claude", "acp"}};
    auto valid = server.validate();
    // The streamed message is evaluated just when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(valid) << preset.id << ": " << valid.error().full_message();
  }
}

}  // namespace
}  // namespace corvandel::mcp_registry::presets
