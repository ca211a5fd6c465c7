/*
 * Exercises the steps from a program's name to its usable output: finding the executable on PATH,
 * among fallback candidates or through the user's shell, running a command with a time limit, and
 * reading JSON from what it printed. The source word recorded while searching later decides the
 * wording of the install summary. PATH, HOME, SHELL and the current folder belong to the whole
 * process, so the tests change them through scoped objects, which are undone in reverse order of
 * declaration.
 */
#include "core/agents/discovery/discovery.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json_output.h"
#include "core/base/util/text.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kUnhurried;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

// Restores the current folder on scope exit.
class ScopedCwd {
 public:
  // The old folder is stored before the body runs, so the destructor has the right place to return
  // to.
  explicit ScopedCwd(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  // The earlier folder must still exist: current_path throws on failure, and an exception leaving
  // a destructor ends the program. Declare the TempDir before its ScopedCwd, so that the process
  // has left the folder before it is removed.
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(DiscoveryWhich, SearchesPathInOrderAndTakesSlashNamesAsPaths) {
  TempDir dir;
  write_script(dir / "first/tool", "exit 0\n");
  write_script(dir / "second/tool", "exit 0\n");
  write_file(dir / "plain/tool", "not executable");
  fs::create_directories(dir / "folder/tool");
  // The entries ahead of "second" are a missing folder, a file without the execute bit and a
  // folder named "tool". All of them are passed over, and "second" wins over "first" because PATH
  // lists it earlier.
  const std::string path = (dir / "missing").string() + ":" + (dir / "plain").string() + ":" +
                           (dir / "folder").string() + ":" + (dir / "second").string() + ":" +
                           (dir / "first").string();
  ScopedEnv path_env("PATH", path);
  EXPECT_EQ(which("tool"), dir / "second/tool");
  EXPECT_EQ(which("absent"), std::nullopt);

  // A name with "/" is that path only, relative to the current folder.
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(which("first/tool"), fs::path("first/tool"));
  EXPECT_EQ(which("plain/tool"), std::nullopt);
  // From here the current folder has no first/tool, but PATH holds a folder that does. A search
  // that joined slash names to PATH entries would find it; nullopt shows that this does not
  // happen.
  TempDir elsewhere;
  ScopedCwd other_cwd(elsewhere.path());
  ScopedEnv with_sub("PATH", dir.path().string());
  EXPECT_EQ(which("first/tool"), std::nullopt);
}

TEST(DiscoveryWhich, EmptyEntryMeansTheCurrentFolderAndUnsetPathFindsNothing) {
  TempDir dir;
  write_script(dir / "tool", "exit 0\n");
  ScopedCwd cwd(dir.path());
  {
    // The trailing colon leaves an empty last entry, which stands for the current folder. The
    // result is the plain relative "tool", so it stays valid only while the current folder does
    // not change.
    ScopedEnv path_env("PATH", "/nonexistent-folder:");
    EXPECT_EQ(which("tool"), fs::path("tool"));
  }
  ScopedEnv no_path("PATH", std::nullopt);
  // The current folder still holds an executable "tool", so an unset PATH is not treated like an
  // empty entry.
  EXPECT_EQ(which("tool"), std::nullopt);
}

TEST(DiscoveryBinary, PathThenCandidatesWithTheirSourceWords) {
  TempDir dir;
  write_script(dir / "bin/tool", "exit 0\n");
  write_script(dir / "home/.local/bin/tool", "exit 0\n");
  write_script(dir / "Applications/Tool.app/Contents/MacOS/tool", "exit 0\n");
  write_file(dir / "opt/tool", "not executable");
  ScopedEnv home("HOME", (dir / "home").string());
  // With no SHELL there is no shell to ask, so the results below come from PATH and the candidate
  // list.
  ScopedEnv shell("SHELL", std::nullopt);

  {
    // The home candidate exists as well, so this shows that PATH is tried before the candidates.
    ScopedEnv path_env("PATH", (dir / "bin").string());
    auto found = discover_binary("tool", {"~/.local/bin/tool"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, dir / "bin/tool");
    EXPECT_EQ(found->source, "path");
  }
  ScopedEnv path_env("PATH", (dir / "empty").string());
  // The first candidate exists but cannot be executed, so the search goes on to the second, whose
  // "~" is expanded from HOME.
  auto home_candidate = discover_binary("tool", {dir / "opt/tool", "~/.local/bin/tool"});
  ASSERT_TRUE(home_candidate);
  EXPECT_EQ(home_candidate->path, dir / "home/.local/bin/tool");
  EXPECT_EQ(home_candidate->source, "fallback-dir");

  // Candidates are tried in the order given, and a path inside an ".app" bundle gets its own
  // source word instead of "fallback-dir".
  auto bundle = discover_binary("tool", {dir / "Applications/Tool.app/Contents/MacOS/tool",
                                         "~/.local/bin/tool"});
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->source, "app-bundle");

  EXPECT_EQ(discover_binary("tool", {dir / "opt/tool"}), std::nullopt);
}

// A stand-in for the user's interactive shell: records its arguments and
// prints a canned answer to `command -v`.
struct FakeShell {
  TempDir dir;
  // The file name matters, since the code under test decides by it whether to ask the shell at
  // all. The script writes its arguments one per line to "args", then prints the answer without
  // adding a line feed, so a case controls the exact bytes.
  fs::path install(const std::string& shell_name, const std::string& answer, int code = 0) {
    fs::path shell = dir / shell_name;
    write_script(shell, "printf '%s\\n' \"$@\" > " + util::shell_quote((dir / "args").string()) +
                            "\nprintf '%s' " + util::shell_quote(answer) +
                            "\nexit " + std::to_string(code) + "\n");
    return shell;
  }
};

TEST(DiscoveryBinary, AsksOnlyBashOrZshAndReadsTheirAnswer) {
  FakeShell fake;
  const fs::path real = fake.dir / "opt/real-tool";
  write_script(real, "exit 0\n");
  write_script(fake.dir / "bin/othertool", "exit 0\n");
  write_file(fake.dir / "opt/data", "not executable");
  // Serves two purposes: "tool" is not in this folder, which forces the question to the shell, and
  // "othertool" is, so that an alias to a bare name can be resolved.
  ScopedEnv path_env("PATH", (fake.dir / "bin").string());

  struct Case {
    std::string answer;
    int code;
    std::optional<fs::path> expected;
  };
  // The first line of the answer counts, with surrounding blanks removed; when it is empty, later
  // lines are not tried. An alias must be for the name asked about, and its value may be a path or
  // a name that is then looked up on PATH: "alias tool=othertool" ends at bin/othertool. A value
  // with arguments, a target that cannot be executed, or a non-zero exit code gives nothing, even
  // when a path was printed.
  const Case cases[] = {
      {real.string() + "\n", 0, real},
      {"  " + real.string() + "\r\nignored\n", 0, real},
      {"alias tool='" + real.string() + "'\n", 0, real},
      {"alias tool=othertool\n", 0, fake.dir / "bin/othertool"},
      {"tool=\"othertool\"\n", 0, fake.dir / "bin/othertool"},
      {"alias tool='/opt/x/tool --flag'\n", 0, std::nullopt},
      {"alias tool=missingtool\n", 0, std::nullopt},
      {"alias other=othertool\n", 0, std::nullopt},
      {"tool: shell function\n", 0, std::nullopt},
      {"\n" + real.string() + "\n", 0, std::nullopt},
      {(fake.dir / "opt/data").string(), 0, std::nullopt},
      {real.string(), 1, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", fake.install("bash", c.answer, c.code).string());
    auto found = discover_binary("tool", {});
    if (!c.expected) {
      EXPECT_EQ(found, std::nullopt) << c.answer;
      continue;
    }
    ASSERT_TRUE(found) << c.answer;
    EXPECT_EQ(found->path, *c.expected) << c.answer;
    EXPECT_EQ(found->source, "shell-path");
  }

  ScopedEnv zsh("SHELL", fake.install("zsh", real.string()).string());
  // The quote in the name checks the quoting of the command line: 'it'\''s' closes the string,
  // adds an escaped quote and opens it again. The -i flag makes the shell interactive, so it reads
  // the startup files where users define aliases.
  ASSERT_TRUE(discover_binary("it's", {}));
  EXPECT_EQ(corvandel::testing::read_file(fake.dir / "args"), "-ic\ncommand -v 'it'\\''s'\n");

  // These shells would print a valid path, so nullopt means that the answer was never used.
  for (const char* other : {"fish", "sh"}) {
    ScopedEnv shell("SHELL", fake.install(other, real.string()).string());
    EXPECT_EQ(discover_binary("tool", {}), std::nullopt) << other;
  }
}

TEST(DiscoveryRun, FailuresAndTheirMessages) {
  auto empty = run_in_inner({}, std::nullopt, 1s, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full_message(), "cannot run an empty command");

  auto missing = run_in_inner({"/nonexistent/prog"}, std::nullopt, 1s, std::nullopt);
  ASSERT_FALSE(missing);
  // The message names the program, and the system's own error is kept beside it, so callers can
  // examine the cause without parsing text.
  EXPECT_EQ(missing.error().message(), "could not launch /nonexistent/prog");
  ASSERT_NE(missing.error().io_error(), nullptr);

  // "hi" is printed before the limit of one second runs out, yet the result is an error and not
  // partial output.
  auto slow = run_in_inner({"sh", "-c", "echo hi; sleep 5"}, std::nullopt, 1s, std::nullopt);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().full_message(), "sh timed out after 1s");
}

TEST(DiscoveryRun, ExitCodesKeptOpenOutputAndLossyText) {
  // A process ended by a signal has no exit code of its own; -1 stands for that case and still
  // counts as a completed run.
  auto killed = run_in_inner({"sh", "-c", "kill -9 $$"}, std::nullopt, kUnhurried, std::nullopt);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, -1);

  // The background sleep inherits the output pipe and keeps it open for three seconds after the
  // shell has exited. The text written so far and the shell's own code 5 must come back all the
  // same.
  auto kept_open = run_in_inner({"sh", "-c", "sleep 3 & echo done; exit 5"}, std::nullopt, kUnhurried, std::nullopt);
  ASSERT_TRUE(kept_open) << kept_open.error().full_message();
  EXPECT_EQ(kept_open->out, "done\n");
  EXPECT_EQ(kept_open->code, 5);

  // Octal 377 is the byte FF, which is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF
  // BD, so the text can be used where UTF-8 is required.
  auto bytes = run_in_inner({"sh", "-c", "printf 'a\\377'; printf 'e' >&2"}, std::nullopt, kUnhurried, std::nullopt);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->out, "a\xEF\xBF\xBD");
  EXPECT_EQ(bytes->err, "e");
  EXPECT_EQ(bytes->code, 0);
}

