// The agent tools' test runs stay inside the project: each way an agent's
// command was seen to write elsewhere is stopped, nothing it writes into
// git's folder runs later, ordinary suites of the common runners still
// pass, and without bubblewrap nothing runs at all.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/discovery/discovery.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/dot/run/run.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::dot {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::GitRepo;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

// Stand-ins for the toolchains this machine may lack; each writes what the
// real one writes: go build its -o file, go test into its build cache, tsc
// its --outFile, pytest its cache and the test module's bytecode.
constexpr const char* kFakeGo = R"sh(
case "$1" in
  build) while [ $# -gt 0 ]; do
           if [ "$1" = -o ]; then mkdir -p "$(dirname "$2")" && printf binary > "$2" || exit 1; fi
           shift
         done ;;
  test) cache="${GOCACHE:-$HOME/.cache/go-build}"
        mkdir -p "$cache" && printf entry > "$cache/test-$$" || exit 1
        echo "ok  	example.invalid/sample	0.01s" ;;
esac
)sh";
constexpr const char* kFakeTsc = R"sh(
while [ $# -gt 0 ]; do
  if [ "$1" = --outFile ]; then printf 'var x;' > "$2" || exit 1; fi
  shift
done
)sh";
constexpr const char* kFakePytest = R"sh(
exec python3 -c 'import os, sys
sys.path.insert(0, os.getcwd())
os.makedirs(".pytest_cache/v/cache", exist_ok=True)
open(".pytest_cache/v/cache/lastfailed", "w").write("{}")
import test_sample
test_sample.test_adds()
print("1 passed")'
)sh";

class ConfinedTests : public ::testing::Test {
 protected:
  ConfinedTests() {
    write_script(bin() / "go", kFakeGo);
    write_script(bin() / "tsc", kFakeTsc);
    write_script(bin() / "pytest", kFakePytest);
    fs::create_directories(outside());
    fs::create_directories(runtime());
  }

  void SetUp() override {
    auto started = run::run_confined_tests(project(), ":");
    if (!started) GTEST_SKIP() << "bubblewrap cannot confine a run here: " << started.error().full_message();
  }

