#include "core/setup/diagnostics/diagnostics_internal.h"
#include "core/setup/diagnostics/report.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/agents/discovery/discovery.h"
#include "core/base/util/beneath.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "tests/support/git_fixture.h"
#include "tests/support/marker_repo.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::diagnostics {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

struct Answer {
  std::string args;
  std::string out;
  int code = 0;
};

// A fake tool that prints a prepared text for each whole argument text and
// fails for anything else.
void write_tool(const fs::path& path, const std::vector<Answer>& answers) {
  std::string body = "case \"$*\" in\n";
  for (const Answer& answer : answers) {
    body += "  " + util::shell_quote(answer.args) + ") printf '%s' " +
            util::shell_quote(answer.out) + "; exit " + std::to_string(answer.code) + " ;;\n";
  }
  body += "esac\nexit 2\n";
  write_script(path, body);
}

std::string git_path() {
  static const std::string path = util::path_text(util::which("git").value_or("/usr/bin/git"));
  return path;
}

void git(const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {git_path(), "-C", folder.string(), "-c", "user.name=t", "-c",
                                   "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = util::run_in_inner(argv, std::nullopt, 10s, std::nullopt);
  ASSERT_TRUE(output && output->code == 0) << (output ? output->err : output.error().message());
}

// A home folder of our own with the only tools the report finds: a PATH of
// one folder holding git and the fake tools, a fake login shell, no Hermes
// lane and no credential variables.
class MachineEnv : public ::testing::Test {
 protected:
  MachineEnv() : home_(fs::canonical(dir_.path()) / "home"), bin_(home_ / "bin") {
    fs::create_directories(bin_);
    fs::create_symlink(git_path(), bin_ / "git");
    set("HOME", home_.string());
    set("PATH", bin_.string());
    set("CORVANDEL_HOME", (home_ / ".corvandel").string());
    set("XDG_DATA_HOME", (home_ / ".local/share").string());
    for (AgentName agent : model::ALL_AGENTS) {
      set("CORVANDEL_" + util::ascii_upper(model::id(agent)) + "_BIN", std::nullopt);
    }
    for (const char* name :
         {"ANTHROPIC_API_KEY", "NEBIUS_API_KEY", "OPENAI_API_KEY", "KILO_API_KEY", "COPILOT_GITHUB_TOKEN",
          "GH_TOKEN", "GITHUB_TOKEN", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "PI_CODING_AGENT_DIR",
          "PI_CODING_AGENT_SESSION_DIR", "COPILOT_HOME", "GROK_HOME", "KIMI_SHARE_DIR", "KIMI_CODE_HOME",
          "KILO_DB", "GIT_DIR", "GIT_WORK_TREE"}) {
      set(name, std::nullopt);
    }
    set("SHELL", std::nullopt);
  }
  ~MachineEnv() override {
    while (!env_.empty()) env_.pop_back();
  }

  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  const fs::path& home() const { return home_; }
  const fs::path& bin() const { return bin_; }

 private:
  TempDir dir_;
  fs::path home_;
  fs::path bin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

std::string this_machine() {
  utsname names{};
  EXPECT_EQ(::uname(&names), 0);
  return util::ascii_lower(names.sysname) + " (" + names.machine + ")";
}

TEST_F(MachineEnv, WholeReportOfAFixtureMachine) {
  const std::string secret_version = "sk-abcdefghijklmnopqrstuvwx";
  write_tool(bin() / "bun", {{"--version", "1.1.30\n"}});
  write_tool(bin() / "rustc", {{"--version", "rustc 1.80.0 (051478957 2024-07-21)\n"}});
  write_tool(bin() / "claude", {{"--version", "2.1.0 (Claude Code)\n"}, {"auth status", R"({"loggedIn":true})"}});
  write_tool(bin() / "codex", {{"--version", "codex-cli " + secret_version + "\n"}, {"login status", "Not logged in\n"}});
  write_tool(bin() / "opencode", {{"--version", "1.0.0\n"}});
  write_tool(home() / "tools/pi", {{"--version", ""}});
  set("CORVANDEL_PI_BIN", "~/tools/pi");
  write_tool(home() / ".local/bin/kimi", {{"--version", "kimi, version 1.2.3\n"}, {"--help", "usage: kimi\n"}});
  write_script(bin() / "fakesh",
               "printf '__CV_PATH_START__%s__CV_PATH_END__' '/opt/login/bin:" + bin().string() + "'\n");
  set("SHELL", (bin() / "fakesh").string());
  // A token in the environment must not leave the machine.
  set("PATH", bin().string() + ":/opt/ghp_abcdefghijklmnopqrstuvwxyz0123456789/bin");

  const fs::path project = home() / "project";
  fs::create_directories(project);
  write_file(project / ".gitignore", ".corvandel/\n");
  git(project, {"init", "-q", "-b", "main"});
  git(project, {"commit", "-q", "--allow-empty", "-m", "start"});
  corvandel::testing::ClaudeTranscript("s-42", project.string())
      .user("hi")
      .write(home() / ".claude", std::chrono::system_clock::now() - 72h - 5s);

  const Report report = collect(project);
  const std::string not_installed = " | not installed | — | unknown | not installed | none |\n";
  EXPECT_EQ(report.to_markdown(),
            "# Corvandel Troubleshooting Report\n"
            "\n"
            "## Environment\n"
            "\n"
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Corvandel version | 0.10.2 |\n"
            "| OS | " + this_machine() + " |\n"
            "| Shell | ~/bin/fakesh |\n"
            "\n"
            "## Toolchain\n"
            "\n"
            "| Tool | Status | Version | Fix |\n"
            "| --- | --- | --- | --- |\n"
            "| bun | ok | v1.1.30 | `see https://bun.sh/docs/installation` |\n"
            "| rust (cargo/rustc) | ok | 1.80.0 | `see https://rustup.rs` |\n"
            "| build tools (cc) | missing | — | `sudo apt install build-essential` |\n"
            "\n"
            "## Agents\n"
            "\n"
            "| Agent | Status | Version | Auth | Detail | Session |\n"
            "| --- | --- | --- | --- | --- | --- |\n"
            "| claude | installed | 2.1.0 | ok | ~/bin/claude (path) v2.1.0 — logged in | s-42 (3d ago) |\n"
            "| codex | installed | [REDACTED] | not ready | ~/bin/codex (path) [REDACTED] — not logged in | none |\n"
            "| opencode | installed | 1.0.0 | not ready | ~/bin/opencode (path) v1.0.0 — no auth.json | none |\n"
            "| agy" + not_installed +
            "| pi | installed | unknown | unknown | ~/tools/pi (env) unknown — no auth.json (environment keys may "
            "still work) | none |\n"
            "| goose" + not_installed + "| copilot" + not_installed + "| muse" + not_installed +
            "| kilo" + not_installed +
            "| kimi | installed | 1.2.3 | unknown | found outside PATH at ~/.local/bin/kimi (fallback-dir) v1.2.3 — "
            "login validity unverified; open kimi to check native authentication | none |\n"
            "| grok" + not_installed + "| hermes" + not_installed +
            "\n"
            "## Workspace\n"
            "\n"
            "- Path: ~/project\n"
            "- Git branch: main\n"
            "- `.corvandel/` gitignored: yes\n"
            "\n"
            "## PATH\n"
            "\n"
            "- Current: `~/bin:/opt/[REDACTED]/bin`\n"
            "- Login shell: `/opt/login/bin:~/bin`\n"
            "- Missing from current PATH: /opt/login/bin\n"
            "\n"
            "## Onboarding\n"
            "\n"
            "- codex: not logged in — run `corvandel auth login codex` (override binary via `CORVANDEL_CODEX_BIN`)\n"
            "- opencode: not logged in — free models need no sign-in; for other models, sign in to OpenCode with "
            "its own CLI; v1 differs from last flag-verified v2 — update the agent CLI and re-run `corvandel "
            "doctor` (override binary via `CORVANDEL_OPENCODE_BIN`)\n"
            "- agy: not installed — see https://antigravity.google (override binary via `CORVANDEL_AGY_BIN`)\n"
            "- pi: version unknown — update the agent CLI and re-run `corvandel doctor` (override binary via "
            "`CORVANDEL_PI_BIN`)\n"
            "- goose: not installed — see https://block.github.io/goose/docs/getting-started/installation "
            "(override binary via `CORVANDEL_GOOSE_BIN`)\n"
            "- copilot: not installed — run `npm install -g @github/copilot` (override binary via "
            "`CORVANDEL_COPILOT_BIN`)\n"
            "- muse: not installed — see https://github.com/muse-cli/muse (override binary via "
            "`CORVANDEL_MUSE_BIN`)\n"
            "- kilo: not installed — see https://kilo.ai/cli (override binary via `CORVANDEL_KILO_BIN`)\n"
            "- grok: not installed — see https://x.ai/cli (override binary via `CORVANDEL_GROK_BIN`)\n"
            "- OpenCode is installed, so its free models can run without Claude or Codex credits.\n");
  EXPECT_EQ(report.to_markdown().find(secret_version), std::string::npos);
}

TEST_F(MachineEnv, ToolchainVersions) {
  const struct {
    std::optional<std::string> bun, cargo, rustc;
    std::optional<std::string> bun_shown, rust_shown;
  } cases[] = {
      {"1.1.30", std::nullopt, "rustc 1.80.0 (x)", "v1.1.30", "1.80.0"},
      {"v1.1.30", "cargo 1.79.0 (y)", "rustc 1.80.0 (x)", "v1.1.30", "1.79.0 / 1.80.0"},
      {"bun v1.2", "cargo 1.79.0", std::nullopt, "v1.2", "1.79.0"},
      {"bun (no version)", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bun.value_or("-") + " " + c.cargo.value_or("-") + " " + c.rustc.value_or("-"));
    for (auto [name, out] : {std::pair{"bun", c.bun}, std::pair{"cargo", c.cargo}, std::pair{"rustc", c.rustc}}) {
      fs::remove(bin() / name);
      if (out) write_tool(bin() / name, {{"--version", *out + "\n"}});
    }
    const std::vector<ToolchainRow> rows = toolchain_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].version, c.bun_shown);
    EXPECT_EQ(rows[0].ok, c.bun_shown.has_value());
    EXPECT_EQ(rows[1].version, c.rust_shown);
    EXPECT_EQ(rows[1].ok, c.rust_shown.has_value());
    EXPECT_EQ(rows[2].tool, "build tools (cc)");
  }
}

