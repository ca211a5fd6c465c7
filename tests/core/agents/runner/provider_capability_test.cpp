/*
 * Drives the provider check with shell scripts standing in for the agent tools, so no real agent
 * is needed. The tests go from whole to part and back: inspect is run on a fake and its complete
 * summary compared, then capture, options and word are tried alone, then installed finds a program
 * through PATH and HOME before checking it. A fake replies from files named after its arguments,
 * so a case is set up by writing answers first and running the check second. The InstalledTest
 * cases share a fixture that points the environment at a temporary folder, and it must be in place
 * before installed is called.
 */
#include "core/agents/runner/provider_capability.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/agents/runner/runner_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::provider_capability {
namespace {

using namespace std::chrono_literals;
using model::AgentName;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Starts with a colon because it directly follows the agent name and version, as in "claude 2.1.3:
// installed help confirms". The tests compare summaries in full, so a change of wording in the
// runner has to be made here too.
const std::string kSupportedTail =
    ": installed help confirms the unattended launch format and requested flags. Checked before activation and "
    "again before each provider run. Authentication and native integrations can still block execution; this "
    "check does not assess task completion.";
const std::string kRefusedTail =
    ". Update or repair the provider CLI, then review again. No model prompt was submitted.";

// A fake agent tool: each argument list prints the file named after it
// (arguments joined by "_"); an argument list without a file exits 3.
class FakeAgent {
 public:
  // Creating answers_ also creates the folder above it, and that has to happen before the script
  // is written there. The copilot fake relies on this, as home/.local/bin does not exist until
  // then.
  explicit FakeAgent(const std::filesystem::path& folder, const std::string& name = "tool")
      : exe_(folder / name), answers_(folder / (name + "-answers")) {
    std::filesystem::create_directories(answers_);
    // The shell's printf repeats its format for each argument, so "exec --help" becomes the key
    // "exec_--help_", with an underscore at the end as well. The answers folder is written into
    // the script as a quoted absolute path, so the fake works from whatever folder it is started
    // in.
    corvandel::testing::write_script(exe_, "key=$(printf '%s_' \"$@\")\n"
                                "f='" + answers_.string() + "'/\"$key\"\n"
                                "[ -f \"$f\" ] || exit 3\n"
                                "cat \"$f\"\n");
  }
  // The key needs its closing underscore, "--help_" and not "--help", or the script will not find
  // the file and exits 3. Returning the object lets several answers be chained.
  FakeAgent& answer(const std::string& args_key, const std::string& text) {
    corvandel::testing::write_file(answers_ / args_key, text);
    return *this;
  }
  const std::filesystem::path& exe() const { return exe_; }

