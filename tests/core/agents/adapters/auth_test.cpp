#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/auth.h"
#include "core/agents/adapters/hermes_agent.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::auth {

void PrintTo(const AuthStatus& status, std::ostream* out) {
  *out << (status.authenticated ? (*status.authenticated ? "true" : "false") : "absent") << ", \"" << status.detail
       << "\"";
}

namespace {

namespace fs = std::filesystem;
using model::AgentName;
using testing::kUnhurried;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

using namespace std::chrono_literals;

const std::optional<bool> kAbsent = std::nullopt;

// A clean environment for credentials and a folder for the agent's files.
class AuthFixture : public ::testing::Test {
 protected:
  AuthFixture() {
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "NEBIUS_API_KEY", "OPENAI_API_KEY",
                             "KILO_API_KEY", "COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) {
      set(name, std::nullopt);
    }
  }
  ~AuthFixture() override {
    while (!env_.empty()) env_.pop_back();
  }

  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // An install whose executable is a script that checks its arguments
  // before running `body`.
  model::AgentInstall install(AgentName agent, const std::string& expected_args, const std::string& body) {
    model::AgentInstall result;
    result.agent = agent;
    result.path = dir_ / "tool";
    result.config_dir = dir_ / "config";
    result.version = "1.0.0";
    result.source = "path";
    write_script(result.path, "[ \"$*\" = " + hermes::shell_quote(expected_args) + " ] || exit 97\n" + body);
    return result;
  }
  // An install whose executable does not exist.
  model::AgentInstall missing(AgentName agent) {
    model::AgentInstall result;
    result.agent = agent;
    result.path = dir_ / "absent-tool";
    result.config_dir = dir_ / "config";
    return result;
  }

  fs::path config() const { return dir_ / "config"; }

  static std::string print(const std::string& out, const std::string& err = "") {
    return "printf '%s' " + hermes::shell_quote(out) + "\nprintf '%s' " + hermes::shell_quote(err) + " >&2\n";
  }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

using AuthEnv = AuthFixture;

TEST_F(AuthEnv, CredentialIsTheFirstNameWithMoreThanWhiteSpace) {
  set("AUTH_TEST_A", " \t\n");
  set("AUTH_TEST_B", "key");
  set("AUTH_TEST_C", "other");
  set("AUTH_TEST_D", "\xff");
  set("AUTH_TEST_E", std::nullopt);
  EXPECT_EQ(env_credential({"AUTH_TEST_E", "AUTH_TEST_A", "AUTH_TEST_C", "AUTH_TEST_B"}), "AUTH_TEST_C");
  EXPECT_EQ(env_credential({"AUTH_TEST_A", "AUTH_TEST_E"}), std::nullopt);
  EXPECT_EQ(env_credential({"AUTH_TEST_D"}), "AUTH_TEST_D");  // replaced bytes are not blank
  EXPECT_EQ(env_credential({}), std::nullopt);
}

using AuthJson = AuthFixture;

TEST_F(AuthJson, JudgesPresenceAndTopLevelShapeOnly) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool hint;
    AuthStatus expected;
  };
  const Case cases[] = {
      {std::nullopt, true, {kAbsent, "no auth.json (environment keys may still work)"}},
      {std::nullopt, false, {false, "no auth.json"}},
      {"{\"a\":\x01\xff}", false, {false, "no auth.json"}},  // not UTF-8: cannot be read as text
      {" {} ", false, {false, "no saved credentials"}},
      {"{\"openai\":{\"type\":\"api\"}}", true, {kAbsent, "saved credentials present (validity unverified)"}},
      {"[]", false, {kAbsent, "auth.json unreadable"}},
      {"{\"a\":", true, {kAbsent, "auth.json unreadable"}},
      {"null", false, {kAbsent, "auth.json unreadable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    fs::remove(config() / "auth.json");
    if (c.content) write_file(config() / "auth.json", *c.content);
    EXPECT_EQ(json_auth(config() / "auth.json", c.hint), c.expected);
  }
  fs::remove(config() / "auth.json");
  fs::create_directories(config() / "auth.json");
  EXPECT_EQ(json_auth(config() / "auth.json", false), (AuthStatus{false, "no auth.json"}));
}

using AuthClaude = AuthFixture;

TEST_F(AuthClaude, StatusCommandDecidesUnlessAnApiKeyIsSet) {
  struct Case {
    std::string output;
    AuthStatus expected;
  };
  const Case cases[] = {
      {"{\"loggedIn\": true, \"email\": \"a@b\"}\n", {true, "logged in"}},
      {"{\"loggedIn\": false}", {false, "not logged in"}},
      {"{\"loggedIn\": \"true\"}", {false, "not logged in"}},
      {"{}", {false, "not logged in"}},
      {"[true]", {false, "not logged in"}},
      {"Logged in as a@b\n", {kAbsent, "auth status unparseable"}},
      {"", {kAbsent, "auth status unparseable"}},
  };
  set("ANTHROPIC_API_KEY", "   ");  // blank: the status command still runs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto claude = install(AgentName::Claude, "auth status", print(c.output) + "exit 1\n");
    EXPECT_EQ(auth_status_within(AgentName::Claude, claude, kUnhurried), c.expected);
  }

  auto hanging = install(AgentName::Claude, "auth status", "exec /bin/sleep 5\n");
  EXPECT_EQ(auth_status_within(AgentName::Claude, hanging, 300ms), (AuthStatus{kAbsent, "auth status unparseable"}));

  set("ANTHROPIC_API_KEY", "sk-ant-x");
  auto never_run = install(AgentName::Claude, "auth status", "echo '{\"loggedIn\": true}'\n");
  EXPECT_EQ(auth_status(AgentName::Claude, never_run),
            (AuthStatus{kAbsent, "environment credential present (validity unverified)"}));
}

