// The command runner against fake programs on a PATH of the test's own.
#include "core/memory/memory_connect/engine/runner.h"

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/memory_connect/guards/global_npm.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::engine {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

// Members are initialised in the order of their declaration, whatever the constructor lists, so
// folder_ and bin_ must stay above path_, whose value is built from bin_.
class ConnectRunner : public ::testing::Test {
 protected:
  // The test's folder comes first, so a fake wins over an installed program of the same name, such
  // as npm. The system folders remain because the scripts call tools like sleep, head and touch.
  ConnectRunner() : path_("PATH", (bin_ / "").string() + ":/usr/bin:/bin") {}

  fs::path fake(const std::string& name, const std::string& body) {
    corvandel::testing::write_script(bin_ / name, body);
    return bin_ / name;
  }

  Result<RunOutput> run(CommandSpec request) { return runner_.run(request); }

  TempDir folder_;
  fs::path bin_ = folder_ / "bin";
  ScopedEnv path_;
  ProcessRunner runner_;
};

// The script prints each argument on its own line, so a shell in between would show up as an
// expanded variable, a file list or the output of a command.
TEST_F(ConnectRunner, PassesArgumentsWithoutAShellAndSetsEnvironmentThenSecrets) {
  fake("echoer",
       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
       "printf 'A=%s B=%s C=%s\\n' \"$MEM_A\" \"$MEM_B\" \"$CORVANDEL_RUNNER_INHERITED\"\n"
       "read line; printf 'stdin=[%s]\\n' \"$line\"\n"
       "printf 'key is %s\\n' \"$MEM_B\" >&2\n");
  ScopedEnv inherited("CORVANDEL_RUNNER_INHERITED", "from-parent");
  CommandSpec request{"echoer", {"$HOME; echo hi", "two words", "*", "`id`"}, {{"MEM_A", "plain"}, {"MEM_B", "env"}}, {}};
  // MEM_B is also in the plain environment, as "env". Secrets are applied later and win, which is
  // why the output has the redaction mark where "env" would otherwise stand.
  request.secrets.emplace("MEM_B", secrets::Secret("gm-secret-value-123"));
  auto output = run(request);
  ASSERT_TRUE(output) << output.error().full_message();
  // The empty stdin shows that the command gets no input to wait for, and C shows that the
  // parent's environment is passed on.
  EXPECT_EQ(output->out, "$HOME; echo hi\ntwo words\n*\n`id`\nA=plain B=[redacted] C=from-parent\nstdin=[]\n");
  // Redaction covers the error stream as well as the normal output.
  EXPECT_EQ(output->err, "key is [redacted]\n");
  EXPECT_EQ(output->code, 0);
}

TEST_F(ConnectRunner, ExitCodesAndSignalsAreOutputNotErrors) {
  fake("fails", "echo 'to stdout'; exit 2\n");
  fake("killed", "kill -KILL $$\n");
  fake("garbled", "printf 'a\\377b'\n");
  auto failed = run({"fails", {}, {}, {}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 2);
  EXPECT_EQ(failed->out, "to stdout\n");
  auto killed = run({"killed", {}, {}, {}});
  ASSERT_TRUE(killed);
  // A process ended by a signal has no exit code of its own, so the runner reports 1.
  EXPECT_EQ(killed->code, 1);
  auto garbled = run({"garbled", {}, {}, {}});
  ASSERT_TRUE(garbled);
  // The byte 0xFF from the script becomes U+FFFD. The literal is split because b is a hex digit
  // and would otherwise be read as part of the escape before it.
  EXPECT_EQ(garbled->out, "a\xEF\xBF\xBD" "b");
}

TEST_F(ConnectRunner, AMissingProgramCannotRun) {
  auto output = run({"no-such-installer", {"x"}, {}, {}});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "could not run no-such-installer");
  // The short message names the program, and the full one adds the system's reason.
  EXPECT_NE(output.error().full_message().find("No such file"), std::string::npos) << output.error().full_message();
}

TEST_F(ConnectRunner, GlobalNpmInstallsNeverStart) {
  const fs::path npm = fake("npm", "touch '" + (folder_ / "npm-ran").string() + "'\n");
  // The refusal must hold for the bare name and for the full path to the same program.
  for (const CommandSpec& request : {CommandSpec{"npm", {"install", "-g", "claude-mem"}, {}, {}},
                                  CommandSpec{npm.string(), {"i", "--global", "x"}, {}, {}}}) {
    auto output = run(request);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), kGlobalNpmRefused);
  }
  EXPECT_FALSE(fs::exists(folder_ / "npm-ran"));
  // A local install is the installer's own business.
  ASSERT_TRUE(run({"npm", {"install", "--global=true", "x"}, {}, {}}));
  // Shows that the fake does leave its file when it runs, which gives the check for its absence
  // above its meaning.
  EXPECT_TRUE(fs::exists(folder_ / "npm-ran"));
}