 private:
  std::filesystem::path exe_;
  std::filesystem::path answers_;
};

// The value "stream-json" stands only on the continuation line of --output-format, so a reader
// that stopped at the line declaring the option would miss it. The quoted "acceptEdits" and the
// "-p, " are cut out by cases below; keep their exact spelling and spacing.
const char* kClaudeHelp =
    "Usage: claude [options] [command] [prompt]\n"
    "\n"
    "Options:\n"
    "  -p, --print                     Print response and exit\n"
    "  --output-format <format>        Output format (only works with --print): \"text\" (default),\n"
    "                                  \"json\" (single result), or \"stream-json\"\n"
    "  --permission-mode <mode>        Permission mode (choices: \"acceptEdits\", \"default\", \"plan\")\n"
    "  -h, --help                      Display help for command\n";

// Says nothing about approval policies. Those are in the top-level help below, which is why a
// Codex case has to answer both "exec_--help_" and "--help_".
const char* kCodexExecHelp =
    "Run Codex non-interactively\n"
    "\n"
    "Usage: codex exec [OPTIONS] [PROMPT]\n"
    "\n"
    "Options:\n"
    "      --json                      Print events to stdout as JSONL\n"
    "  -s, --sandbox <SANDBOX_MODE>    [possible values: read-only, workspace-write, danger-full-access]\n";

const char* kCodexTopHelp =
    "Usage: codex [OPTIONS] [PROMPT]\n"
    "  -a, --ask-for-approval <APPROVAL_POLICY>\n"
    "          Possible values: untrusted, on-failure, on-request, never\n";

// Removes the first occurrence only. If the piece is absent, find gives npos and erase throws
// std::out_of_range, so a case whose help text has drifted fails loudly instead of testing the
// unchanged text.
std::string without(std::string text, const std::string& piece) {
  text.erase(text.find(piece), piece.size());
  return text;
}

// One run of inspect: what the fake prints and what must come back. Leaving a key out of answers
// is itself a setup, since the fake then exits 3 for that command, as in "help fails".
struct InspectCase {
  const char* name;
  AgentName agent;
  std::map<std::string, std::string> answers;  // argument key -> printed text
  std::string summary;
  bool supported;
};

TEST(Inspect, ChecksTheDeclaredOptionsOfEachAgent) {
  const std::string claude_ok = std::string("claude ") + "2.1.3" + kSupportedTail;
  // Declares print mode, a prompt option and stream-json, yet the case using it expects a refusal:
  // the legacy tool is turned down even with these options present.
  const std::string kimi_help =
      "Usage: kimi [OPTIONS]\n"
      "  --print                 Run in print mode\n"
      "  --prompt TEXT           The prompt\n"
      "  --output-format [text|stream-json]\n";
  // The blank lines push "Usage: goose run" past the eighth line. The flags themselves are
  // declared, so the refusal comes from the subcommand not being confirmed near the top.
  const std::string goose_help =
      "Run a goose session\n\n\n\n\n\n\n\n\nUsage: goose run\n  --no-session  x\n  -q  quiet\n  -t <TEXT>  text\n";
  // A version is picked out of its surrounding text: "claude-code 1.2.3-beta.4 (build 99)" gives
  // 1.2.3-beta.4. Where none is found the wording depends on the outcome: "development build"
  // reads as "(version unreported)" when supported and "(version unknown)" when refused. A missing
  // version alone does not refuse the agent.
  const InspectCase cases[] = {
      {"claude confirmed", AgentName::Claude,
       {{"--version_", "2.1.3 (Claude Code)\n"}, {"--help_", kClaudeHelp}}, claude_ok, true},
      {"version in a longer line", AgentName::Claude,
       {{"--version_", "claude-code 1.2.3-beta.4 (build 99)\n"}, {"--help_", kClaudeHelp}},
       "claude 1.2.3-beta.4" + kSupportedTail, true},
      {"no version number", AgentName::Claude,
       {{"--version_", "development build\n"}, {"--help_", kClaudeHelp}},
       "claude (version unreported)" + kSupportedTail, true},
      {"value not named", AgentName::Claude,
       {{"--version_", "2.1.3\n"}, {"--help_", without(kClaudeHelp, "\"acceptEdits\", ")}},
       "claude 2.1.3 cannot run this automation: Installed help does not confirm --permission-mode supports "
       "acceptEdits" + kRefusedTail,
       false},
      {"option missing", AgentName::Claude,
       {{"--version_", "development build\n"}, {"--help_", without(kClaudeHelp, "-p, ")}},
       "claude (version unknown) cannot run this automation: Installed help does not declare required option -p" +
           kRefusedTail,
       false},
      {"help fails", AgentName::Claude, {{"--version_", "2.1.3\n"}},
       "claude 2.1.3 cannot run this automation: Provider help or version command exited unsuccessfully" +
           kRefusedTail,
       false},
      {"help not UTF-8", AgentName::Claude, {{"--version_", "2.1.3\n"}, {"--help_", "bad \xff byte\n"}},
       "claude 2.1.3 cannot run this automation: Provider help is not valid UTF-8" + kRefusedTail, false},
      {"kimi legacy", AgentName::Kimi, {{"--version_", "kimi 0.9.1\n"}, {"--help_", kimi_help}},
       "kimi 0.9.1 cannot run this automation: Unattended Kimi runs require the current Kimi Code CLI; legacy "
       "kimi-cli remains available in native terminals" + kRefusedTail,
       false},
      {"codex confirmed", AgentName::Codex,
       {{"--version_", "codex-cli 0.162.1\n"}, {"exec_--help_", kCodexExecHelp}, {"--help_", kCodexTopHelp}},
       "codex 0.162.1" + kSupportedTail, true},
      {"codex silent top-level help", AgentName::Codex,
       {{"--version_", "codex-cli 0.162.1\n"}, {"exec_--help_", kCodexExecHelp}, {"--help_", ""}},
       "codex 0.162.1 cannot run this automation: Missing Codex approval-policy help" + kRefusedTail, false},
      {"codex without never", AgentName::Codex,
       {{"--version_", "codex-cli 0.162.1\n"},
        {"exec_--help_", kCodexExecHelp},
        {"--help_", without(kCodexTopHelp, ", never")}},
       "codex 0.162.1 cannot run this automation: Installed Codex help does not confirm the never approval "
       "policy" + kRefusedTail,
       false},
      {"subcommand beyond line 8", AgentName::Goose, {{"--version_", "1.0.0\n"}, {"run_--help_", goose_help}},
       "goose 1.0.0 cannot run this automation: Installed help did not confirm the required unattended "
       "subcommand" + kRefusedTail,
       false},
  };
  for (const InspectCase& c : cases) {
    // A new folder for each case, so an answer written for one case cannot be found by the next
    // and hide a missing one.
    TempDir dir;
    FakeAgent fake(dir.path());
    for (const auto& [key, text] : c.answers) fake.answer(key, text);
    std::atomic<bool> cancel{false};
    ProviderCapability capability = inspect(c.agent, fake.exe(), dir.path(), cancel);
    EXPECT_EQ(capability.summary, c.summary) << c.name;
    EXPECT_EQ(capability.supported, c.supported) << c.name;
    EXPECT_EQ(capability.agent, c.agent) << c.name;
    // The time differs from run to run, so only its closing UTC mark is checked.
    EXPECT_TRUE(capability.checked_at.ends_with("Z")) << c.name;
  }
}

// The version and help given here are good enough to pass, so the change to the file is the one
// thing left that can cause the refusal.
TEST(Inspect, AProgramReplacedDuringTheCheckIsRefused) {
  TempDir dir;
  FakeAgent fake(dir.path());
  fake.answer("--version_", "2.1.3\n");
  // Answering its help, the program rewrites its own file.
  corvandel::testing::write_script(dir / "rewrite", "printf '%s' \"$1\"; echo '# changed' >> '" + fake.exe().string() + "'\n");
  std::string script = corvandel::testing::read_file(fake.exe());
  // The line goes in ahead of "key=", so a --help call is caught before the normal lookup while
  // --version still reaches it. Using exec replaces the shell that is reading this script, so no
  // shell is still reading the file when the helper appends to it. The appended text is a shell
  // comment: the program's behaviour stays the same and just its file differs.
  script.insert(script.find("key="), "[ \"$1\" = --help ] && exec '" + (dir / "rewrite").string() +
                                         "' \"$(cat '" + (dir / "help").string() + "')\"\n");
  // The mode is given explicitly because the file must remain executable after being written
  // again.
  corvandel::testing::write_file(fake.exe(), script, 0755);
  corvandel::testing::write_file(dir / "help", kClaudeHelp);
  std::atomic<bool> cancel{false};
  ProviderCapability capability = inspect(AgentName::Claude, fake.exe(), dir.path(), cancel);
  EXPECT_FALSE(capability.supported);
  // The version is still reported, as it was read before the help call altered the file.
  EXPECT_EQ(capability.summary, "claude 2.1.3 cannot run this automation: Provider executable changed during "
                                "capability verification" + kRefusedTail);
}

TEST(Capture, RefusalsAndLimits) {
  TempDir dir;
  std::atomic<bool> idle{false};
  std::atomic<bool> raised{true};
  const auto soon = Clock::now() + testing::kUnhurried;
  struct Case {
    const char* body;
    // A reference, since an atomic cannot be copied. Each case points at idle or raised, which
    // therefore have to outlive the table.
    const std::atomic<bool>& cancel;
    Clock::time_point deadline;
    const char* message;
  };
  // The limit of 256 KiB is 262144 bytes. 200000 on standard output and 70000 on standard error
  // each stay below it, but together make 270000 and are refused by their sum. 300000 on one
  // stream passes it alone and gets a different message; the sleep after it shows that capture
  // stops there without waiting for the command to finish. The message naming 12 seconds is fixed
  // text, given for any deadline already past.
  const Case cases[] = {
      {"echo fine", raised, soon, "Capability check was cancelled"},
      {"echo fine", idle, Clock::now() - 1s, "Capability check exceeded 12 seconds"},
      {"sleep 3600", idle, Clock::now() + 300ms,
       "Provider help or version check timed out, was cancelled, or exceeded its output limit"},
      {"head -c 200000 /dev/zero; head -c 70000 /dev/zero >&2", idle, soon,
       "Capability help output exceeded 256 KiB"},
      {"head -c 300000 /dev/zero; sleep 3600", idle, soon, "Could not read bounded provider help or version output"},
      {"echo out; echo err >&2; exit 1", idle, soon, "Provider help or version command exited unsuccessfully"},
  };
  for (const Case& c : cases) {
    corvandel::testing::write_script(dir / "tool", std::string(c.body) + "\n");
    auto text = capture(dir / "tool", dir.path(), {"--help"}, c.cancel, c.deadline);
    // Must be an ASSERT: an unexpected success holds no error for the next line to read.
    ASSERT_FALSE(text) << c.body;
    EXPECT_EQ(text.error().message(), c.message) << c.body;
  }
}

TEST(Capture, RunsWithARestrictedEnvironmentInTheFolder) {
  TempDir dir;
  // Set in the test's own environment, so the tool would print "visible" if capture passed the
  // whole environment on.
  ScopedEnv secret("UNLISTED_VARIABLE", "visible");
  corvandel::testing::write_script(dir / "tool",
                        "echo \"args=$*\"; echo \"nocolor=$NO_COLOR\"; echo \"pwd=$PWD\"; "
                        "echo \"unlisted=$UNLISTED_VARIABLE\"; echo warn >&2\n");
  std::atomic<bool> cancel{false};
  auto text = capture(dir / "tool", dir.path(), {"exec", "--help"}, cancel, Clock::now() + testing::kUnhurried);
  ASSERT_TRUE(text) << text.error().full_message();
  // Standard output comes first, then one newline, then standard error. That newline is the empty
  // line before "warn", as the echo of "unlisted=" has already ended its own line.
  EXPECT_EQ(*text, "args=exec --help\nnocolor=1\npwd=" + dir.path().string() + "\nunlisted=\n\nwarn\n");
}

TEST(Options, DeclaringLinesAndTheirDescriptions) {
  // The least indented option here has 2 spaces, so a line starting with a dash declares an option
  // up to 2 + 4 = 6 spaces. At 8 spaces, --deep is taken as part of the description of -p.
  const std::string help =
      "Usage: tool [options]\n"
      "Options:\n"
      "  -p, --print   Print and exit\n"
      "                continued description\n"
      "        --deep  indented 8, more than 4 past the least: description\n"
      "  --format <f>  One of <json|text>\r\n"
      "  --long-name-without-gap\n";
  auto declared = options(help);
  // Indentation is stripped from each line and a newline put after it, while the spaces inside a
  // line are kept.
  EXPECT_EQ(declared["-p"], "-p, --print   Print and exit\ncontinued description\n"
                            "--deep  indented 8, more than 4 past the least: description\n");
  EXPECT_EQ(declared["--print"], declared["-p"]);
  // Uses contains because operator[] would insert an empty entry for --deep and so spoil the size
  // check below.
  EXPECT_FALSE(declared.contains("--deep"));
  // The help line ends in a carriage return and a newline; the carriage return is dropped.
  EXPECT_EQ(declared["--format"], "--format <f>  One of <json|text>\n");
  EXPECT_EQ(declared["--long-name-without-gap"], "--long-name-without-gap\n");
  EXPECT_EQ(declared.size(), 4u);  // -p, --print, --format, --long-name-without-gap
  EXPECT_TRUE(options("no options here\n").empty());
}

TEST(Options, WholeWords) {
  EXPECT_TRUE(word("One of <json|text>", "json"));
  // Finding the text is not enough: the "l" that follows continues the word, so jsonl does not
  // count as json.
  EXPECT_FALSE(word("Prints jsonl lines", "json"));
  EXPECT_TRUE(word("accept-edits, plan", "accept-edits"));
  // A hyphen belongs to the word, so "accept" does not match inside "accept-edits". Otherwise a
  // longer value could confirm a shorter one the tool does not offer.
  EXPECT_FALSE(word("accept-edits", "accept"));
  EXPECT_FALSE(word("JSON", "json"));
}

// Members are built in the order declared, so dir_ must stay first: bin_ and the environment
// values are paths inside it. They are destroyed in reverse, so the environment objects go before
// the folder they point to.
class InstalledTest : public ::testing::Test {
 protected:
  InstalledTest() { std::filesystem::create_directories(bin_); }
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  // The fakes need the system's tools; the agents themselves are not there.
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  // HOME and CORVANDEL_HOME lead into the temporary folder, so agents or lane files of the user
  // running the tests do not affect the results. Neither folder exists until a test writes into
  // it.
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  ScopedEnv corvandel_home_{"CORVANDEL_HOME", (dir_ / "corvandel").string()};
  std::atomic<bool> cancel_{false};
};

TEST_F(InstalledTest, FindsTheProgramOnPathOrInItsInstallFolder) {
  FakeAgent on_path(bin_, "claude");
  on_path.answer("--version_", "2.1.3\n").answer("--help_", kClaudeHelp);
  CheckedProvider found = installed(AgentName::Claude, dir_.path(), cancel_);
  EXPECT_TRUE(found.capability.supported) << found.capability.summary;
  EXPECT_EQ(found.executable, (bin_ / "claude").string());
  EXPECT_FALSE(found.hermes_home);

  // Given no answers, this fake exits 3 for any arguments. It is refused, but the path found under
  // HOME is still reported, so a refusal does not imply an empty executable.
  FakeAgent local(dir_ / "home/.local/bin", "copilot");
  CheckedProvider refused = installed(AgentName::Copilot, dir_.path(), cancel_);
  EXPECT_FALSE(refused.capability.supported);
  EXPECT_EQ(refused.executable, (dir_ / "home/.local/bin/copilot").string());
}

TEST_F(InstalledTest, MissingOrCancelledChecksRunNothing) {
  CheckedProvider missing = installed(AgentName::Grok, dir_.path(), cancel_);
  EXPECT_EQ(missing.capability.summary,
            "grok (version unknown) cannot run this automation: Provider executable was not found. Install it or "
            "choose another saved task." + kRefusedTail);
  EXPECT_FALSE(missing.executable);

  // The script leaves a file behind if it is ever started, which the last check of this test looks
  // for.
  corvandel::testing::write_script(bin_ / "codex", "touch '" + (dir_ / "ran").string() + "'\n");
  cancel_.store(true);
  CheckedProvider cancelled = installed(AgentName::Codex, dir_.path(), cancel_);
  EXPECT_EQ(cancelled.capability.summary,
            "codex (version unknown) cannot run this automation: Capability check was cancelled" + kRefusedTail);
  // Unset although codex is on PATH: a check cancelled from the start reports no program.
  EXPECT_FALSE(cancelled.executable);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

// The steps build on each other: no lane file, then an invalid one, then a valid one that
// overwrites it.
TEST_F(InstalledTest, HermesChecksItsLaneAndTheSshClient) {
  const auto home = dir_ / "corvandel";
  CheckedProvider no_lane = installed(AgentName::Hermes, dir_.path(), cancel_);
  EXPECT_EQ(no_lane.capability.summary,
            "hermes cannot run this automation: no Hermes SSH lane configured; run `corvandel hermes ssh --host "
            "...`. No model prompt was submitted.");
  EXPECT_FALSE(no_lane.capability.supported);
  EXPECT_FALSE(no_lane.hermes_home);

  corvandel::testing::write_file(home / "hermes.toml", "[ssh]\nhost = \"bad host\"\n");
  CheckedProvider invalid = installed(AgentName::Hermes, dir_.path(), cancel_);
  // Only the start is compared, since the brackets hold the detail of what is wrong with the host.
  EXPECT_TRUE(invalid.capability.summary.starts_with(
      "hermes cannot run this automation: Hermes SSH lane in hermes.toml is invalid ("));

  // Spaces around the host are trimmed, giving "me@box" below, whereas the space inside "bad host"
  // made that lane invalid.
  corvandel::testing::write_file(home / "hermes.toml", "[ssh]\nhost = \" me@box \"\n");
  // bin_ comes first on PATH, so this script is found ahead of a system ssh and the expected path
  // is the same on any machine.
  corvandel::testing::write_script(bin_ / "ssh", "exit 0\n");
  CheckedProvider lane = installed(AgentName::Hermes, dir_.path(), cancel_);
  EXPECT_TRUE(lane.capability.supported);
  EXPECT_EQ(lane.capability.version, "ssh me@box");
  EXPECT_EQ(lane.capability.summary,
            "hermes (ssh me@box): the SSH lane in hermes.toml is valid. Runs execute `hermes chat -q` on me@box "
            "over batch-mode SSH, which needs key or agent authentication and a known host key. This check reads "
            "only the lane file; the run is the first connection. Authentication and the remote Hermes install can "
            "still block execution; this check does not assess task completion.");
  EXPECT_EQ(lane.executable, (bin_ / "ssh").string());
  // The folder holding hermes.toml is handed back with the result; the agents checked above leave
  // it unset.
  EXPECT_EQ(lane.hermes_home, home);
}

TEST(Require, FailsWithTheSummary) {
  ProviderCapability refused = failed(AgentName::Pi, "0.3.0", "Provider executable is unavailable");
  auto required = refused.require();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(), refused.summary);
  EXPECT_EQ(refused.version, "0.3.0");
  // The copy keeps the refusing summary and changes just the flag, which shows that require goes
  // by supported and not by the text.
  ProviderCapability ok = refused;
  ok.supported = true;
  EXPECT_TRUE(ok.require());
}

}  // namespace
}  // namespace corvandel::automations::provider_capability
