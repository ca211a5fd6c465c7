// The gate file, its snapshot, the text shapers and the table of runs.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/gate/gate.h"
#include "core/control/gate/run.h"
#include "tests/support/git_fixture.h"

namespace corvandel::gate {
namespace {

using corvandel::testing::GitRepo;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Expected wherever the file is not a JSON object with one string "command": a missing, repeated
// or non-string member, text after the object, an array, or bytes that are not UTF-8.
const std::string kInvalid = "Quality gate file must be JSON with a command";
// Shared by both directions: load_snapshot records this text for a bad file, and write_command
// returns it for a bad argument.
const std::string kNotOneLine = "A quality gate command is one local line of at most 2000 bytes";

// An invalid file is not a failed load: load_snapshot still succeeds with the bytes and digest and
// keeps the reason in `error`, while read_command turns the same reason into its own error. A
// missing file and an empty command are both valid and give an empty command.
TEST(GateFile, SnapshotReadsTheCommandOrRecordsWhyTheFileIsInvalid) {
  struct Case {
    std::optional<std::string> bytes;  // none: no gate file
    std::string command;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", std::nullopt},
      {R"({"command":"  npm test  "})", "npm test", std::nullopt},
      {R"({"command":""})", "", std::nullopt},
      {R"({"command":"make","other":[1]})", "make", std::nullopt},
      {R"({})", "", kInvalid},
      {R"({"command":3})", "", kInvalid},
      {R"({"command":"a","command":"b"})", "", kInvalid},
      {R"({"command":"a"} x)", "", kInvalid},
      {R"(["command"])", "", kInvalid},
      {"not json", "", kInvalid},
      {"{\"command\":\"\xff\"}", "", kInvalid},
      {R"({"command":"a\nb"})", "", kNotOneLine},
      {R"({"command":"a\u0000b"})", "", kNotOneLine},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so the row without a gate file cannot pick up the file of the row
    // before.
    TempDir dir;
    if (c.bytes) write_file(dir / ".corvandel/gate.json", *c.bytes);
    auto snapshot = load_snapshot(dir.path());
    ASSERT_TRUE(snapshot) << snapshot.error().full_message();
    const std::string label = c.bytes.value_or("<none>");
    EXPECT_EQ(snapshot->bytes, c.bytes.value_or("")) << label;
    // The digest covers the raw bytes, not the trimmed command: "  npm test  " and "npm test" give
    // the same command but different digests. A missing file counts as no bytes.
    EXPECT_EQ(snapshot->digest, digest(c.bytes.value_or(""))) << label;
    EXPECT_EQ(snapshot->command, c.command) << label;
    EXPECT_EQ(snapshot->error, c.error) << label;
    auto command = read_command(dir.path());
    if (c.error) {
      EXPECT_EQ(command.error().message(), *c.error) << label;
    } else {
      EXPECT_EQ(*command, c.command) << label;
    }
  }
  // The rows above call digest() on both sides and would still agree if the algorithm changed;
  // this fixed value would not.
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GateFile, SettingWritesOneCompactMemberThroughANewFile) {
  TempDir dir;
  ScopedEnv home("CORVANDEL_HOME", (dir / "home").string());
  const fs::path workdir = dir / "work";
  const fs::path file = workdir / ".corvandel/gate.json";
  fs::create_directories(workdir);
  ASSERT_TRUE(write_command(workdir, "  npm test \"quoted\"  "));
  EXPECT_EQ(read_file(file), R"({"command":"npm test \"quoted\""})");
  // The old file is never written in place: a second name for it keeps the
  // old bytes, and no temporary file is left behind.
  ASSERT_EQ(::link(file.c_str(), (dir / "old").c_str()), 0);
  // 2000 bytes is the longest command accepted; 2001 is refused below.
  ASSERT_TRUE(write_command(workdir, std::string(2000, 'x')));
  EXPECT_EQ(read_file(dir / "old"), R"({"command":"npm test \"quoted\""})");
  EXPECT_EQ(read_file(file), R"({"command":")" + std::string(2000, 'x') + R"("})");
  // The gate file and the folder's own ignore file, nothing more.
  EXPECT_EQ(std::distance(fs::directory_iterator(workdir / ".corvandel"), fs::directory_iterator()), 2);

  const std::string before = read_file(file);
  // The string holding a zero byte is built with its length, 6. Without it the text would end at
  // the zero byte and be the valid command "make".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {std::string(2001, 'x'), kNotOneLine},
      {"make\nrm -rf /", kNotOneLine},
      {std::string("make\0x", 6), kNotOneLine},
      {"   ", "Enter a quality gate command"},
  };
  for (const auto& [command, message] : refused) {
    auto written = write_command(workdir, command);
    ASSERT_FALSE(written) << command;
    EXPECT_EQ(written.error().message(), message) << command;
  }
  // Each refusal must come before the file is touched, so the 2000-byte command is still there.
  EXPECT_EQ(read_file(file), before);
}