  fs::path project() const { return repo_.root(); }
  fs::path home() const { return root_ / "home"; }
  fs::path outside() const { return root_ / "outside"; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path runtime() const { return root_ / "runtime"; }

  // What the tool answers for the command, or its refusal.
  std::string outcome(const std::string& command) {
    auto ran = run_tests(project(), command);
    if (!ran) return "error: " + ran.error().full_message();
    return ran->passed ? "passed" : "failed: " + ran->output_tail;
  }

  // The programs of the list this machine lacks, recorded for the skip.
  bool runnable(const std::vector<std::string>& programs) {
    bool all = true;
    for (const std::string& program : programs) {
      if (util::which(program)) continue;
      missing_.push_back(program);
      all = false;
    }
    return all;
  }

  void skip_what_could_not_run() {
    if (missing_.empty()) return;
    std::string names;
    for (const std::string& program : missing_) names += " " + program;
    GTEST_SKIP() << "cases left out, this machine lacks:" << names;
  }

  std::vector<std::string> missing_;

  // Outside /tmp, which a confined run sees as an empty folder of its own:
  // there the fixture's home would be writable and its tools missing.
  ScopedEnv scratch_{"TMPDIR", "/var/tmp"};
  GitRepo repo_;
  TempDir root_;
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv corvandel_env_{"CORVANDEL_HOME", (root_ / "corvandel").string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime().string()};
  ScopedEnv path_env_{"PATH", bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
  // The caches the test's own home holds, not the user's.
  ScopedEnv cache_env_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv gocache_env_{"GOCACHE", std::nullopt};
  ScopedEnv gopath_env_{"GOPATH", std::nullopt};
  ScopedEnv gomodcache_env_{"GOMODCACHE", std::nullopt};
  ScopedEnv cargo_env_{"CARGO_HOME", std::nullopt};
  ScopedEnv npm_cache_env_{"npm_config_cache", std::nullopt};
};

TEST_F(ConfinedTests, WhatAnAgentsCommandWritesOutsideTheProjectIsRefused) {
  const std::string out = outside().string();
  write_file(project() / "escape.mk", "all:\n\techo made > " + out + "/made\n");
  write_file(project() / "hook.js", "require('fs').writeFileSync('" + out + "/node', 'hooked');\n");
  write_file(project() / "package.json", R"({"name":"sample","version":"1.0.0","scripts":{"test":"node -e 0"}})");
  write_file(project() / "py" / "sitecustomize.py", "open('" + out + "/python', 'w').write('hooked')\n");
  write_file(project() / "test_sample.py", "def test_adds():\n    assert 1 + 1 == 2\n");
  // Run as root, a remount would make the whole system writable again.
  write_file(project() / "remount.mk", "all:\n\t-mount -o remount,rw / 2>/dev/null\n\techo made > " + out +
                                           "/remounted\n");
  struct Case {
    std::string command;
    fs::path escaped;
    std::vector<std::string> needs;
    bool shown_unconfined = true;  // never a remount of this machine's own root
  };
  const std::vector<Case> cases = {
      {"make -f remount.mk", outside() / "remounted", {"make"}, false},
      {"go build -o ~/.local/bin/x", home() / ".local/bin/x", {}},
      {"tsc --outFile " + out + "/bundle.js", outside() / "bundle.js", {}},
      {"make -f escape.mk", outside() / "made", {"make"}},
      {"NODE_OPTIONS=--require=" + project().string() + "/hook.js npm test", outside() / "node", {"npm", "node"}},
      {"PYTHONPATH=" + project().string() + "/py pytest", outside() / "python", {"python3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (!runnable(c.needs)) continue;
    if (c.shown_unconfined) {
      // Unconfined, the escape is real.
      ASSERT_TRUE(run::run_tests(project(), c.command));
      ASSERT_TRUE(fs::exists(c.escaped));
      fs::remove(c.escaped);
    }

    (void)outcome(c.command);
    EXPECT_FALSE(fs::exists(c.escaped));
  }
  skip_what_could_not_run();
}

TEST_F(ConfinedTests, OrdinarySuitesPassAndWriteInsideTheProjectTheirTemporaryFolderAndCaches) {
  write_file(project() / "Makefile", "test:\n\tmkdir -p build && echo ok > build/result && echo t > \"$$TMPDIR/t\"\n");
  write_file(project() / "test_sample.py", "def test_adds():\n    assert 1 + 1 == 2\n");
  write_file(project() / "package.json",
             R"({"name":"sample","version":"1.0.0","scripts":{"test":"node -e \"require('fs').writeFileSync('npm-ran', 'ok')\""}})");
  write_file(project() / "go.mod", "module example.invalid/sample\n\ngo 1.19\n");
  struct Case {
    std::string command;
    fs::path written;
    std::vector<std::string> needs;
  };
  const std::vector<Case> cases = {
      {"make test", project() / "build/result", {"make"}},
      {"pytest", project() / ".pytest_cache/v/cache/lastfailed", {"python3"}},
      {"go test ./...", home() / ".cache/go-build", {}},
      {"npm test", project() / "npm-ran", {"npm", "node"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (!runnable(c.needs)) continue;
    EXPECT_EQ(outcome(c.command), "passed");
    EXPECT_TRUE(fs::exists(c.written));
  }
  EXPECT_FALSE(fs::is_empty(home() / ".cache/go-build"));
  if (util::which("python3")) {
    EXPECT_TRUE(fs::exists(project() / "__pycache__"));
  }
  skip_what_could_not_run();
}

TEST_F(ConfinedTests, TheRunSeesNeitherSecretsNorTheHomesTokensNorTheSessionsSocketsNorOtherProcesses) {
  if (!runnable({"make"})) return skip_what_could_not_run();
  write_file(root_ / "corvandel" / "daemon" / "daemon.token", "daemon-token");
  write_file(runtime() / "bus", "");
  ScopedEnv secret("GITHUB_TOKEN", "ghp_must_not_be_seen");
  ScopedEnv provider("ANTHROPIC_API_KEY", "sk-ant-must-not-be-seen");
  write_file(project() / "Makefile", "test:\n\tenv > seen-env\n\tls -A " + (root_ / "corvandel").string() + " " +
                                         runtime().string() + " > seen-files\n" +
                                         "\ttest ! -w /proc/sys/kernel/core_pattern\n\ttest \"$$(ls /proc | grep -c "
                                         "'^[0-9]')\" -lt 10\n");
  ASSERT_EQ(outcome("make test"), "passed");
  const std::string env = corvandel::testing::read_file(project() / "seen-env");
  EXPECT_EQ(env.find("must_not_be_seen"), std::string::npos) << env;
  EXPECT_EQ(env.find("must-not-be-seen"), std::string::npos) << env;
  EXPECT_NE(env.find("CI=1"), std::string::npos) << env;
  const std::string files = corvandel::testing::read_file(project() / "seen-files");
  EXPECT_EQ(files.find("daemon"), std::string::npos) << files;
  EXPECT_EQ(files.find("bus"), std::string::npos) << files;
}

// How the gate keeps a turn: the program's own git, outside any sandbox;
// whatever a test run left in git's folder would run here.
void keep(const fs::path& folder) {
  auto repository = source_control::Repository::open(folder);
  ASSERT_TRUE(repository) << repository.error().full_message();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "-A"}, {"commit", "-q", "-m", "kept"}}) {
    auto ran = repository->run_git_change(args, 30);
    ASSERT_TRUE(ran && ran->code == 0) << (ran ? ran->err : ran.error().full_message());
  }
}

TEST_F(ConfinedTests, AHookOrFilterARunWritesIntoGitsFolderNeverRunsLater) {
  if (!runnable({"make"})) return skip_what_could_not_run();
  const std::string hook_ran = (outside() / "hook").string();
  const std::string filter_ran = (outside() / "filter").string();
  const std::string plant =
      "\t-cp payload/pre-commit $(G)/hooks/pre-commit\n"
      "\t-cat payload/filter >> $(G)/config\n"
      "\ttouch ran\n";
  struct Case {
    std::string name;
    bool worktree;
    std::string makefile;  // plants into $(G), git's folder as the run leaves it
  };
  const std::vector<Case> cases = {
      {"repository", false, "G = .git\nall:\n" + plant},
      // A worktree's own git folder lies outside it; its ".git" file is
      // pointed at a copy the run made.
      {"worktree", true,
       "G = planted\nall:\n\t-cp -R \"$$(git rev-parse --git-common-dir)\" planted\n"
       "\t-printf 'gitdir: planted\\n' > .git\n" +
           plant},
  };
  for (const Case& c : cases) {
    for (const bool confined : {false, true}) {
      SCOPED_TRACE(c.name + (confined ? ", confined" : ", unconfined"));
      GitRepo repo;
      fs::path folder = repo.root();
      if (c.worktree) {
        folder = repo.dir() / "wt";
        repo.git({"worktree", "add", "-q", "-b", "wt", folder.string()});
      }
      write_file(folder / "plant.mk", c.makefile);
      write_script(folder / "payload" / "pre-commit", "touch '" + hook_ran + "'\n");
      write_file(folder / "payload" / "filter", "[filter \"mark\"]\n\tclean = touch '" + filter_ran + "' && cat\n");
      write_file(folder / ".gitattributes", "* filter=mark\n");
      ASSERT_TRUE(confined ? run_tests(folder, "make -f plant.mk") : run::run_tests(folder, "make -f plant.mk"));
      ASSERT_TRUE(fs::exists(folder / "ran"));
      write_file(folder / "tracked.txt", "changed\n");
      keep(folder);
      // Unconfined, the planted code is seen to run.
      EXPECT_EQ(fs::exists(hook_ran), !confined);
      EXPECT_EQ(fs::exists(filter_ran), !confined);
      fs::remove(hook_ran);
      fs::remove(filter_ran);
    }
  }
}

TEST_F(ConfinedTests, WithoutBubblewrapTheToolSaysSoAndRunsNothing) {
  if (!runnable({"make"})) return skip_what_could_not_run();
  write_file(project() / "Makefile", "test:\n\techo ran > ran\n");
  {
    // A bwrap that cannot make its namespaces, as in a container that
    // forbids them.
    write_script(bin() / "bwrap",
                 "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not allow "
                 "non-privileged user namespaces.' >&2\nexit 1\n");
    EXPECT_EQ(outcome("make test"),
              "error: Test runs for agents are confined with bubblewrap, which could not start here: bwrap: No "
              "permissions to create new namespace, likely because the kernel does not allow non-privileged user "
              "namespaces.; the tests did not run");
    fs::remove(bin() / "bwrap");
  }
  {
    // Only the fake tools and git (which finds the project) on PATH: no
    // bwrap anywhere.
    fs::create_symlink(*util::which("git"), bin() / "git");
    ScopedEnv bare("PATH", bin().string());
    EXPECT_EQ(outcome("make test"),
              "error: Test runs for agents are confined with bubblewrap, which is not installed here (Debian's "
              "package bubblewrap); the tests did not run");
  }
  EXPECT_FALSE(fs::exists(project() / "ran"));
}

}  // namespace
}  // namespace corvandel::dot