TEST_F(AuthClaude, StatusCommandSeesCredentialVariablesButNothingElse) {
  set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
  set("AUTH_TEST_CANARY", "leaked");
  auto claude = install(AgentName::Claude, "auth status",
                        "if [ -n \"$ANTHROPIC_BASE_URL\" ] && [ -z \"$AUTH_TEST_CANARY\" ]; then\n"
                        "  echo '{\"loggedIn\": true}'\nfi\n");
  EXPECT_EQ(auth_status(AgentName::Claude, claude), (AuthStatus{true, "logged in"}));
}

using AuthCodex = AuthFixture;

TEST_F(AuthCodex, PhrasesOfTheLoginStatusOutput) {
  struct Case {
    std::string out;
    std::string err;
    AuthStatus expected;
  };
  const Case cases[] = {
      {"", "Logged in using ChatGPT\n", {true, "logged in"}},
      {"Not logged in\r\nLOGGED IN USING an API key\r\n", "", {true, "logged in"}},
      {" using an API key", "Logged in", {true, "logged in"}},  // standard error comes first, joined
      {"", "Not logged in\n", {false, "not logged in"}},
      {"codex: unknown command", "", {kAbsent, "auth status unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + "|" + c.err);
    auto codex = install(AgentName::Codex, "login status", print(c.out, c.err) + "exit 1\n");
    EXPECT_EQ(auth_status_within(AgentName::Codex, codex, kUnhurried), c.expected);
  }
  EXPECT_EQ(auth_status(AgentName::Codex, missing(AgentName::Codex)),
            (AuthStatus{kAbsent, "auth status unavailable"}));
}

using AuthGoose = AuthFixture;

TEST_F(AuthGoose, InfoCommandExitDecides) {
  auto configured = install(AgentName::Goose, "info", print("Config: ~/.config/goose\n"));
  EXPECT_EQ(auth_status(AgentName::Goose, configured), (AuthStatus{kAbsent, "configured, keyring-held"}));

  const std::string long_error = std::string(79, 'e') + "é" + std::string(120, 'x');  // é spans bytes 80-81
  auto failing = install(AgentName::Goose, "info", print("out", long_error) + "exit 2\n");
  EXPECT_EQ(auth_status(AgentName::Goose, failing),
            (AuthStatus{false, std::string(79, 'e') + " …[truncated]"}));

  auto short_failure = install(AgentName::Goose, "info", print("o", "no provider\n") + "exit 1\n");
  EXPECT_EQ(auth_status(AgentName::Goose, short_failure), (AuthStatus{false, "no provider\no"}));

  auto killed = install(AgentName::Goose, "info", "kill -9 $$\n");
  EXPECT_EQ(auth_status(AgentName::Goose, killed).authenticated, false);

  auto absent = missing(AgentName::Goose);
  EXPECT_EQ(auth_status(AgentName::Goose, absent),
            (AuthStatus{false, "could not launch " + absent.path.string()}));

  auto hanging = install(AgentName::Goose, "info", "exec /bin/sleep 5\n");
  EXPECT_EQ(auth_status_within(AgentName::Goose, hanging, 1s),
            (AuthStatus{false, hanging.path.string() + " timed out after 1s"}));
}

using AuthLocal = AuthFixture;

TEST_F(AuthLocal, AgentsJudgedFromFilesAndVariables) {
  auto agy = missing(AgentName::Agy);
  EXPECT_EQ(auth_status(AgentName::Agy, agy), (AuthStatus{false, "never logged in"}));
  write_file(config() / "settings.json", "garbage");
  EXPECT_EQ(auth_status(AgentName::Agy, agy),
            (AuthStatus{kAbsent, "keyring-held OAuth (unverifiable without a probe run)"}));

  EXPECT_EQ(auth_status(AgentName::Pi, missing(AgentName::Pi)),
            (AuthStatus{kAbsent, "no auth.json (environment keys may still work)"}));
  EXPECT_EQ(auth_status(AgentName::OpenCode, missing(AgentName::OpenCode)), (AuthStatus{false, "no auth.json"}));
  EXPECT_EQ(auth_status(AgentName::Kilo, missing(AgentName::Kilo)), (AuthStatus{false, "no auth.json"}));

  const AuthStatus env_present{kAbsent, "environment credential present (validity unverified)"};
  set("ANTHROPIC_API_KEY", "sk-ant-x");
  EXPECT_EQ(auth_status(AgentName::OpenCode, missing(AgentName::OpenCode)), env_present);
  EXPECT_EQ(auth_status(AgentName::Kilo, missing(AgentName::Kilo)), (AuthStatus{false, "no auth.json"}));
  set("KILO_API_KEY", "k");
  EXPECT_EQ(auth_status(AgentName::Kilo, missing(AgentName::Kilo)), env_present);

  for (AgentName agent : {AgentName::Muse, AgentName::Kimi, AgentName::Grok}) {
    EXPECT_EQ(auth_status(agent, missing(agent)),
              (AuthStatus{kAbsent, "login validity unverified; open " + std::string(model::id(agent)) +
                                       " to check native authentication"}));
  }
  EXPECT_EQ(auth_status(AgentName::Hermes, missing(AgentName::Hermes)),
            (AuthStatus{kAbsent, "remote Hermes lane; run `corvandel hermes test` to check connectivity"}));
}

TEST_F(AuthLocal, CopilotTokenVariableOrPopulatedFolder) {
  auto copilot = missing(AgentName::Copilot);
  const AuthStatus empty{false, "no token environment variable and empty config directory"};
  EXPECT_EQ(auth_status(AgentName::Copilot, copilot), empty);  // no folder at all
  fs::create_directories(config());
  EXPECT_EQ(auth_status(AgentName::Copilot, copilot), empty);
  write_file(config() / "config.json", "{}");
  EXPECT_EQ(auth_status(AgentName::Copilot, copilot),
            (AuthStatus{kAbsent, "config directory populated (login likely)"}));

  fs::remove(config() / "config.json");
  set("GH_TOKEN", "");  // set at all counts
  EXPECT_EQ(auth_status(AgentName::Copilot, copilot),
            (AuthStatus{kAbsent, "token environment variable set (validity unverified)"}));
}

}  // namespace
}  // namespace corvandel::adapters::auth
