/*
 * Checks how the health of an agent tool is worked out, from finding the tool to the advice shown
 * to the user. The HealthEnv tests install fake shell tools and call check, which looks at
 * version, sign-in and, when asked, the help texts. The Assess tests skip all that and hand
 * ready-made Facts to assess, which turns them into warnings, readiness and an ordered list of
 * remedies. Help texts matter because the probes compare the flags a driver uses with those the
 * installed tool declares.
 */
#include "core/agents/provider_driver/health.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/agents/provider_driver/claude.h"
#include "core/agents/provider_driver/codex.h"
#include "core/agents/provider_driver/health_check.h"
#include "core/base/util/text.h"
#include "tests/support/test_support.h"

namespace corvandel::provider_driver::health {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_script;

// One answer of a fake tool: the whole argument text it matches, what it
// prints and how it exits.
struct Answer {
  std::string args;
  std::string out;
  int code = 0;
};

// Builds a shell script with one case branch per answer. Quoting makes each pattern match
// literally, so the whole argument text must be equal, and printing through '%s' keeps percent
// signs and backslashes in the output as they are.
void write_tool(const fs::path& path, const std::vector<Answer>& answers) {
  std::string body = "case \"$*\" in\n";
  for (const Answer& answer : answers) {
    body += "  " + util::shell_quote(answer.args) + ") printf '%s' " +
            util::shell_quote(answer.out) + "; exit " + std::to_string(answer.code) + " ;;\n";
  }
  // Arguments without an answer print nothing and exit with 2, so a test can make a help text
  // missing by leaving it out.
  body += "esac\nexit 2\n";
  write_script(path, body);
}

// Declares the flags and values that the Claude driver uses. The tests below remove one piece at a
// time, so the two-space indent and the exact wording matter to the helpers that follow.
const std::string kClaudeHelp =
    "Usage: claude [options] [prompt]\n"
    "\n"
    "Options:\n"
    "  -p, --print                  Print the response and exit\n"
    "  --output-format <format>     Output format: text, json, stream-json\n"
    "  --permission-mode <mode>     Permission mode: acceptEdits, dontAsk, default, plan\n"
    "  --session-id <uuid>          Use this session id\n"
    "  -r, --resume [id]            Resume a conversation\n"
    "  --allowedTools <tools...>    Tools allowed without asking\n"
    "  --setting-sources <sources>  Setting sources to load\n"
    "  --strict-mcp-config          Only use MCP servers from --mcp-config\n"
    "  --model <model>              Model for the session\n";

// Start has to be the first text after the indent of a line that is present, and that line must
// end in a line feed. The cut runs from the indent through the line feed, so the neighbouring
// lines stay whole.
std::string without_line(const std::string& text, const std::string& start) {
  size_t at = text.find("  " + start);
  size_t end = text.find('\n', at);
  return text.substr(0, at) + text.substr(end + 1);
}

// Changes the first occurrence only. If from is absent, std::string::replace throws, so a changed
// help text can't quietly turn a test into one that tests nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Signing in changes only the JSON of the status command; it exits with 0 either way, so the
// answer has to be read from the text.
std::vector<Answer> claude_answers(bool signed_in, const std::string& help = kClaudeHelp) {
  return {{"--version", "2.1.0 (Claude Code)\n"},
          {"auth status", signed_in ? R"({"loggedIn":true})" : R"({"loggedIn":false})"},
          {"--help", help}};
}

// Only the last answer depends on the argument. Its text declares no flags even at exit code 0, so
// that setting suits tests which don't probe the help.
std::vector<Answer> codex_answers(int resume_help_code) {
  return {
      {"--version", "codex-cli 0.46.0\n"},
      {"login status", "Logged in using ChatGPT\n"},
      {"--help",
       "Codex CLI\n\nOptions:\n"
       "  -c, --config <key=value>          Override a configuration value\n"
       "  -a, --ask-for-approval <policy>   When to ask: untrusted, on-request, never\n"},
      {"mcp list --help", "List MCP servers\n\nOptions:\n  --json  Print JSON\n"},
      {"exec --help",
       "Run Codex non-interactively (exec)\n\nOptions:\n"
       "  --json                   Print events as JSON lines\n"
       "  -s, --sandbox <mode>     read-only, workspace-write, danger-full-access\n"
       "  -C, --cd <dir>           Working folder\n"
       "  -m, --model <model>      Model\n"},
      {"exec resume --help", "no such command\n", resume_help_code},
  };
}

// A machine where only the fake tools named through the override variables
// exist: an empty PATH, a home of our own, no shell lookup, no Hermes lane
// and no credential variables.
class HealthEnv : public ::testing::Test {
 protected:
  HealthEnv() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    set("PATH", (dir_ / "bin").string());
    set("HOME", (dir_ / "home").string());
    set("CORVANDEL_HOME", (dir_ / "corvandel").string());
    set("SHELL", std::nullopt);
    // Clears the override of every agent, so that a tool configured on the developer's machine
    // can't appear in a test.
    for (AgentName agent : model::ALL_AGENTS) set(override_name(agent), std::nullopt);
    for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_DATA_HOME"}) {
      set(name, std::nullopt);
    }
  }
  // Undoes the settings newest first. A name may be set twice, as when install sets an override
  // the constructor cleared, and only this order ends at the value from before the test. The order
  // in which a vector destroys its elements is not something to rely on.
  ~HealthEnv() override {
    while (!env_.empty()) env_.pop_back();
  }

  // Each setting lives on the heap, so it stays in place when the vector grows, and lasts until
  // the fixture is destroyed. An empty value stands for a variable that must not exist.
  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // The shift to upper case is right only for ids made of the letters a to z: "codex" gives
  // CORVANDEL_CODEX_BIN, while a digit or hyphen would become some other character.
  static std::string override_name(AgentName agent) {
    std::string upper;
    for (char c : model::id(agent)) upper += static_cast<char>(c - 'a' + 'A');
    return "CORVANDEL_" + upper + "_BIN";
  }

  // Writes the tool outside the folder on PATH, so it can be found only through its override
  // variable. Installing the same agent again replaces the script at the same path.
  fs::path install(AgentName agent, const std::vector<Answer>& answers) {
    fs::path path = dir_ / "tools" / std::string(model::id(agent));
    write_tool(path, answers);
    set(override_name(agent), path.string());
    return path;
  }

 private:
  TempDir dir_;
  // Declared after dir_, so the folder the variables point to outlives them.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(HealthEnv, MissingToolGetsOnlyItsInstallSentence) {
  const struct {
    AgentName agent;
    const char* sentence;
  } cases[] = {
      {AgentName::Codex, "Install codex: `npm install -g @openai/codex`."},
      {AgentName::Hermes, "Configure the Hermes lane: run `corvandel hermes --help`."},
      {AgentName::Goose, "Install goose: see https://block.github.io/goose/docs/getting-started/installation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::id(c.agent));
    // Probes are asked for, yet both stay empty below: with no tool there is nothing to probe, and
    // the install sentence is the only advice.
    ProviderHealth health = check(c.agent, true);
    EXPECT_FALSE(health.installed);
    EXPECT_EQ(health.binary_path, std::nullopt);
    EXPECT_EQ(health.version, std::nullopt);
    EXPECT_EQ(health.authenticated, std::nullopt);
    EXPECT_EQ(health.auth_detail, std::nullopt);
    EXPECT_EQ(health.automation_probe, std::nullopt);
    EXPECT_EQ(health.engine_probe, std::nullopt);
    EXPECT_FALSE(health.engine_ready);
    EXPECT_EQ(health.remediation, std::vector<std::string>{c.sentence});
  }
}

