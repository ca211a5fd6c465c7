/*
 * Exercises the per-project limit history, a JSON array of records kept in a file under the
 * project's .corvandel folder. Tests either add events through record or write the file's text
 * themselves, then look at the result through read_all, active_limits and the raw bytes on disk.
 * The checks cover the file's form and mode, the cap on its length, the refusal to touch a history
 * that cannot be read, links in place of the folder, and writers running at once in threads and
 * processes. The fixture gives each test its own folder, so no state passes between them.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/spend/limit_history/limit_history.h"
#include "tests/support/folder_swapper.h"
#include "tests/support/test_support.h"

namespace corvandel::limit_history {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using limits::LimitEvent;
using limits::LimitKind;
using model::AgentName;

// Fixes the source, confidence and matched text, which leaves tests to vary agent, time, reset and
// kind. The event is filled by position and its detection time comes last, although it is the
// second parameter here.
LimitEvent seen(AgentName agent, std::uint64_t at, std::optional<std::uint64_t> resets = std::nullopt,
                LimitKind kind = LimitKind::UsageLimit) {
  return LimitEvent{agent, kind, limits::LimitSource::PtyPattern, limits::Confidence::High, resets, "limit", at};
}

// Gives the same compact text that record writes, so a test can seed a file of any length or order
// without going through record.
std::string history_text(const std::vector<LimitRecord>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& record : records) array.push_back(record);
  return util::to_compact(array);
}

// Session ids serve as labels in these tests; comparing the list checks both which records are
// present and their order.
std::vector<std::string> sessions_of(const std::vector<LimitRecord>& records) {
  std::vector<std::string> sessions;
  for (const auto& record : records) sessions.push_back(record.session_id);
  return sessions;
}

class LimitHistory : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path path = history_path(dir.path());
};

TEST_F(LimitHistory, RecordCreatesAPrivateCompactFileAndAppends) {
  // No file exists yet: a missing history reads as empty, not as an error.
  EXPECT_TRUE(read_all(dir.path())->empty());
  ASSERT_TRUE(record(dir.path(), "tab-1", seen(AgentName::Claude, 100, 200)).has_value());
  ASSERT_TRUE(record(dir.path(), "tab-2", seen(AgentName::Codex, 50)).has_value());

  EXPECT_EQ(path, dir.path() / ".corvandel" / "limit-history.json");
  // The second event is older (50 against 100) yet stands second: below the cap, records stay in
  // the order they were added. An unknown reset is written as null rather than left out.
  EXPECT_EQ(read_file(path),
            R"([{"session_id":"tab-1","event":{"agent":"claude","kind":"usage_limit","source":"pty_pattern",)"
            R"("confidence":"high","resetsAtUnix":200,"matched":"limit","detectedAtUnix":100}},)"
            R"({"session_id":"tab-2","event":{"agent":"codex","kind":"usage_limit","source":"pty_pattern",)"
            R"("confidence":"high","resetsAtUnix":null,"matched":"limit","detectedAtUnix":50}}])");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 0777 drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(sessions_of(*read_all(dir.path())), (std::vector<std::string>{"tab-1", "tab-2"}));
  // Only the history, its writers' lock and the folder's own ignore file
  // are left behind: no temporary files.
  std::vector<std::string> left;
  // A directory iterator promises no order, hence the sort before comparing.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".gitignore", "limit-history.json", "limit-history.json.lock"}));
}

TEST_F(LimitHistory, KeepsTheNewest500) {
  std::vector<LimitRecord> records;
  for (int i = 0; i < 500; ++i) {
    // Times 1000 down to 501, with two records at the oldest time, 501.
    const std::uint64_t at = i == 498 ? 501 : 1000 - static_cast<std::uint64_t>(i);
    records.push_back({"r" + std::to_string(i), seen(AgentName::Claude, at)});
  }
  write_file(path, history_text(records));
  // The file is already full, so this is record 501 and one has to go.
  ASSERT_TRUE(record(dir.path(), "new", seen(AgentName::Claude, 700)).has_value());

  auto kept = read_all(dir.path());
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 500u);
  // The first of the two oldest went; the rest stand sorted by time, ties
  // in file order.
  EXPECT_EQ(kept->front().session_id, "r499");
  for (std::size_t i = 1; i < kept->size(); ++i) {
    EXPECT_LE((*kept)[i - 1].event.detected_at_unix, (*kept)[i].event.detected_at_unix);
  }
  const auto sessions = sessions_of(*kept);
  const auto new_at = std::find(sessions.begin(), sessions.end(), "new");
  ASSERT_NE(new_at, sessions.end());
  // r300 has time 1000 - 300 = 700, the same as the new record. The new one was added last, so a
  // stable sort puts it directly behind.
  EXPECT_EQ(*(new_at - 1), "r300");  // the older record at 700 comes first
}

TEST_F(LimitHistory, BlankFilesAreEmptyAndRecordReplacesThem) {
  // Whitespace alone is not a JSON document, yet it must count as an empty history and not as a
  // corrupt one.
  write_file(path, "  \n\t\n ");
  EXPECT_TRUE(read_all(dir.path())->empty());
  ASSERT_TRUE(record(dir.path(), "tab", seen(AgentName::Kimi, 7)).has_value());
  EXPECT_EQ(sessions_of(*read_all(dir.path())), std::vector<std::string>{"tab"});
}

TEST_F(LimitHistory, AnUnreadableOrCorruptHistoryIsNeverOverwritten) {
  const std::string valid = history_text({{"s", seen(AgentName::Claude, 1)}});
  struct Case {
    std::string text;
    std::string error_start;
  };
  // In turn: text after the array, an object instead of an array, a missing event, an event
  // without its required fields, and a repeated key. The last case holds a byte that is not UTF-8,
  // which is reported as a failure to read rather than as corruption.
  const Case cases[] = {
      {valid + " []", "corrupt limit history at " + path.string()},
      {"{\"session_id\":\"s\"}", "corrupt limit history at " + path.string()},
      {R"([{"session_id":"s"}])", "corrupt limit history at " + path.string()},
      {R"([{"session_id":"s","event":{"agent":"claude"}}])", "corrupt limit history at " + path.string()},
      {R"([{"session_id":"s","session_id":"t","event":null}])", "corrupt limit history at " + path.string()},
      {"[\"\xff\"]", "could not read " + path.string()},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto read = read_all(dir.path());
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.error_start);
    // The message is just the outermost entry of the chain; a second entry holds what went wrong
    // underneath.
    EXPECT_GT(read.error().chain().size(), 1u) << "the cause is kept";

    auto written = record(dir.path(), "x", seen(AgentName::Claude, 2));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), c.error_start);
    // Writing needs the old records first, so a failed read must end record before the file
    // changes by a single byte.
    EXPECT_EQ(read_file(path), c.text);
    auto active = active_limits(dir.path(), 0);
    ASSERT_FALSE(active.has_value());
    EXPECT_EQ(active.error().message(), c.error_start);
  }

  // Unknown keys are ignored.
  write_file(path, R"([{"note":1,"event":)" + util::to_compact(nlohmann::ordered_json(seen(AgentName::Pi, 3))) +
                       R"(,"session_id":"s"}])");
  auto read = read_all(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error().full_message();
  EXPECT_EQ(*read, (std::vector<LimitRecord>{{"s", seen(AgentName::Pi, 3)}}));
}

TEST_F(LimitHistory, AHistoryThatIsNoFileCannotBeRead) {
  // Puts a directory where the file belongs.
  fs::create_directories(path);
  auto read = read_all(dir.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().full_message(), "could not read " + path.string() + ": is not a regular file");
  EXPECT_FALSE(record(dir.path(), "x", seen(AgentName::Claude, 2)).has_value());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(LimitHistory, ALinkedCorvandelFolderIsRefused) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir / "project");
  fs::create_directory_symlink(elsewhere, dir / "project" / ".corvandel");
  auto written = record(dir / "project", "x", seen(AgentName::Claude, 2));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "project .corvandel directory must not be a symlink");
  // An empty target shows that the link was refused before anything, even a lock file, was created
  // through it.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LimitHistory, NothingOutsideIsReadOrWrittenWhileTheFolderIsSwappedForALink) {
  const fs::path project = dir / "project";
  const fs::path elsewhere = dir / "elsewhere";
  // This base is the same as dir / "seed". Recording there yields a well-formed history that would
  // be read without complaint if the link were followed.
  ASSERT_TRUE(record(elsewhere.parent_path() / "seed", "outside", seen(AgentName::Claude, 1)));
  fs::create_directories(elsewhere);
  fs::rename(dir / "seed/.corvandel/limit-history.json", elsewhere / "limit-history.json");
  const std::string outside = corvandel::testing::read_file(elsewhere / "limit-history.json");
  // Creates the real .corvandel folder that the swapper then exchanges.
  ASSERT_TRUE(record(project, "inside", seen(AgentName::Claude, 1)));
  int outside_reads = 0;
  {
    // The inner block ends the swapper before the checks below look at the folders.
    corvandel::testing::FolderSwapper swapper(project / ".corvandel", elsewhere);
    swapper.wait_for_first_swap();
    for (int i = 0; i < 500; ++i) {
      (void)record(project, "inside", seen(AgentName::Claude, 2));
      // Both calls may fail while the folder is being swapped, and that is accepted. What counts
      // is that a read which succeeds holds no record from outside.
      auto all = read_all(project);
      if (all && std::any_of(all->begin(), all->end(), [](const auto& r) { return r.session_id == "outside"; })) {
        ++outside_reads;
      }
    }
  }
  EXPECT_EQ(outside_reads, 0);
  // One entry means that no lock or temporary file was left in the outside folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_TRUE(corvandel::testing::read_file(elsewhere / "limit-history.json") == outside) << "the outside history changed";
}

// Each writer records 25 limits under its own session id; all of them must
// be in the history afterwards, each writer's in its own order.
void expect_every_record(const fs::path& base, int writers) {
  auto all = read_all(base);
  ASSERT_TRUE(all.has_value()) << all.error().full_message();
  // Four writers make 100 records, well under the cap of 500, so a missing one was lost and not
  // trimmed.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(writers) * 25);
  std::map<std::string, std::vector<std::uint64_t>> times;
  for (const auto& record : *all) times[record.session_id].push_back(record.event.detected_at_unix);
  std::vector<std::uint64_t> in_order(25);
  std::iota(in_order.begin(), in_order.end(), 0);
  for (int w = 0; w < writers; ++w) EXPECT_EQ(times[std::to_string(w)], in_order) << "writer " << w;
}

// Reports success as a bool instead of asserting, because a forked child can hand its parent no
// more than an exit status.
bool record_25(const fs::path& base, int writer) {
  for (std::uint64_t i = 0; i < 25; ++i) {
    if (!record(base, std::to_string(writer), seen(AgentName::Claude, i))) return false;
  }
  return true;
}

TEST_F(LimitHistory, WritersOfOneProcessLoseNoRecords) {
  std::vector<std::thread> writers;
  // The writer's number is captured by value, since w goes on changing while the threads run.
  for (int w = 0; w < 4; ++w) writers.emplace_back([&, w] { EXPECT_TRUE(record_25(dir.path(), w)); });
  for (auto& writer : writers) writer.join();
  expect_every_record(dir.path(), 4);
}

// The terminal daemon and the desktop are different processes writing the
// same history.
TEST_F(LimitHistory, WritersOfSeveralProcessesLoseNoRecords) {
  std::vector<pid_t> children;
  for (int w = 0; w < 4; ++w) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    // _exit runs no destructors or exit handlers, so the child leaves the fixture's folder and the
    // parent's test output alone.
    if (pid == 0) ::_exit(record_25(dir.path(), w) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  expect_every_record(dir.path(), 4);
}

TEST_F(LimitHistory, ActiveLimitsTakeEachAgentsNewestRecordWhileInForce) {
  const std::uint64_t t = 10'000;
  write_file(path, history_text({
                       // claude: the newest of two at the same time wins
                       {"c1", seen(AgentName::Claude, t, t + 100, LimitKind::RateLimit)},
                       {"c2", seen(AgentName::Claude, t, std::nullopt, LimitKind::ContextFull)},
                       // codex: a newer, expired record hides an older one in force
                       {"x2", seen(AgentName::Codex, t + 10, t + 20)},
                       {"x1", seen(AgentName::Codex, t, t + 99'999)},
                       // grok: the reported reset decides
                       {"g1", seen(AgentName::Grok, t, t + 50)},
                   }));
  struct Case {
    std::uint64_t now;
    std::vector<std::string> sessions;
  };
  // x2 resets at t + 20: it is listed at t + 19 and gone at t + 20, so a limit ends at its reset
  // second. x1 would last until t + 99'999 but stays hidden behind the newer x2. c2 reports no
  // reset and lasts 3600 seconds from its detection.
  const Case cases[] = {
      {t + 19, {"c2", "x2", "g1"}},
      {t + 20, {"c2", "g1"}},
      {t + 49, {"c2", "g1"}},
      {t + 50, {"c2"}},
      {t + 3599, {"c2"}},
      {t + 3600, {}},
  };
  for (const Case& c : cases) {
    auto active = active_limits(dir.path(), c.now);
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(sessions_of(*active), c.sessions) << "at " << c.now;
  }
  EXPECT_EQ(expected_reset(seen(AgentName::Claude, t)), t + 3600);
  EXPECT_EQ(expected_reset(seen(AgentName::Claude, t, t + 5)), t + 5);
}

}  // namespace
}  // namespace corvandel::limit_history