TEST(ConnectGlobalNpm, OnlyNpmWithAGlobalFlag) {
  struct Case {
    std::vector<std::string> argv;
    bool global;
  };
  // The program is judged by the last part of its path and with its case, so a full path to npm
  // counts while NPM and npx do not. The flag alone is enough, without an install word, and an
  // empty command is simply false.
  const Case cases[] = {
      {{"npm", "i", "-g", "x"}, true},
      {{"/usr/local/bin/npm", "install", "--global", "x"}, true},
      {{"npm", "-g"}, true},
      {{"npx", "-g", "x"}, false},
      {{"npm", "install", "--global=true", "x"}, false},
      {{"NPM", "install", "-g", "x"}, false},
      {{"npm", "install", "x"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(guards::forbidden_global_npm(c.argv), c.global) << ::testing::PrintToString(c.argv);
}

// Processes of ours whose environment holds the marker, zombies left out.
std::vector<pid_t> live_processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are not processes. They must be passed over before stoi, which
    // throws on a name without digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = corvandel::testing::proc_text(entry.path() / "environ");
    const pid_t pid = std::stoi(name);
    // A child inherits the environment of its parent, so the marker finds the sleep started in the
    // background as well as the script.
    if (environ.find(marker) != std::string::npos && corvandel::testing::process_alive(pid)) found.push_back(pid);
  }
  return found;
}

TEST_F(ConnectRunner, ACommandPastItsLimitIsStoppedWithItsWholeGroup) {
  // The installer leaves a child of its own behind in its group and hangs.
  fake("hangs", "sleep 1000 &\necho started\nsleep 1000\n");
  // The name of the temporary folder makes the marker particular to this test, so processes of
  // another run are not counted.
  const std::string marker = "CORVANDEL_RUNNER_GROUP=" + folder_.path().filename().string();
  ProcessRunner short_limit(std::chrono::milliseconds(300));
  auto output = short_limit.run({"hangs", {}, {{"CORVANDEL_RUNNER_GROUP", folder_.path().filename().string()}}, {}});
  ASSERT_FALSE(output);
  // The ten minutes are fixed text in the message and do not follow the 300 milliseconds set here.
  EXPECT_EQ(output.error().message(), "hangs did not finish within 10 minutes and was stopped");
  // Killed processes take a moment to disappear, so the test waits for the list to become empty
  // instead of looking once.
  corvandel::testing::wait_until([&] { return live_processes_marked(marker).empty(); });
}

TEST_F(ConnectRunner, OutputPastTheCapStopsTheCommand) {
  // One byte over the limit, sent to the error stream, is enough. The long sleep after it shows
  // that the command is stopped and not waited for.
  fake("chatty", "head -c " + std::to_string(kOutputCap + 1) + " /dev/zero >&2\nsleep 1000\n");
  auto output = run({"chatty", {}, {}, {}});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "chatty printed more than 2 MiB of output and was stopped");
  // Exactly the cap is kept whole.
  fake("full", "head -c " + std::to_string(kOutputCap) + " /dev/zero\n");
  auto full = run({"full", {}, {}, {}});
  ASSERT_TRUE(full) << full.error().full_message();
  EXPECT_EQ(full->out.size(), kOutputCap);
}

TEST_F(ConnectRunner, WhichFindsRegularFilesOnPath) {
  corvandel::testing::write_file(bin_ / "not-executable", "data", 0644);
  fs::create_directories(bin_ / "a-folder");
  fake("tool", "exit 0\n");
  EXPECT_TRUE(runner_.which("tool"));
  // A regular file counts even without the right to execute it, while a folder does not.
  EXPECT_TRUE(runner_.which("not-executable"));
  EXPECT_FALSE(runner_.which("a-folder"));
  EXPECT_FALSE(runner_.which("missing-tool"));
  // Without PATH there is no default list of folders to fall back on, so even sh is not found.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_FALSE(runner_.which("tool"));
  EXPECT_FALSE(runner_.which("sh"));
}

}  // namespace
}  // namespace corvandel::memory_connect::engine