// Without probes, readiness rests on the tool being installed and signed in. The Codex help for
// resume lacks the needed flags here, and that makes no difference because it is not judged.
TEST_F(HealthEnv, SignedInDriverAgentsAreReadyWithoutProbes) {
  const fs::path claude = install(AgentName::Claude, claude_answers(true));
  install(AgentName::Codex, codex_answers(0));
  for (AgentName agent : {AgentName::Claude, AgentName::Codex}) {
    SCOPED_TRACE(model::id(agent));
    ProviderHealth health = check(agent, false);
    EXPECT_TRUE(health.installed);
    EXPECT_EQ(health.authenticated, true);
    EXPECT_EQ(health.auth_detail, "logged in");
    EXPECT_EQ(health.automation_probe, std::nullopt);
    EXPECT_EQ(health.engine_probe, std::nullopt);
    EXPECT_TRUE(health.engine_ready);
    EXPECT_EQ(health.remediation, std::vector<std::string>{});
  }
  ProviderHealth health = check(AgentName::Claude, false);
  EXPECT_EQ(health.binary_path, claude.string());
  // The tool printed "2.1.0 (Claude Code)"; only the number is kept.
  EXPECT_EQ(health.version, "2.1.0");
}

TEST_F(HealthEnv, SignedOutClaudeIsToldToSignInItself) {
  install(AgentName::Claude, claude_answers(false));
  ProviderHealth health = check(AgentName::Claude, false);
  EXPECT_EQ(health.authenticated, false);
  EXPECT_FALSE(health.engine_ready);
  // Stops the test here if the list is empty, since front() on an empty vector is undefined.
  ASSERT_FALSE(health.remediation.empty());
  EXPECT_EQ(health.remediation.front(),
            "Sign in to claude yourself: run `corvandel auth login claude`. Corvandel never signs in for you.");
}

