/*
 * Checks how installed agent command line tools are found, which version they report and which
 * config folder they use. Most tests build a FakeMachine, place shell scripts on its PATH or in
 * its home, call detect and compare the returned path, source, version and config folder. The
 * scripts are really run, so their output, exit code and delay are the test data. Detection reads
 * the process environment, so the machine must exist before a test sets variables, and its
 * destructor undoes the changes. The closing tests cover version text alone, then detection of all
 * agents at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/hermes_agent.h"
#include "core/agents/adapters/install.h"
#include "core/agents/adapters/install_search.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::install {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;
using namespace std::chrono_literals;

// Printed by a fake tool: standard output, standard error and exit code.
struct Answer {
  std::string out;
  std::string err;
  // Cases that list only two strings get exit code 0.
  int code = 0;
};

// Quoting lets fixture text with spaces, newlines or parentheses reach the script as one literal
// shell word.
std::string sh_quote(const std::string& text) { return hermes::shell_quote(text); }

// A script that answers `--version` as told and fails everything else.
std::string version_script(const Answer& answer) {
  // printf '%s' adds no newline, so each stream ends exactly where the case's text ends. The Agy
  // case needs this: "agy v" on one stream and "1.0" on the other must join to "agy v1.0". Any
  // other argument exits with 1, so probes such as `debug paths` or `--help` give nothing and the
  // default folders apply.
  return "[ \"$1\" = --version ] || exit 1\n"
         "printf '%s' " + sh_quote(answer.out) + "\n"
         "printf '%s' " + sh_quote(answer.err) + " >&2\n"
         "exit " + std::to_string(answer.code) + "\n";
}

// A machine with an empty home, only our fake tools on PATH, no login shell
// to ask and none of the agents' variables set.
class FakeMachine {
 public:
  // Goes through set() for each variable, so all changes end up in env_ and are undone together.
  // dir_ is already constructed here, which home() and bin() depend on.
  FakeMachine() {
    set("HOME", home().string());
    set("PATH", bin().string());
    set("SHELL", std::nullopt);
    set("CORVANDEL_HOME", (dir_ / "corvandel").string());
    // Values from the developer's own shell would otherwise redirect the search or the config
    // folder and make results depend on the machine running the tests.
    for (const char* name : {"CORVANDEL_CLAUDE_BIN", "CORVANDEL_CODEX_BIN", "CORVANDEL_OPENCODE_BIN",
                             "CORVANDEL_AGY_BIN", "CORVANDEL_PI_BIN", "CORVANDEL_GOOSE_BIN", "CORVANDEL_COPILOT_BIN",
                             "CORVANDEL_MUSE_BIN", "CORVANDEL_KILO_BIN", "CORVANDEL_KIMI_BIN", "CORVANDEL_GROK_BIN",
                             "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_DATA_HOME", "PI_CODING_AGENT_DIR",
                             "COPILOT_HOME", "GROK_HOME", "KIMI_SHARE_DIR", "KIMI_CODE_HOME"}) {
      set(name, std::nullopt);
    }
    fs::create_directories(bin());
    fs::create_directories(home());
  }

  // A vector does not promise the order in which it destroys its elements, so they are popped by
  // hand, newest first. If CORVANDEL_CODEX_BIN was unset by the constructor and then set by a
  // test, the test's change goes first and the constructor's second, which ends at the outside
  // value.
  ~FakeMachine() {
    // Later changes of one variable must be undone first.
    while (!env_.empty()) env_.pop_back();
  }
  // One object owns the folder and the environment changes, so they are undone once.
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  fs::path home() const { return dir_ / "home"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path root() const { return dir_.path(); }

  // Appends a further guard instead of replacing an earlier one, so the same name may be set
  // repeatedly in one test. No value means the variable is unset, which differs from an empty
  // string: the empty COPILOT_HOME case relies on that.
  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  // The name becomes the command name on PATH. Tests pass model::id(agent), so a fake is found
  // only while that id is also the command the search looks for.
  fs::path tool(const std::string& name, const std::string& body) {
    write_script(bin() / name, body);
    return bin() / name;
  }

 private:
  // Declared before env_ so that it outlives the guards: the folder is removed only after HOME and
  // PATH no longer point into it.
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST(InstallVersion, EachAgentReadsItsOwnPartOfTheVersionOutput) {
  struct Case {
    AgentName agent;
    Answer answer;
    std::string version;
  };
  // Claude takes the first word of standard output and ignores standard error. OpenCode keeps the
  // whole trimmed text, while Goose takes the last word of both streams, here "disk" from the
  // warning. Copilot passes over "1.2" because it wants three numbers and returns "3.4.5"; Kilo
  // gives "unknown" for "1.2" alone. Muse drops the sentence's final dot. For Kimi, "kimi 0." and
  // "5.1" join to give "0.5.1".
  const Case cases[] = {
      {AgentName::Claude, {"2.0.14 (Claude Code)\n", "warn 9.9.9\n"}, "2.0.14"},
      {AgentName::Claude, {"2.1.0\n", "", 3}, "2.1.0"},  // an error exit still gives its version
      {AgentName::Claude, {"", "2.0.0\n"}, "unknown"},
      {AgentName::Codex, {"codex-cli 0.46.0\n", ""}, "0.46.0"},
      {AgentName::OpenCode, {"\n  1.4.3  \n", ""}, "1.4.3"},
      {AgentName::OpenCode, {"opencode 1.4.3\n", ""}, "opencode 1.4.3"},
      {AgentName::Agy, {"agy v", "1.0"}, "v1.0"},  // nothing is put between the streams
      {AgentName::Pi, {"", "0.9.1\n"}, "0.9.1"},
      {AgentName::Goose, {"goose 1.2.0\n", "warning: slow disk\n"}, "disk"},
      {AgentName::Copilot, {"beta 1.2, stable 3.4.5\n", ""}, "3.4.5"},
      {AgentName::Muse, {"muse 1.2.3.\n", ""}, "1.2.3"},
      {AgentName::Kilo, {"version 1.2\n", ""}, "unknown"},
      {AgentName::Kimi, {"kimi 0.", "5.1"}, "0.5.1"},
      {AgentName::Grok, {"", ""}, "unknown"},
      {AgentName::Grok, {"  \n\t", ""}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(model::id(c.agent)) + " " + c.answer.out + "|" + c.answer.err);
    // A new machine for each case keeps the previous case's tool off the PATH.
    FakeMachine machine;
    fs::path exe = machine.tool(std::string(model::id(c.agent)), version_script(c.answer));
    auto install = detect(c.agent);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->agent, c.agent);
    EXPECT_EQ(install->path, exe);
    EXPECT_EQ(install->source, "path");
    EXPECT_EQ(install->version, c.version);
  }
}

TEST(InstallVersion, ProbesThatCannotFinishGiveUnknownWithoutRaising) {
  FakeMachine machine;
  // exec turns the shell into the sleep itself, so ending the probe leaves no child behind holding
  // its output open. The path is absolute because PATH holds only fake tools. The sleep of 5 s is
  // far longer than the 300 ms cap.
  machine.tool("claude", "exec /bin/sleep 5\n");
  auto hanging = detect_capped(AgentName::Claude, 300ms);
  ASSERT_TRUE(hanging);
  EXPECT_EQ(hanging->version, "unknown");

  // Named by the override, which does not ask for the execute bit.
  write_file(machine.root() / "not-executable", "2.0.0\n", 0644);
  machine.set("CORVANDEL_CODEX_BIN", (machine.root() / "not-executable").string());
  auto unstartable = detect(AgentName::Codex);
  // A tool that cannot be started still counts as installed; only its version is lost.
  ASSERT_TRUE(unstartable);
  EXPECT_EQ(unstartable->source, "env");
  EXPECT_EQ(unstartable->version, "unknown");
}

TEST(InstallVersion, ProbesSeeOnlyTheBaseEnvironment) {
  FakeMachine machine;
  machine.set("INSTALL_TEST_CANARY", "leaked");
  // Prints the canary's value if the probe can see it and "clean" if it is unset. Claude's version
  // is the first word of the output, so the version field carries the answer back to the test.
  machine.tool("claude", "printf '%s\\n' \"${INSTALL_TEST_CANARY:-clean}\"\n");
  auto install = detect(AgentName::Claude);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->version, "clean");
}

TEST(InstallLimits, TheCapOnlyShortensTheAgentsLimit) {
  struct Case {
    AgentName agent;
    std::optional<std::chrono::nanoseconds> cap;
    std::chrono::nanoseconds limit;
  };
  // The limit is the smaller of the agent's own limit and the cap. Copilot's 90 s falls to 30 s
  // under a 30 s cap, but Claude's 10 s stays 10 s under the same cap. Without a cap the agent's
  // own limit holds.
  const Case cases[] = {
      {AgentName::Claude, std::nullopt, 10s}, {AgentName::Copilot, std::nullopt, 90s},
      {AgentName::Copilot, 30s, 30s},         {AgentName::Claude, 30s, 10s},
      {AgentName::Grok, 2s, 2s},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_limit(c.agent, c.cap), c.limit) << model::id(c.agent);
}

TEST(InstallSearch, OverrideNamingAFileWinsAndAnythingElseIsIgnored) {
  FakeMachine machine;
  // The two scripts report different versions, so the version also shows which file was probed.
  fs::path on_path = machine.tool("codex", version_script({"codex-cli 0.46.0\n", ""}));
  write_script(machine.home() / "tools/codex", version_script({"codex-cli 0.50.1\n", ""}));
  fs::create_directories(machine.root() / "folder");

  // The leading "~" is expanded by detection itself, as no shell handles this value.
  machine.set("CORVANDEL_CODEX_BIN", "~/tools/codex");
  auto overridden = detect(AgentName::Codex);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->path, machine.home() / "tools/codex");
  EXPECT_EQ(overridden->source, "env");
  EXPECT_EQ(overridden->version, "0.50.1");

  // A folder, a path that does not exist and an empty value each let the search go on to PATH, as
  // if no override were set.
  for (const std::string& ignored : {(machine.root() / "folder").string(), (machine.root() / "missing").string(),
                                    std::string()}) {
    SCOPED_TRACE(ignored);
    machine.set("CORVANDEL_CODEX_BIN", ignored);
    auto searched = detect(AgentName::Codex);
    ASSERT_TRUE(searched);
    EXPECT_EQ(searched->path, on_path);
    EXPECT_EQ(searched->source, "path");
  }

  // With the PATH copy gone, an ignored override leaves nothing to find. The script still in
  // ~/tools is not picked up, since that is no known location.
  fs::remove(on_path);
  machine.set("CORVANDEL_CODEX_BIN", (machine.root() / "folder").string());
  EXPECT_EQ(detect(AgentName::Codex), std::nullopt);
}

// Candidates are added from the weakest to the strongest and none is removed, so each detect call
// shows that the new one beats all those already there: ~/.local/bin, then the app bundle, then
// PATH.
TEST(InstallSearch, PathThenKnownLocationsInTableOrder) {
  FakeMachine machine;
  const fs::path bundle = machine.home() / "Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex";
  const fs::path local = machine.home() / ".local/bin/codex";
  const std::string script = version_script({"codex-cli 0.46.0\n", ""});
  write_script(local, script);
  // This file has no execute bit, so the search must pass over it, although an override would
  // accept such a file.
  write_file(machine.home() / ".bun/bin/codex", "not executable", 0644);

  auto fallback = detect(AgentName::Codex);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->path, local);
  EXPECT_EQ(fallback->source, "fallback-dir");

  write_script(bundle, script);
  auto from_bundle = detect(AgentName::Codex);
  ASSERT_TRUE(from_bundle);
  EXPECT_EQ(from_bundle->path, bundle);
  EXPECT_EQ(from_bundle->source, "app-bundle");

  fs::path on_path = machine.tool("codex", script);
  auto from_path = detect(AgentName::Codex);
  ASSERT_TRUE(from_path);
  EXPECT_EQ(from_path->path, on_path);
  EXPECT_EQ(from_path->source, "path");
}

TEST(InstallConfigDir, DefaultsFollowTheAgentsVariables) {
  struct Case {
    AgentName agent;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
    // False when the "~" must stay in the result as a literal character.
    bool under_home = true;  // a leading "~" stands for the fake home folder
  };
  const Case cases[] = {
      {AgentName::Claude, {}, "~/.claude"},
      {AgentName::Claude, {{"CLAUDE_CONFIG_DIR", "~/cc"}}, "~/cc"},
      {AgentName::Codex, {{"CODEX_HOME", "/srv/codex"}}, "/srv/codex"},
      {AgentName::Agy, {}, "~/.gemini/antigravity-cli"},
      {AgentName::Pi, {}, "~/.pi/agent"},
      {AgentName::Copilot, {{"COPILOT_HOME", ""}}, ""},  // set but empty: an empty path
      {AgentName::Grok, {{"GROK_HOME", "~/g"}}, "~/g"},
      // OpenCode and Goose keep XDG_DATA_HOME as written; Muse and Kilo expand it.
      {AgentName::OpenCode, {{"XDG_DATA_HOME", "~/data"}}, "~/data/opencode", false},
      {AgentName::Goose, {{"XDG_DATA_HOME", "~/data"}}, "~/data/goose", false},
      {AgentName::Muse, {{"XDG_DATA_HOME", "~/data"}}, "~/data/muse"},
      {AgentName::Kilo, {{"XDG_DATA_HOME", "~/data"}}, "~/data/kilo"},
      {AgentName::Kilo, {}, "~/.local/share/kilo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(model::id(c.agent)) + " " + c.expected);
    FakeMachine machine;
    // Applied after the constructor has unset the agents' variables, so only what the case lists
    // is in force.
    for (const auto& [name, value] : c.env) machine.set(name, value);
    // This script fails `debug paths`, so OpenCode and Kilo fall back to the folder derived from
    // XDG_DATA_HOME or the home.
    machine.tool(std::string(model::id(c.agent)), version_script({"1.0.0\n", ""}));
    auto install = detect(c.agent);
    ASSERT_TRUE(install);
    std::string expected = c.expected;
    // Only the "~" is cut off, so "~/cc" becomes the home path followed by "/cc".
    if (c.under_home && expected.starts_with("~")) expected = machine.home().string() + expected.substr(1);
    EXPECT_EQ(install->config_dir, fs::path(expected));
  }
}

TEST(InstallConfigDir, GrokIsFoundInsideItsOwnFolder) {
  FakeMachine machine;
  // GROK_HOME has two effects: its bin folder joins the places searched, and the folder itself
  // becomes the config folder. Nothing named grok is on PATH, so only the first effect can find
  // the tool.
  machine.set("GROK_HOME", (machine.root() / "grok").string());
  write_script(machine.root() / "grok/bin/grok", version_script({"grok 1.0.3\n", ""}));
  auto install = detect(AgentName::Grok);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->path, machine.root() / "grok/bin/grok");
  EXPECT_EQ(install->source, "fallback-dir");
  EXPECT_EQ(install->config_dir, machine.root() / "grok");
}

TEST(InstallConfigDir, OpenCodeAndKiloTakeTheDataLineOfDebugPaths) {
  struct Case {
    std::string paths_output;
    int code;
    std::string expected;  // empty: the default folder
  };
  // The first line whose first word is exactly "data" and which has a value wins, with blanks
  // around the value removed. In the first case the bare "data" is skipped, "/var/lib/agent" is
  // taken and "/second" is never reached. "database" does not match, and exit code 1 discards even
  // a good line.
  const Case cases[] = {
      {"config /etc/x\ndata\n  data   /var/lib/agent  \ndata /second\n", 0, "/var/lib/agent"},
      {"data\ndata   \n", 0, ""},
      {"database /nope\n", 0, ""},
      {"data /var/lib/agent\n", 1, ""},
  };
  for (AgentName agent : {AgentName::OpenCode, AgentName::Kilo}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(model::id(agent)) + ": " + c.paths_output);
      FakeMachine machine;
      // Answers two probes: `debug paths` with the case's output and code, anything else with a
      // plain version.
      machine.tool(std::string(model::id(agent)),
                   "if [ \"$1 $2\" = 'debug paths' ]; then printf '%s' " + sh_quote(c.paths_output) +
                       "; exit " + std::to_string(c.code) + "; fi\necho 1.2.3\n");
      auto install = detect(agent);
      ASSERT_TRUE(install);
      const fs::path fallback = machine.home() / ".local/share" / std::string(model::id(agent));
      EXPECT_EQ(install->config_dir, c.expected.empty() ? fallback : fs::path(c.expected));
    }
  }
}

TEST(InstallConfigDir, KimiChoosesItsFolderByWhatItsHelpOffers) {
  struct Case {
    bool work_dir;
    std::optional<std::string> share_dir;
    std::optional<std::string> code_home;
    std::string expected;  // "~" stands for the fake home folder
  };
  // Help that offers --work-dir selects KIMI_SHARE_DIR with ~/.kimi as default; otherwise
  // KIMI_CODE_HOME counts, with ~/.kimi-code as default. The "/ignored" values show that the
  // variable of the other kind has no influence.
  const Case cases[] = {
      {true, std::nullopt, "/ignored", "~/.kimi"},
      {true, "~/share", std::nullopt, "~/share"},
      {false, "/ignored", std::nullopt, "~/.kimi-code"},
      {false, std::nullopt, "/opt/kimi", "/opt/kimi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FakeMachine machine;
    machine.set("KIMI_SHARE_DIR", c.share_dir);
    machine.set("KIMI_CODE_HOME", c.code_home);
    // The help probe inherits the whole environment, unlike the version probe.
    machine.set("KIMI_TEST_HELP", c.work_dir ? "  --work-dir PATH" : "  --verbose");
    // The help text is used although the script exits with 2.
    machine.tool("kimi", "if [ \"$1\" = --help ]; then echo \"$KIMI_TEST_HELP\"; exit 2; fi\necho 'kimi 1.0.0'\n");
    auto install = detect(AgentName::Kimi);
    ASSERT_TRUE(install);
    std::string expected = c.expected.starts_with("~") ? machine.home().string() + c.expected.substr(1) : c.expected;
    EXPECT_EQ(install->config_dir, fs::path(expected));
    EXPECT_EQ(install->version, "1.0.0");
  }
}

TEST(InstallHermes, IsWhatTheSshLaneReports) {
  FakeMachine machine;
  // There is neither an ssh command nor a hermes.toml yet, so Hermes is not found.
  EXPECT_EQ(detect(AgentName::Hermes), std::nullopt);

  fs::path ssh = machine.tool("ssh", "exit 0\n");
  write_file(machine.root() / "corvandel/hermes.toml", "[ssh]\nhost = \"box\"\n");
  // A cap of 1 ns would cut off any version probe, yet the result must equal the uncapped
  // hermes::detect().
  auto install = detect_capped(AgentName::Hermes, 1ns);
  auto lane = hermes::detect();
  ASSERT_TRUE(install);
  ASSERT_TRUE(lane);
  // The path is that of the local ssh command, since Hermes is reached through it.
  EXPECT_EQ(install->path, ssh);
  EXPECT_EQ(install->version, lane->version);
  EXPECT_EQ(install->source, "hermes.toml");
  EXPECT_EQ(install->config_dir, lane->config_dir);
}

TEST(InstallVersionText, LeadingMajor) {
  // The first run of digits is the major, whatever text stands before it. A major of 0 is a real
  // value and differs from no value. The last two rows sit on either side of the largest 64-bit
  // number: one more gives no value instead of wrapping to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"2.0.14 (Claude Code)", 2},
      {"codex-cli 0.46.0", 0},
      {"v13", 13},
      {"unknown", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615.1", 18446744073709551615ull},
      {"18446744073709551616.1", std::nullopt},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(leading_major(text), major) << text;
}

TEST(InstallVersionText, CompatWarning) {
  const std::string unknown = "version unknown — update the agent CLI and re-run `corvandel doctor`";
  // Only the major is compared, so Claude "2.0.14" passes against v2 and "3.1.0" warns. Empty,
  // blank and "unknown" versions warn even for Pi, which has no verified major, so that check does
  // not depend on the comparison.
  const std::pair<std::pair<AgentName, std::string>, std::optional<std::string>> cases[] = {
      {{AgentName::Claude, "3.1.0"},
       "v3 differs from last flag-verified v2 — update the agent CLI and re-run `corvandel doctor`"},
      {{AgentName::Codex, "codex-cli 1.0.0"},
       "v1 differs from last flag-verified v0 — update the agent CLI and re-run `corvandel doctor`"},
      {{AgentName::Claude, "2.0.14"}, std::nullopt},
      {{AgentName::Agy, "1.9"}, std::nullopt},
      {{AgentName::Copilot, "build"}, std::nullopt},  // no major to compare
      {{AgentName::Pi, "7.0.0"}, std::nullopt},       // nothing verified for pi
      {{AgentName::Pi, "unknown"}, unknown},
      {{AgentName::Grok, " \t"}, unknown},
      {{AgentName::Claude, ""}, unknown},
  };
  for (const auto& [input, warning] : cases) {
    EXPECT_EQ(version_compat_warning(input.first, input.second), warning) << input.second;
  }
}

// Onboarding and the troubleshooting report visit every agent; the probes
// of different agents do not wait for each other.
// Each fake stamps the start and the end of its version probe; with the
// `together` file present it answers only once every fake has started, so
// probes run one after another would each wait out their time limit.
std::string side_by_side_tool(const fs::path& stamps, std::string_view name, size_t tools) {
  const std::string dir = sh_quote(stamps.string());
  const std::string file = sh_quote(std::string(name));
  // Other commands succeed with no output, which leaves the default config folders. `set --` loads
  // the start stamps into the script's arguments and $# counts them; the folder is quoted but the
  // `*` is not, so it still expands. The script's own stamp is there before the loop, so the
  // pattern always matches. Tools are called by absolute path because PATH holds only fakes.
  return "[ \"$1\" = --version ] || exit 0\n"
         "if [ -e " + dir + "/together ]; then\n"
         // Moved in whole, so the count below sees only stamps already taken.
         "  /bin/date +%s%N > " + dir + "/" + file + " && /bin/mv " + dir + "/" + file + " " + dir + "/start/\n"
         "  while set -- " + dir + "/start/*; [ $# -lt " + std::to_string(tools) + " ]; do /bin/sleep 0.01; done\n"
         "  /bin/date +%s%N > " + dir + "/end/" + file + "\n"
         "fi\n"
         "echo '" + std::string(name) + " 1.2.3'\n";
}

std::vector<long long> stamps_in(const fs::path& folder) {
  std::vector<long long> stamps;
  // Folder order is unspecified, so callers may use only the count, the minimum and the maximum.
  for (const auto& entry : fs::directory_iterator(folder)) stamps.push_back(std::stoll(read_file(entry.path())));
  return stamps;
}

TEST(InstallAll, TwelveAgentsAreProbedSideBySideAndFoundAsOneByOne) {
  FakeMachine machine;
  const fs::path stamps = machine.root() / "stamps";
  fs::create_directories(stamps / "start");
  fs::create_directories(stamps / "end");
  // Must equal the number of fakes written below, or each fake would wait for a start that never
  // comes.
  const size_t searched = model::ALL_AGENTS.size() - 1;  // Hermes comes over its SSH lane
  for (AgentName agent : model::ALL_AGENTS) {
    if (agent == AgentName::Hermes) continue;
    machine.tool(std::string(model::id(agent)), side_by_side_tool(stamps, model::id(agent), searched));
  }
  machine.tool("ssh", "exit 0\n");
  write_file(machine.root() / "corvandel/hermes.toml", "[ssh]\nhost = \"box\"\n");

  std::vector<Detected> one_by_one;
  for (AgentName agent : model::ALL_AGENTS) one_by_one.push_back({agent, detect(agent)});
  // Written only after the one-by-one pass: with it in place, the first fake would wait for others
  // that had not been started.
  write_file(stamps / "together", "");
  auto all = detect_all();

  ASSERT_EQ(all.size(), model::ALL_AGENTS.size());
  // Results come back in the order of ALL_AGENTS, whichever probe finishes first, so both lists
  // can be compared by index.
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(model::id(model::ALL_AGENTS[i]));
    EXPECT_EQ(all[i].agent, model::ALL_AGENTS[i]);
    ASSERT_TRUE(all[i].install);
    ASSERT_TRUE(one_by_one[i].install);
    EXPECT_EQ(all[i].install->path, one_by_one[i].install->path);
    EXPECT_EQ(all[i].install->version, one_by_one[i].install->version);
    EXPECT_EQ(all[i].install->source, one_by_one[i].install->source);
    EXPECT_EQ(all[i].install->config_dir, one_by_one[i].install->config_dir);
  }
  // These two checks use fixed positions in ALL_AGENTS, so reordering that list breaks them. Both
  // fakes print their name and "1.2.3"; the agent at index 6 drops the name.
  EXPECT_EQ(all[0].install->version, "claude");  // claude takes the first word
  EXPECT_EQ(all[6].install->version, "1.2.3");
  // Every probe started before any ended: all ran at the same time.
  const auto starts = stamps_in(stamps / "start");
  const auto ends = stamps_in(stamps / "end");
  // The counts come first because max_element and min_element on an empty list would give nothing
  // to dereference.
  ASSERT_EQ(starts.size(), searched);
  ASSERT_EQ(ends.size(), searched);
  EXPECT_LE(*std::max_element(starts.begin(), starts.end()), *std::min_element(ends.begin(), ends.end()));
}

}  // namespace
}  // namespace corvandel::adapters::install
