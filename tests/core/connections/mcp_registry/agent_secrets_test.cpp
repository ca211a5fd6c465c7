// The agents' secret variables: which names the registry references, what
// the store gives for them, and the ACP servers resolved from the store.
#include "core/connections/mcp_registry/agent_secrets.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/mcp_registry/references.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_registry {
namespace {

using nlohmann::json;
using Environment = std::vector<std::pair<std::string, std::string>>;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

TEST(AgentSecretsReferences, FindsBothFormsWithTheirNamesOnly) {
  // Names are listed in the order they occur in the text, so the mixed case gives A, B, C. A name
  // starts with a letter or an underscore, which rules out ${1A}, and the closing brace must
  // follow it directly, which rules out ${A-B}. Mixing the two forms, as in ${env:A}, is no
  // reference.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"${GITHUB_TOKEN}", {"GITHUB_TOKEN"}},
      {"{env:GITHUB_TOKEN}", {"GITHUB_TOKEN"}},
      {"Bearer ${FIRE_MCP_TOKEN}", {"FIRE_MCP_TOKEN"}},
      {"{env:A}-${B}${C}", {"A", "B", "C"}},
      {"${env:A}", {}},
      {"$A ${A ${1A} ${A-B}", {}},
      {"${_a1}", {"_a1"}},
      {"plain", {}},
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(references::referenced_names(text), names) << text;
}

// Takes the list by value and moves it in, leaving the registry's other fields at their defaults.
Registry registry_of(std::vector<Server> servers) {
  Registry registry;
  registry.servers = std::move(servers);
  return registry;
}

TEST(AgentSecretsEnvironment, GivesEachAgentTheStoredValuesOfItsOwnServersReferencesOnly) {
  // Each server tests one limit: github has a reference in its arguments and one that is not
  // stored, fire shares A_KEY with github, and nowhere has no targets at all.
  const Registry registry = registry_of({
      {"github",
       Stdio{"npx", {"--token", "${ARG_ONLY}"},
             {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"}, {"MIXED", "a ${A_KEY} b {env:B_KEY}"}, {"MODE", "plain"},
              {"LATER", "${NOT_STORED}"}}},
       {"claude", "acp"}},
      {"fire", Http{"https://mcp.example/mcp", {{"Authorization", "Bearer ${FIRE_MCP_TOKEN}"}, {"X-Other", "{env:A_KEY}"}}},
       {"codex"}},
      {"nowhere", Stdio{"npx", {}, {{"UNUSED", "${UNUSED}"}}}, {}},
  });
  secret_store::MemoryStore store;
  // All referenced names except NOT_STORED get a value, so when ARG_ONLY and UNUSED are absent
  // from the results it is because they were not asked for, not because the store lacks them.
  for (const char* name : {"GITHUB_TOKEN", "A_KEY", "B_KEY", "FIRE_MCP_TOKEN", "ARG_ONLY", "UNUSED"}) {
    ASSERT_TRUE(store.store(name, std::string("value of ") + name));
  }
  // Sorted by variable name. NOT_STORED is left out instead of being passed on empty.
  const Environment github = {
      {"A_KEY", "value of A_KEY"}, {"B_KEY", "value of B_KEY"}, {"GITHUB_TOKEN", "value of GITHUB_TOKEN"}};
  // A name used by several servers appears once: claude with codex needs A_KEY twice and gets one
  // entry. Kimi alone gets nothing, so in the pair with acp the values come through acp.
  const std::vector<std::pair<std::vector<std::string>, Environment>> cases = {
      {{"claude"}, github},
      {{"codex"}, {{"A_KEY", "value of A_KEY"}, {"FIRE_MCP_TOKEN", "value of FIRE_MCP_TOKEN"}}},
      {{"kimi", "acp"}, github},
      {{"claude", "codex"},
       {{"A_KEY", "value of A_KEY"},
        {"B_KEY", "value of B_KEY"},
        {"FIRE_MCP_TOKEN", "value of FIRE_MCP_TOKEN"},
        {"GITHUB_TOKEN", "value of GITHUB_TOKEN"}}},
      {{"goose"}, {}},
      {{"kimi"}, {}},
      {{}, {}},
  };
  for (const auto& [targets, expected] : cases) {
    EXPECT_EQ(secret_environment(registry, store, targets), expected) << ::testing::PrintToString(targets);
  }

  // A store that cannot be used leads to an empty environment and not to an error.
  secret_store::MemoryStore unavailable(false);
  EXPECT_EQ(secret_environment(registry, unavailable, {"claude"}), Environment{});
}

// The folder must be declared before the variable, whose value is built from it. Members are
// destroyed in reverse, so the variable goes first.
class AgentSecretsAcp : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"CORVANDEL_HOME", (dir_ / "home").string()};
  secret_store::MemoryStore store_;
};