// An empty authenticated means that sign-in can't be told, which differs from false: the advice is
// to run a command if runs fail, not a plain request to sign in.
TEST_F(HealthEnv, UntellableSignInAndNoEngineProbeForAgentsWithoutDriver) {
  install(AgentName::Goose, {{"--version", "goose 1.9.0\n"}, {"info", "Goose Locations: ...\n"}});
  ProviderHealth health = check(AgentName::Goose, true);
  EXPECT_EQ(health.authenticated, std::nullopt);
  EXPECT_EQ(health.auth_detail, "configured, keyring-held");
  ASSERT_TRUE(health.automation_probe);
  EXPECT_FALSE(health.automation_probe->ok);  // its help texts are missing
  // Goose has no driver, so there are no engine flags to confirm and the probe stays empty,
  // although probes were requested.
  EXPECT_EQ(health.engine_probe, std::nullopt);
  ASSERT_EQ(health.remediation.size(), 2u);
  EXPECT_EQ(health.remediation[0],
            "goose sign-in could not be confirmed; if runs fail with an authentication error, run `goose "
            "configure`.");
  // The message of a failed probe becomes advice word for word.
  EXPECT_EQ(health.remediation[1], health.automation_probe->message);
}

TEST_F(HealthEnv, ProbesConfirmTheDriverFlagsOfTheInstalledHelp) {
  install(AgentName::Claude, claude_answers(true));
  ProviderHealth health = check(AgentName::Claude, true);
  ASSERT_TRUE(health.automation_probe);
  EXPECT_TRUE(health.automation_probe->ok) << health.automation_probe->message;
  // Compares result and sentence together, so a change to the wording shows up here too.
  EXPECT_EQ(health.engine_probe, (Probe{true, "claude declares every flag engine turns use."}));
  EXPECT_TRUE(health.engine_ready);
  EXPECT_EQ(health.remediation, std::vector<std::string>{});
}