TEST(DiscoveryRun, FolderPwdAndAllowList) {
  TempDir dir;
  // `pwd -P` asks the system, while $PWD is just a variable that the child receives. Both have to
  // name the new folder; an inherited PWD would still point at the parent's.
  auto in_folder = run_in_inner({"sh", "-c", "pwd -P; echo \"$PWD\""}, dir.path(), kUnhurried, std::nullopt);
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(in_folder->out, dir.path().string() + "\n" + dir.path().string() + "\n");

  auto here = run_in_inner({"sh", "-c", "echo \"$PWD\""}, std::nullopt, kUnhurried, std::nullopt);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->out, fs::current_path().string() + "\n");

  ScopedEnv keep("KEEP_ME", "1");
  ScopedEnv drop("DROP_ME", "1");
  // PWD gets through although the list names KEEP_ME alone, because it is set for the child in
  // addition to the allowed variables.
  auto restricted = run_in_inner({"env"}, std::nullopt, kUnhurried, std::vector<std::string>{"KEEP_ME"});
  ASSERT_TRUE(restricted);
  EXPECT_NE(restricted->out.find("KEEP_ME=1\n"), std::string::npos);
  EXPECT_NE(restricted->out.find("PWD="), std::string::npos);
  EXPECT_EQ(restricted->out.find("DROP_ME"), std::string::npos);
}

