/*
 * Tests the settings that start OpenCode on a configured model endpoint. They come from
 * config.toml in the dot home and from environment variables, and give either no launch at all or
 * extra arguments with a JSON configuration. The fixture clears the lane's variables, and each
 * test then sets only what it needs. The argument order is tested apart from this on a hand-made
 * Launch.
 */
#include "core/dot/opencode/opencode.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::dot::opencode {
namespace {

using model::AgentName;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// A dot home of its own, with the lane's settings only from its
// config.toml and from the variables a test sets.
class OpenCodeLane : public ::testing::Test {
 protected:
  void configure(const std::string& toml) { write_file(home_ / "config.toml", toml); }

  // Must stay the first member, because the next one takes its path for CORVANDEL_HOME.
  TempDir home_;
  ScopedEnv corvandel_home_{"CORVANDEL_HOME", home_.path().string()};
  // This and the three below are set to nullopt, which leaves them unset, so values from the
  // machine running the tests cannot change a result.
  ScopedEnv base_url_{"CORVANDEL_OPENCODE_BASE_URL", std::nullopt};
  ScopedEnv key_env_{"CORVANDEL_OPENCODE_API_KEY_ENV", std::nullopt};
  ScopedEnv model_{"CORVANDEL_OPENCODE_MODEL", std::nullopt};
  ScopedEnv key_{"CORVANDEL_TEST_ENDPOINT_KEY", std::nullopt};
};

constexpr const char* kLaneOn =
    "[opencode]\n"
    "model = \"acme/coder-1\"\n"
    "base_url = \"https://inference.example.test/v1/\"\n"
    "api_key_env = \"CORVANDEL_TEST_ENDPOINT_KEY\"\n";

TEST_F(OpenCodeLane, OffWithoutAModelAndNeedsNoKey) {
  configure("[opencode]\napi_key_env = \"CORVANDEL_TEST_ENDPOINT_KEY\"\n");
  auto launched = launch(AgentName::OpenCode);
  ASSERT_TRUE(launched) << launched.error().full_message();
  // Success with an empty optional means that the lane is off, which is not an error. The named
  // key variable is unset, and without a model that does not matter.
  EXPECT_EQ(*launched, std::nullopt);
  auto configured = endpoint(home_.path());
  ASSERT_TRUE(configured) << configured.error().full_message();
  EXPECT_EQ(*configured, std::nullopt);
}

TEST_F(OpenCodeLane, LaunchNamesTheKeyVariableNeverItsValue) {
  configure(kLaneOn);
  ScopedEnv key("CORVANDEL_TEST_ENDPOINT_KEY", "sk-test-secret");
  auto launched = launch(AgentName::OpenCode);
  ASSERT_TRUE(launched) << launched.error().full_message();
  ASSERT_TRUE(launched->has_value());
  const Launch& run = **launched;
  // The model is given as provider and name: "acme/coder-1" keeps its own slash and gets
  // "corvandel/" in front.
  EXPECT_EQ(run.arguments, (std::vector<std::string>{"--standalone", "--model", "corvandel/acme/coder-1"}));
  // Compared as exact text, so the order of the JSON keys counts as well. The key appears only as
  // an {env:...} reference, which OpenCode resolves itself.
  EXPECT_EQ(run.configuration,
            R"({"provider":{"corvandel":{"models":{"acme/coder-1":{"name":"acme/coder-1"}},)"
            R"("name":"Corvandel endpoint","npm":"@ai-sdk/openai-compatible",)"
            R"("options":{"apiKey":"{env:CORVANDEL_TEST_ENDPOINT_KEY}",)"
            R"("baseURL":"https://inference.example.test/v1/"}}}})");
  EXPECT_EQ(run.configuration.find("sk-test-secret"), std::string::npos);
}

TEST_F(OpenCodeLane, MissingOrEmptyKeyFailsNamingVariableAndEndpoint) {
  configure(kLaneOn);
  const char* expected =
      "OpenCode is missing CORVANDEL_TEST_ENDPOINT_KEY: set it where Corvandel runs to use "
      "https://inference.example.test/v1/";
  // An unset variable and an empty one must fail with the same message.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv key("CORVANDEL_TEST_ENDPOINT_KEY", value);
    auto launched = launch(AgentName::OpenCode);
    ASSERT_FALSE(launched) << "key " << value.value_or("unset");
    EXPECT_EQ(launched.error().full_message(), expected);
  }
}

TEST_F(OpenCodeLane, EnvironmentOverridesAndDefaults) {
  // There is no config.toml here. The model from the environment alone turns the lane on, and the
  // address and the key variable fall back to their defaults.
  ScopedEnv model("CORVANDEL_OPENCODE_MODEL", "m1");
  // The fixture does not cover this default variable, so the test clears it itself; a real key on
  // the machine would make the launch succeed.
  ScopedEnv key("NEBIUS_API_KEY", std::nullopt);
  auto launched = launch(AgentName::OpenCode);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().full_message(),
            "OpenCode is missing NEBIUS_API_KEY: set it where Corvandel runs to use https://api.studio.nebius.com/v1/");
  // Reading the endpoint works without a key; only the launch needs one.
  auto configured = endpoint(home_.path());
  ASSERT_TRUE(configured) << configured.error().full_message();
  EXPECT_EQ(*configured, (Endpoint{"https://api.studio.nebius.com/v1/", "NEBIUS_API_KEY", "m1"}));
}