TEST_F(HealthEnv, HelpLackingARequiredFlagOrValueFailsTheEngineProbe) {
  const struct {
    std::string help;
    const char* message;
  } cases[] = {
      {without_line(kClaudeHelp, "--strict-mcp-config"),
       "Installed claude does not declare `--strict-mcp-config` that engine turns need; update claude."},
      {replaced(kClaudeHelp, "text, json, stream-json", "text, stream-json"),
       "Installed claude does not declare `--output-format` json that engine turns need; update claude."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    install(AgentName::Claude, claude_answers(true, c.help));
    ProviderHealth health = check(AgentName::Claude, true);
    EXPECT_EQ(health.engine_probe, (Probe{false, c.message}));
    // Signed in is not enough once a probe has run: a failed engine probe takes readiness away.
    EXPECT_FALSE(health.engine_ready);
    ASSERT_FALSE(health.remediation.empty());
    // Looks at the end of the list because the engine sentence comes after any others.
    EXPECT_EQ(health.remediation.back(), c.message);
  }
}

// Everything but the help for "exec resume" can be read. The message has to name those arguments,
// so the user can repeat the failing command.
TEST_F(HealthEnv, UnreadableHelpStopsTheCheckNamingItsArguments) {
  const fs::path codex = install(AgentName::Codex, codex_answers(1));
  std::atomic<bool> cancel{false};
  // Calls the probe directly first, to compare its result with the one check reports for the same
  // tool.
  Probe probe = confirm_driver_flags(CodexDriver(), codex, fs::temp_directory_path(), cancel);
  EXPECT_EQ(probe, (Probe{false,
                          "codex `exec resume --help` could not be read: Provider help or version command exited "
                          "unsuccessfully"}));

  ProviderHealth health = check(AgentName::Codex, true);
  ASSERT_TRUE(health.automation_probe);
  // The two probes are judged apart: the automation flags are all declared, so only the engine
  // probe fails and only its message becomes advice.
  EXPECT_TRUE(health.automation_probe->ok) << health.automation_probe->message;
  EXPECT_EQ(health.engine_probe, probe);
  EXPECT_FALSE(health.engine_ready);
  EXPECT_EQ(health.remediation, std::vector<std::string>{probe.message});
}

TEST(Assess, VersionSentences) {
  const struct {
    AgentName agent;
    const char* version;
    std::optional<std::string> warning;
  } cases[] = {
      {AgentName::Claude, "unknown",
       "claude did not report a version, so Corvandel cannot tell whether its flags changed; if a run fails, "
       "update claude."},
      {AgentName::Claude, "   ",
       "claude did not report a version, so Corvandel cannot tell whether its flags changed; if a run fails, "
       "update claude."},
      {AgentName::Claude, "3.1.0 ",
       "claude 3.1.0  is outside the major version Corvandel last verified; if a run fails, update claude."},
      {AgentName::Claude, "2.0.14", std::nullopt},
      {AgentName::Goose, "9.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Signed in and without probes, these facts leave the version as the only possible source of
    // advice, so the list holds that warning or nothing.
    Facts facts;
    facts.install = model::AgentInstall{c.agent, "/opt/tool", c.version, "path", "/opt/config"};
    facts.auth = adapters::auth::AuthStatus{true, "logged in"};
    ProviderHealth health = assess(c.agent, facts);
    EXPECT_EQ(health.version_warning, c.warning);
    EXPECT_EQ(health.remediation, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
  }
}

// All four sources of advice apply at once, which fixes their order: sign-in, version, automation
// probe, engine probe.
TEST(Assess, RemediationOrderSignInThenVersionThenProbes) {
  Facts facts;
  facts.install = model::AgentInstall{AgentName::Codex, "/opt/codex", "1.0.0", "path", "/opt/config"};
  facts.auth = adapters::auth::AuthStatus{false, "not logged in"};
  facts.automation_probe = Probe{false, "automation says no"};
  facts.engine_probe = Probe{false, "engine says no"};
  ProviderHealth health = assess(AgentName::Codex, facts);
  EXPECT_EQ(health.remediation,
            (std::vector<std::string>{
                "Sign in to codex yourself: run `corvandel auth login codex`. Corvandel never signs in for you.",
                "codex 1.0.0 is outside the major version Corvandel last verified; if a run fails, update codex.",
                "automation says no", "engine says no"}));
}

TEST(Assess, RecordWithoutLocalPathsAsJson) {
  Facts facts;
  facts.install = model::AgentInstall{AgentName::Codex, "/home/me/bin/codex", "0.46.0", "path", "/home/me/.codex"};
  facts.auth = adapters::auth::AuthStatus{true, "logged in"};
  facts.automation_probe = Probe{true, "fine"};
  ProviderHealth health = assess(AgentName::Codex, facts);
  // The ordered JSON type keeps keys in the order they were written; the plain one would sort
  // them, and the key list below could not check the order.
  nlohmann::ordered_json full = health;
  nlohmann::ordered_json shared = health.without_local_paths();

  // Taken from the shared record, to show that removing local details keeps every key. Fields
  // without a value appear as null and are not left out.
  std::vector<std::string> keys;
  for (const auto& item : shared.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "installed", "binary_path", "version", "version_warning",
                                            "authenticated", "auth_detail", "automation_probe", "engine_probe",
                                            "profile", "engine_ready", "remediation"}));
  EXPECT_EQ(full["binary_path"], "/home/me/bin/codex");
  EXPECT_EQ(full["auth_detail"], "logged in");
  EXPECT_TRUE(shared["binary_path"].is_null());
  // The sign-in detail is removed along with the path, while version, probes and readiness stay.
  EXPECT_TRUE(shared["auth_detail"].is_null());
  EXPECT_EQ(shared["agent"], "codex");
  EXPECT_EQ(shared["version"], "0.46.0");
  EXPECT_TRUE(shared["version_warning"].is_null());
  EXPECT_EQ(shared["automation_probe"], nlohmann::ordered_json::parse(R"({"ok":true,"message":"fine"})"));
  EXPECT_TRUE(shared["engine_probe"].is_null());
  EXPECT_EQ(shared["profile"]["agent"], "codex");
  EXPECT_EQ(shared["engine_ready"], true);
  // No advice is an empty array, not null, so a reader can loop over it without a special case.
  EXPECT_EQ(shared["remediation"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace corvandel::provider_driver::health