TEST_F(MachineEnv, ProbeVersionTakesTheFirstDigitWordOfBothStreamsOnSuccess) {
  write_script(bin() / "both", "printf 'tool version\\n' ; printf 'build 4.5 (x)\\n' >&2\n");
  write_script(bin() / "failing", "printf '1.0.0\\n'; exit 3\n");
  write_script(bin() / "wordless", "printf 'no version here\\n'\n");
  EXPECT_EQ(probe_version({"both", "--version"}), "4.5");
  EXPECT_EQ(probe_version({"failing", "--version"}), std::nullopt);
  EXPECT_EQ(probe_version({"wordless", "--version"}), std::nullopt);
  EXPECT_EQ(probe_version({"absent-tool", "--version"}), std::nullopt);
}

TEST_F(MachineEnv, GitStateOfTheProject) {
  const fs::path outside = home() / "plain";
  fs::create_directories(outside);
  EXPECT_EQ(corvandel_dir_gitignored(outside), Gitignored::NotApplicable);

  const fs::path repo = home() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // The look runs none of the repository's programs.
  write_file(repo / "indexed", "x");
  git(repo, {"add", "indexed"});
  write_script(bin() / "fsmonitor", ": > '" + (home() / "fsmonitor-ran").string() + "'\n");
  git(repo, {"config", "core.fsmonitor", (bin() / "fsmonitor").string()});
  EXPECT_EQ(corvandel_dir_gitignored(repo), Gitignored::No);
  EXPECT_FALSE(fs::exists(home() / "fsmonitor-ran"));

  const fs::path other = home() / "other";
  fs::create_directories(other);
  git(other, {"init", "-q", "-b", "main"});
  write_file(other / ".gitignore", ".corvandel/\n");
  EXPECT_EQ(corvandel_dir_gitignored(other), Gitignored::Yes);
  // The folder Corvandel makes ignores itself.
  (void)util::make_state_folder(util::Beneath::open(repo).value(), 0700).value();
  EXPECT_EQ(corvandel_dir_gitignored(repo), Gitignored::Yes);
  EXPECT_FALSE(fs::exists(home() / "fsmonitor-ran"));
}