TEST_F(OpenCodeLane, OnlyOpenCodeIsLaunchedOnTheEndpoint) {
  configure(kLaneOn);
  // With the key set, an empty result can only be due to the agent and not to a missing key.
  ScopedEnv key("CORVANDEL_TEST_ENDPOINT_KEY", "k");
  for (AgentName agent : {AgentName::Claude, AgentName::Codex, AgentName::Kilo, AgentName::Hermes}) {
    auto launched = launch(agent);
    ASSERT_TRUE(launched) << model::id(agent);
    EXPECT_EQ(*launched, std::nullopt) << model::id(agent);
  }
}

TEST_F(OpenCodeLane, UnreadableSettingsFailOnOneLine) {
  // Both values are refused, the model for its leading dash and the address for the user name and
  // password in it.
  configure("[opencode]\nmodel = \"-bad\"\nbase_url = \"https://user:pw@example.test/\"\n");
  auto launched = launch(AgentName::OpenCode);
  ASSERT_FALSE(launched);
  const std::string message = launched.error().full_message();
  // With 0 as the start, rfind can match only at the beginning, so this checks a prefix.
  EXPECT_EQ(message.rfind("OpenCode cannot read its endpoint settings: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("; see `corvandel config validate`")) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // Both issues are kept, joined on the one line.
  EXPECT_NE(message.find("opencode.model"), std::string::npos) << message;
  EXPECT_NE(message.find("opencode.base_url"), std::string::npos) << message;
}

TEST(OpenCodeLaunch, ArgumentsGoRightBeforeThePrompt) {
  const Launch launch{{"--standalone", "--model", "corvandel/m"}, "{}"};
  // The last element counts as the prompt, and the launch arguments go in just before it.
  EXPECT_EQ(launch.argv({"opencode", "run", "--format", "json", "fix the test"}),
            (std::vector<std::string>{"opencode", "run", "--format", "json", "--standalone", "--model",
                                      "corvandel/m", "fix the test"}));
  EXPECT_EQ(launch.argv({"prompt"}), (std::vector<std::string>{"--standalone", "--model", "corvandel/m", "prompt"}));
  // An empty command has no prompt to keep last, so the result is the launch arguments alone.
  EXPECT_EQ(launch.argv({}), launch.arguments);
}

}  // namespace
}  // namespace corvandel::dot::opencode