// Setting a gate records its confirmation first: a damaged record is set
// aside and the gate set; a record that cannot be read leaves the gate
// file as it was, so a failure is never told for a change that was made.
TEST(GateFile, SettingAGateNeverFailsAfterChangingTheFile) {
  TempDir dir;
  ScopedEnv home("CORVANDEL_HOME", (dir / "home").string());
  const fs::path workdir = dir / "work";
  const fs::path file = workdir / ".corvandel/gate.json";
  fs::create_directories(workdir);
  const fs::path record = trust::confirmed_file();
  // JSON cut off in the middle: it can be read but not parsed, which is the damaged case.
  write_file(record, "{\"/some/folder\":", 0600);
  ASSERT_TRUE(write_command(workdir, "make"));
  EXPECT_EQ(read_file(file), R"({"command":"make"})");
  std::vector<fs::path> kept;
  // The end of the set-aside name is not fixed, so the folder is searched by prefix. Exactly one
  // copy must exist, with the damaged bytes unchanged.
  for (const auto& entry : fs::directory_iterator(record.parent_path())) {
    if (entry.path().filename().string().starts_with("gate-confirmed.json.corrupt-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "{\"/some/folder\":");
  // The new record maps the folder's canonical path to the digest of the gate file's bytes, so the
  // expected key must be made canonical too.
  const nlohmann::json recorded = {{fs::canonical(workdir).string(), digest(read_file(file))}};
  EXPECT_EQ(read_file(record), recorded.dump());

  // A folder at the record's path makes the read itself fail, whatever rights the test runs with;
  // removing permissions would not stop root.
  fs::remove(record);
  fs::create_directories(record);
  auto written = write_command(workdir, "npm test");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().full_message().starts_with("could not read the confirmed quality gates: "))
      << written.error().full_message();
  EXPECT_EQ(read_file(file), R"({"command":"make"})");
}

// A process killed while writing the gate file must not leave a file that
// `git status` shows for ever: reading the gate clears what it left.
TEST(GateFile, ReadingClearsTheTemporariesAKilledWriterLeft) {
  TempDir dir;
  const fs::path folder = dir / ".corvandel";
  write_file(folder / "gate.json", R"({"command":"make"})");
  const fs::path left = folder / "gate.0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b.tmp";
  write_file(left, R"({"comm)");
  // By its modification time the leftover is five minutes old; the test says nothing of a younger
  // one, which might belong to a writer still at work.
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  auto snapshot = load_snapshot(dir.path());
  ASSERT_TRUE(snapshot) << snapshot.error().full_message();
  EXPECT_EQ(snapshot->command, "make");
  EXPECT_FALSE(fs::exists(left));
}

// The link is the folder, while the files behind it are regular ones, so checking gate.json alone
// for a link would not notice it. Reading, writing, removing and opening the store all fail.
TEST(GateFile, NeverReadsOrWritesThroughALinkedStateFolder) {
  TempDir dir;
  ScopedEnv home("CORVANDEL_HOME", (dir / "home").string());
  const fs::path workdir = dir / "work";
  const fs::path outside = dir / "outside";
  write_file(outside / "gate.json", R"({"command":"outside"})");
  write_file(outside / "gates.sqlite3", "not a ledger");
  fs::create_directories(workdir);
  fs::create_directory_symlink(outside, workdir / ".corvandel");

  EXPECT_FALSE(write_command(workdir, "make"));
  EXPECT_FALSE(load_snapshot(workdir));
  EXPECT_FALSE(run::remove_gate_file(workdir));
  EXPECT_FALSE(run::GateStore::open(workdir));
  // Listing differs from the calls above: it succeeds with no rows.
  auto rows = run::list_rows(workdir);
  EXPECT_TRUE(rows && rows->empty());
  // Still two entries: no temporary, ignore file or database side file was created behind the
  // link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  EXPECT_EQ(read_file(outside / "gate.json"), R"({"command":"outside"})");
  EXPECT_EQ(read_file(outside / "gates.sqlite3"), "not a ledger");
}

// Single dots and doubled slashes do not matter, but a path with ".." is not recognised even when
// it leads back to the file, as in ".corvandel/../.corvandel/gate.json". Absolute paths and
// subfolders do not match either.
TEST(GateFile, RecognisesItsOwnPathOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".corvandel/gate.json", true},    {"./.corvandel/gate.json", true}, {".corvandel/./gate.json", true},
      {".corvandel//gate.json", true},   {"sub/.corvandel/gate.json", false}, {"/.corvandel/gate.json", false},
      {"../.corvandel/gate.json", false}, {".corvandel/../.corvandel/gate.json", false},
      {".corvandel/gates.sqlite3", false}, {"gate.json", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_gate_file(path), expected) << path;
}

TEST(GateText, OneLineAndClipKeepTheirEnds) {
  // A blank first line gives the default title, even when a later line has text. The cut to 200
  // characters comes before zero bytes are dropped: 199 "x", a zero byte and "yz" are cut after
  // the zero byte, leaving 199 "x" and no "y".
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"\nsecond", "Quality gate"},
      {"  described  \r\nmore", "described"},
      {"", "Quality gate"},
      {std::string("a\0b", 3), "ab"},
      {std::string(199, 'x') + std::string("\0yz", 3), std::string(199, 'x')},
      {std::string(300, 'y'), std::string(200, 'y')},
      {std::string(250, 'e') + "é", std::string(200, 'e')},
  };
  for (const auto& [text, expected] : lines) EXPECT_EQ(one_line(text), expected) << text;

  EXPECT_EQ(clip("  short  ", 2000), "short");
  // Where one_line keeps the start, clip keeps the end: of 3000 bytes the first 1000 go.
  const std::string long_text = std::string(1000, 'a') + std::string(2000, 'b');
  EXPECT_EQ(clip(long_text, 2000), std::string(2000, 'b'));
  // A cut inside "é" (two bytes) moves forward to the next character.
  const std::string accented = "é" + std::string(1999, 'c');
  // The text is 1 + 2 + 1999 = 2002 bytes, so the last 2000 would start at the second byte of "é".
  // Moving on to the next character leaves 1999 bytes, under the limit and still valid UTF-8.
  EXPECT_EQ(clip("x" + accented, 2000), std::string(1999, 'c'));
}