TEST_F(MachineEnv, TheReportRunsNoProgramTheProjectNames) {
  corvandel::testing::GitRepo repo;
  corvandel::testing::MarkerRepo marked(repo.root(), repo.dir() / "bin");
  marked.take_marks();
  const Report report = collect(repo.root());
  EXPECT_EQ(report.git_branch, "main");
  EXPECT_EQ(report.corvandel_dir_gitignored, Gitignored::No);
  EXPECT_EQ(marked.take_marks(), Lines{});
}

TEST_F(MachineEnv, ProjectOutsideGitAndNoLoginShell) {
  set("SHELL", (bin() / "no-such-shell").string());
  const fs::path outside = home() / "plain";
  fs::create_directories(outside);
  const Report report = collect(outside);
  EXPECT_EQ(report.git_branch, std::nullopt);
  EXPECT_EQ(report.login_path, std::nullopt);
  const std::string markdown = report.to_markdown();
  for (const char* line : {"- Git branch: —\n", "- `.corvandel/` gitignored: n/a — not in a git work tree\n",
                           "- Login shell: unavailable (timed out or shell not detected)\n",
                           "- Nothing missing from the current PATH.\n"}) {
    EXPECT_NE(markdown.find(line), std::string::npos) << line;
  }
}

AgentRow absent(AgentName agent) {
  AgentRow row;
  row.agent = agent;
  row.auth_detail = "not installed";
  return row;
}

