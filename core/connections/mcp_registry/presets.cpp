/*
 * Builds the fixed catalogue of servers afresh on each call and turns a single preset into JSON. A
 * preset pairs a transport with the secrets still to be asked for. The transports carry no
 * placeholder for those secrets: env and headers start empty, and the key, place and prefix of a
 * secret field tell where its value goes. Nothing here reads or changes the registry.
 */
#include "core/connections/mcp_registry/presets.h"

#include <nlohmann/json.hpp>

namespace corvandel::mcp_registry::presets {

namespace {

// `npx -y` runs whatever a package name points at today; an exact version
// keeps the reviewed command the command that runs.
constexpr const char* kFirecrawlPackage = "firecrawl-mcp@3.26.0";

// The prefix ends in a space because it is joined directly to the secret: "abc" becomes "Bearer
// abc".
SecretField bearer_api_key() { return {"Authorization", "API key", "header", "Bearer "}; }

// The Http part gets an empty header map, so a preset that needs a key has to name the header in
// `secrets`.
PresetView hosted(std::string id, std::string label, std::string description, std::string url,
                  std::vector<SecretField> secrets) {
  return {std::move(id), std::move(label), std::move(description), Http{std::move(url), {}}, std::move(secrets)};
}

}  // namespace

PresetView corvandel() {
  return {"corvandel",
          "Corvandel",
          "Let this agent start, follow, preview and approve Corvandel tasks and read spend.",
          Stdio{"corvandel", {"mcp"}, {}},
          {}};
}

std::vector<PresetView> list() {
  return {
      corvandel(),
      {"firecrawl",
       "Firecrawl",
       "Search, scrape and crawl the web.",
       Stdio{"npx", {"-y", kFirecrawlPackage}, {}},
       {{"FIRECRAWL_API_KEY", "Firecrawl API key", "env", ""}}},
      hosted("github", "GitHub", "Issues, pull requests, code search.", "https://api.githubcopilot.com/mcp/",
             {bearer_api_key()}),
      hosted("posthog", "PostHog", "Product analytics, flags, errors.", "https://mcp.posthog.com/mcp",
             {bearer_api_key()}),
      hosted("linear", "Linear", "Issues and projects (signs in with OAuth in each agent).",
             "https://mcp.linear.app/mcp", {}),
      hosted("notion", "Notion", "Pages and databases (OAuth in each agent).", "https://mcp.notion.com/mcp", {}),
  };
}

nlohmann::ordered_json to_json(const PresetView& preset) {
  // Made an array explicitly, so a preset without secrets gives [] and not null.
  nlohmann::ordered_json secrets = nlohmann::ordered_json::array();
  for (const SecretField& secret : preset.secrets) {
    secrets.push_back(nlohmann::ordered_json{
        {"key", secret.key}, {"label", secret.label}, {"place", secret.place}, {"prefix", secret.prefix}});
  }
  // ordered_json keeps insertion order, so the order written here is the order of the output.
  return nlohmann::ordered_json{{"id", preset.id},
                                {"label", preset.label},
                                {"description", preset.description},
                                {"transport", transport_json(preset.transport)},
                                {"secrets", std::move(secrets)}};
}

}  // namespace corvandel::mcp_registry::presets