TEST(DiscoveryJson, WholeTextOrFromTheFirstOpeningLine) {
  using nlohmann::json;
  struct Case {
    std::string text;
    std::optional<json> expected;
  };
  // When the whole text is not JSON, parsing starts once more at the first line that opens with
  // "{" or "[", blanks before it allowed, and runs to the end. There is no further try: "{broken"
  // spoils the valid line after it, and trailing text spoils a valid object. A text that is JSON
  // as a whole may be any value, such as 42.
  const Case cases[] = {
      {"  {\"a\": 1}\n", json{{"a", 1}}},
      {"log line\n{\n}\n", json::object()},
      {"log line\n[1,\n2]", json::array({1, 2})},
      {"warn\r\n  {\"a\":\r\n true}\r\n", json{{"a", true}}},
      {"log\n{broken\n{\"a\": 1}\n", std::nullopt},
      {"log\n{\"a\": 1}\ntrailing text\n", std::nullopt},
      {"just text\nno json here\n", std::nullopt},
      {"", std::nullopt},
      {"42", json(42)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_output(c.text), c.expected) << c.text;
}

TEST(DiscoveryInstallSummary, VersionPrefixAndSourceWording) {
  struct Case {
    std::string version;
    std::string source;
    std::string line;
  };
  // A "v" is put before "1.2.3" but not before "unknown", "v2.0" or an empty version, which leaves
  // the line ending in a space. Sources other than "path" get the words "found outside PATH at".
  const Case cases[] = {
      {"1.2.3", "path", "/usr/bin/claude (path) v1.2.3"},
      {"unknown", "app-bundle", "found outside PATH at /usr/bin/claude (app-bundle) unknown"},
      {"", "shell-path", "found outside PATH at /usr/bin/claude (shell-path) "},
      {"v2.0", "fallback-dir", "found outside PATH at /usr/bin/claude (fallback-dir) v2.0"},
  };
  for (const auto& c : cases) {
    model::AgentInstall install{model::AgentName::Claude, "/usr/bin/claude", c.version, c.source};
    EXPECT_EQ(install_summary(install), c.line);
  }
}

}  // namespace
}  // namespace corvandel::util