AgentRow ready(AgentName agent, std::string version) {
  AgentRow row;
  row.agent = agent;
  row.installed = true;
  row.version = std::move(version);
  row.auth = AuthState::SignedIn;
  row.auth_detail = "logged in";
  row.summary = "/opt/" + std::string(model::id(agent)) + " (path) v1";
  return row;
}

std::vector<AgentRow> all_absent() {
  std::vector<AgentRow> rows;
  for (AgentName agent : model::ALL_AGENTS) rows.push_back(absent(agent));
  return rows;
}

TEST(NextSteps, NothingInstalledListsEveryInstallButHermes) {
  const Lines lines = next_steps_markdown(all_absent());
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0],
            "- claude: not installed — run `npm install -g @anthropic-ai/claude-code` (override binary via "
            "`CORVANDEL_CLAUDE_BIN`)");
  EXPECT_EQ(lines[1], "- codex: not installed — run `npm install -g @openai/codex` (override binary via "
                      "`CORVANDEL_CODEX_BIN`)");
  EXPECT_EQ(lines[2], "- opencode: not installed — run `npm install -g opencode-ai` (override binary via "
                      "`CORVANDEL_OPENCODE_BIN`)");
  EXPECT_EQ(lines[4], "- pi: not installed — see https://github.com/badlogic/pi-mono (override binary via "
                      "`CORVANDEL_PI_BIN`)");
  EXPECT_EQ(lines[9], "- kimi: not installed — see https://github.com/MoonshotAI/kimi-cli (override binary via "
                      "`CORVANDEL_KIMI_BIN`)");
  for (const std::string& line : lines) EXPECT_EQ(line.find("hermes"), std::string::npos) << line;
}