TEST_F(AgentSecretsAcp, ResolvesTheAcpServersReferencesAndKeepsHeaderPrefixes) {
  // The server that only claude uses must not show up in the result, although its reference could
  // be resolved.
  ASSERT_TRUE(save_at(path(), registry_of({
                                  {"github",
                                   Stdio{"npx",
                                         {"-y", "server"},
                                         {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"},
                                          {"FROM_SHELL", "${CORVANDEL_TEST_SHELL_VALUE}"},
                                          {"NOWHERE", "x-${CORVANDEL_TEST_NOWHERE}"}}},
                                   {"acp", "claude"}},
                                  {"claude-only", Stdio{"npx", {}, {{"T", "${GITHUB_TOKEN}"}}}, {"claude"}},
                                  {"fire",
                                   Http{"https://mcp.example/mcp",
                                        {{"Authorization", "Bearer ${FIRE_MCP_TOKEN}"}, {"X-Team", "{env:TEAM}"}}},
                                   {"acp"}},
                              })));
  ASSERT_TRUE(store_.store("GITHUB_TOKEN", "ghp_secret"));
  // A value is not read again for references of its own.
  ASSERT_TRUE(store_.store("FIRE_MCP_TOKEN", "fc-${GITHUB_TOKEN}"));
  ASSERT_TRUE(store_.store("TEAM", "blue"));
  // This name is not in the store, so its value has to come from the process environment.
  ScopedEnv shell("CORVANDEL_TEST_SHELL_VALUE", "from the shell");
  // Unset explicitly, so the outcome does not depend on the machine. With no value in either place
  // the reference stays in the text as written.
  ScopedEnv nowhere("CORVANDEL_TEST_NOWHERE", std::nullopt);

  // Servers keep their registry order, and variables and headers become lists of name and value
  // pairs sorted by name. Order within these lists counts in the comparison, but the order of
  // object keys does not. Only the http server carries a type.
  EXPECT_EQ(acp_servers(store_),
            (std::vector<json>{
                json::parse(R"({"name":"github","command":"npx","args":["-y","server"],"env":[)"
                            R"({"name":"FROM_SHELL","value":"from the shell"},)"
                            R"({"name":"GITHUB_TOKEN","value":"ghp_secret"},)"
                            R"({"name":"NOWHERE","value":"x-${CORVANDEL_TEST_NOWHERE}"}]})"),
                json::parse(R"({"type":"http","name":"fire","url":"https://mcp.example/mcp","headers":[)"
                            R"({"name":"Authorization","value":"Bearer fc-${GITHUB_TOKEN}"},)"
                            R"({"name":"X-Team","value":"blue"}]})"),
            }));
}

TEST_F(AgentSecretsAcp, UnreadableRegistryGivesNoServers) {
  // The JSON breaks off in the middle of a server, so not even a partly read entry may come back.
  corvandel::testing::write_file(path(), R"({"version":1,"servers":[{"name":)");
  EXPECT_EQ(acp_servers(store_), std::vector<json>{});
}

}  // namespace
}  // namespace corvandel::mcp_registry