TEST(GateRuns, OneRunPerThreadAndWorktree) {
  GitRepo repo;
  fs::create_directory_symlink(repo.root(), repo.dir() / "link");
  ASSERT_TRUE(begin_run("t1", repo.root(), repo.root()));
  const std::string busy = "A quality gate run is already in progress for this worktree";
  // The folder does not exist, and that is reported although "t1" already has a run.
  EXPECT_EQ(begin_run("t1", repo.root(), repo.dir() / "other").error().message(), "worktree is unavailable");
  // Another existing folder, but the same thread: the thread alone makes it busy.
  EXPECT_EQ(begin_run("t1", repo.root(), repo.dir().path()).error().message(), busy);
  // Another thread, but the link leads to the same worktree, so worktrees are compared by where
  // they resolve to.
  EXPECT_EQ(begin_run("t2", repo.root(), repo.dir() / "link").error().message(), busy);
  // This worktree is busy as well, so the empty thread id must be checked first.
  EXPECT_EQ(begin_run("", repo.root(), repo.root()).error().message(), "A gate run needs a thread id");

  std::optional<ActiveRun> run = lookup_run("t1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->workdir, repo.root());
  EXPECT_EQ(run->baseline_head, repo.head());
  EXPECT_EQ(run->baseline_status, "");
  EXPECT_TRUE(run->baseline_fingerprint);
  remove_run("t1");
  EXPECT_FALSE(lookup_run("t1"));
  // A project folder that cannot be canonicalised is the worktree itself.
  ASSERT_TRUE(begin_run("t3", repo.dir() / "missing", repo.dir() / "link"));
  // The worktree was given as a link, yet the project root that falls back to it is the resolved
  // path.
  EXPECT_EQ(lookup_run("t3")->project_root, repo.root());
  remove_run("t3");
}

// A run guards the gate file in both its project folder and its worktree, under other spellings of
// the path too. Other files there, and the gate file of an unrelated repository, stay writable.
TEST(GateRuns, TheGateFileIsGuardedWhileARunIsInProgress) {
  GitRepo project("project");
  GitRepo worktree("worktree");
  GitRepo elsewhere("elsewhere");
  ASSERT_TRUE(begin_run("guarded", project.root(), worktree.root()));
  const std::string refusal = "The quality gate file cannot be edited while a run is in progress";
  EXPECT_EQ(refuse_mediated_write(worktree.root(), ".corvandel/gate.json").error().message(), refusal);
  EXPECT_EQ(refuse_mediated_write(project.root(), "./.corvandel/gate.json").error().message(), refusal);
  EXPECT_TRUE(refuse_mediated_write(worktree.root(), ".corvandel/notes.txt"));
  EXPECT_TRUE(refuse_mediated_write(elsewhere.root(), ".corvandel/gate.json"));
  // write_command makes the same check itself, so setting a gate cannot go round the guard.
  EXPECT_EQ(write_command(worktree.root(), "make").error().message(), refusal);
  // Runs are not tied to a local object, so each test removes the ones it began; the guard ends
  // with the run.
  remove_run("guarded");
  EXPECT_TRUE(refuse_mediated_write(worktree.root(), ".corvandel/gate.json"));
}

}  // namespace
}  // namespace corvandel::gate