TEST(NextSteps, ReadyAgentsGetTheSingleLineAndTheFreeEngineNote) {
  std::vector<AgentRow> rows = all_absent();
  for (AgentRow& row : rows) row = ready(row.agent, row.agent == AgentName::Codex ? "0.46.0" : "2.0.14");
  rows[static_cast<size_t>(AgentName::Agy)].version = "1.3.0";
  rows[static_cast<size_t>(AgentName::Copilot)].version = "1.0.2";
  rows[static_cast<size_t>(AgentName::Hermes)].auth = AuthState::Unknown;  // never listed
  EXPECT_EQ(next_steps_markdown(rows),
            (Lines{"All provider CLIs that are installed look ready. Missing one? See `docs/user/install.md`.",
                   "- Copilot and OpenCode are installed, so tasks can run without Claude or Codex credits."}));

  std::vector<AgentRow> only_claude = all_absent();
  only_claude[0] = ready(AgentName::Claude, "3.0.0");
  only_claude[0].auth = AuthState::NotSignedIn;
  EXPECT_EQ(next_steps_markdown(only_claude)[0],
            "- claude: not logged in — run `corvandel auth login claude`; v3 differs from last flag-verified v2 — "
            "update the agent CLI and re-run `corvandel doctor` (override binary via `CORVANDEL_CLAUDE_BIN`)");
}

TEST(NextSteps, FreeEngineNote) {
  using Agents = std::vector<AgentName>;
  EXPECT_EQ(free_engine_note(Agents{AgentName::OpenCode, AgentName::Copilot}),
            "Copilot and OpenCode are installed, so tasks can run without Claude or Codex credits.");
  EXPECT_EQ(free_engine_note(Agents{AgentName::OpenCode}),
            "OpenCode is installed, so its free models can run without Claude or Codex credits.");
  EXPECT_EQ(free_engine_note(Agents{AgentName::Copilot, AgentName::Hermes}),
            "Copilot is installed, so tasks can run without Claude or Codex credits.");
  EXPECT_EQ(free_engine_note(Agents{AgentName::Claude, AgentName::Codex}), std::nullopt);
}

TEST(Markdown, DetailCellAndHomeShortenedOnlyAtANameBoundary) {
  TempDir dir;
  const fs::path home = dir / "al";
  ScopedEnv home_env("HOME", home.string());
  Report report;
  report.agents = {ready(AgentName::Claude, "2.0.14"), ready(AgentName::Codex, "0.46.0"), absent(AgentName::Agy)};
  report.agents[1].auth_detail = "";
  report.workspace = dir / "alice" / "project";
  report.path = (home / "bin").string() + ":" + (dir / "al.old").string();
  const std::string markdown = report.to_markdown();
  EXPECT_NE(markdown.find("| claude | installed | 2.0.14 | ok | /opt/claude (path) v1 — logged in | none |\n"),
            std::string::npos);
  EXPECT_NE(markdown.find("| codex | installed | 0.46.0 | ok | /opt/codex (path) v1 | none |\n"), std::string::npos);
  EXPECT_NE(markdown.find("| agy | not installed | — | unknown | not installed | none |\n"), std::string::npos);
  EXPECT_NE(markdown.find("- Path: " + (dir / "alice" / "project").string() + "\n"), std::string::npos);
  EXPECT_NE(markdown.find("- Current: `~/bin:" + (dir / "al.old").string() + "`\n"), std::string::npos);
}

}  // namespace
}  // namespace corvandel::diagnostics
