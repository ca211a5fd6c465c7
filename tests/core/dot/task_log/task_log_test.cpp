/*
 * Tests the task log at three levels. The fixture class runs it on a plain, unsynchronised
 * connection to look at rows: replacing, listing, folding old lines into summaries, and storing
 * batches of turns. Free-standing tests check the schema, how a line is rendered and its JSON. The
 * last group opens real files through the storage layer, to see backups made after each committed
 * change, errors that name the path, and reading that still works on a partly damaged file or a
 * full disk.
 */
#include "core/dot/task_log/task_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/util/text.h"
#include "core/dot/storage/storage.h"
#include "tests/support/full_disk.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::task_log {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;
// The fold limit for kNow, thirty days or 2,592,000 seconds earlier, which is 1,797,408,000. A
// line exactly at this time is kept and one a second older is folded.
constexpr std::int64_t kCutoff = kNow - 30 * kDay;
constexpr std::int64_t kJan2 = 1'767'312'000;  // 2026-01-02T00:00:00Z

// Agent and task are fixed, so the rendered text and the full-text row can be spelled out in the
// expectations.
TaskLine line(std::string id, std::int64_t ts, std::string project, std::string result = "done",
              bool pinned = false) {
  return TaskLine{std::move(id), ts, std::move(project), "claude", "fix the parser", std::move(result), "", "", pinned};
}

std::int64_t count(util::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql).value();
  EXPECT_EQ(stmt.step().value(), util::StepResult::Row) << sql;
  return stmt.column_int64(0);
}

// Keeps the order of the lines, so comparing ids also checks sorting.
std::vector<std::string> ids(const std::vector<TaskLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.id);
  return out;
}

// Durability is not what these tests look at.
util::Database quick_database(const fs::path& path) {
  // Skips the storage layer, and with it locks, repair and backups, so the fixture tests see the
  // log's own behaviour.
  auto db = util::Database::open(path).value();
  EXPECT_TRUE(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;").has_value());
  return db;
}

// A log on a plain connection to a file of its own.
class TaskLogTest : public ::testing::Test {
 protected:
  // Declared before the log on purpose: members are destroyed in reverse order, so the database is
  // closed before its folder goes away.
  TempDir dir;
  TaskLog log = TaskLog::initialize(quick_database(dir / "dot.sqlite3")).value();

  util::Database& db() { return log.database(); }
  // A failed ASSERT here returns from this helper only; the calling test goes on with the failure
  // recorded.
  void record(const TaskLine& l) { ASSERT_TRUE(log.record(l).has_value()) << l.id; }
};

TEST_F(TaskLogTest, RecordingAnIdAgainReplacesTheLineAndItsFullTextRow) {
  // The full-text table is optional to the log, so its presence is established before its rows are
  // counted.
  ASSERT_TRUE(log.full_text());
  record(line("t1", 100, "/src/app", "queued"));
  TaskLine second = line("t1", 200, "/src/app", "done: 3 files");
  second.links = "commit abc";
  second.worktree = "/wt/t1";
  second.pinned = true;
  record(second);

  // Compares the whole line, so links, worktree and the pin must have been replaced along with the
  // result.
  EXPECT_EQ(log.get("t1").value(), second);
  EXPECT_EQ(log.get("t2").value(), std::nullopt);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM task_log"), 1);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM task_log_fts WHERE id='t1'"), 1);
  auto text = db().prepare("SELECT text FROM task_log_fts").value();
  ASSERT_EQ(text.step().value(), util::StepResult::Row);
  // The indexed text is project, agent, task and result joined by spaces. The links and worktree
  // set above are not part of it, and neither is the earlier "queued".
  EXPECT_EQ(text.column_text(0), "/src/app claude fix the parser done: 3 files");
}

TEST_F(TaskLogTest, RecentListsNewestFirstAndTheLastInsertedFirstWithinOneSecond) {
  // Seven lines share one second, odd ones in /a and even ones in /b, so only the order of
  // insertion can separate them.
  for (int i = 1; i <= 7; ++i) record(line("t" + std::to_string(i), 500, i % 2 == 0 ? "/b" : "/a"));
  record(line("old", 400, "/b"));

  EXPECT_EQ(ids(log.recent(std::nullopt, 5).value()), (std::vector<std::string>{"t7", "t6", "t5", "t4", "t3"}));
  // A limit of -1 means no limit, while 0 gives an empty list and not everything.
  EXPECT_EQ(ids(log.recent("/b", -1).value()), (std::vector<std::string>{"t6", "t4", "t2", "old"}));
  EXPECT_TRUE(log.recent(std::nullopt, 0).value().empty());
  EXPECT_TRUE(log.recent("/none", 5).value().empty());

  // Rewriting a line moves its time, and with it its project's activity.
  record(line("old", 900, "/b"));
  record(line("t9", 800, "/c"));
  // Projects are ordered by their newest line: /b at 900 through the rewritten line, /c at 800,
  // and /a still at 500.
  EXPECT_EQ(log.projects().value(), (std::vector<std::string>{"/b", "/c", "/a"}));
}

// What a project's page costs SQLite, in steps of its machine: it reads
// the project's newest lines from their index, as far as the page goes,
// whatever the log holds besides.
TEST_F(TaskLogTest, AProjectsPageReadsOnlyThatPagesLines) {
  for (int i = 0; i < 5; ++i) record(line("p" + std::to_string(i), 1000 + i, "/p"));
  auto steps = [&] {
    std::uint64_t counted = 0;
    // SQLite calls the handler after each virtual machine instruction. The comma expression counts
    // the call and returns 0, as any other value would interrupt the query.
    sqlite3_progress_handler(
        db().handle(), 1, [](void* count) { return ++*static_cast<std::uint64_t*>(count), 0; }, &counted);
    EXPECT_EQ(ids(log.recent("/p", 3).value()), (std::vector<std::string>{"p4", "p3", "p2"}));
    // The handler holds the address of a local variable, so it has to be removed before the lambda
    // returns.
    sqlite3_progress_handler(db().handle(), 0, nullptr, nullptr);
    return counted;
  };
  // The baseline, measured while the log holds nothing but the project's own five lines.
  const std::uint64_t few = steps();
  // Of the 3000 added lines, 1000 go to "/p/", which differs from "/p" by the slash alone and must
  // not be matched, and 2000 to "/other". Their times run from 0 to 1999, so many are newer than
  // the project's lines and a walk through the whole log by time would have to pass them.
  ASSERT_TRUE(db().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                        "INSERT INTO task_log(id, ts, project, agent, task, result) "
                        "SELECT 'o' || i, i % 2000, CASE WHEN i % 3 = 0 THEN '/p/' ELSE '/other' END, 'claude', "
                        "'fix the parser', 'done' FROM n"));
  // The factor of two allows for a slightly deeper index, but not for a scan of thousands of
  // lines.
  EXPECT_LT(steps(), few * 2);
}

TEST_F(TaskLogTest, FoldCollapsesOldUnpinnedLinesIntoOneSummaryPerProjectAndAddsUpLaterFolds) {
  // Three of the twelve begin with "fail" in some mix of case, and those are the ones the summary
  // counts as failed.
  const std::vector<std::string> results = {"failed: tests", "FAILED", "Failed to commit", "done",
                                            "done",          "done",   "done",             "done",
                                            "done",          "done",   "done",             "done"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The newest of these, old0, lies 100 seconds before the cutoff and gives the summary its
    // time. The last one, old11, is pinned, so 11 of the 12 can be folded.
    record(line("old" + std::to_string(i), kCutoff - 100 - static_cast<std::int64_t>(i), "/p", results[i], i == 11));
  }
  record(line("boundary", kCutoff, "/p"));  // exactly 30 days old: kept
  record(line("fresh", kNow, "/p", "failed"));
  record(line("other", kCutoff - 5, "/q", "failed"));

  EXPECT_EQ(log.fold(kNow).value(), 12);  // 11 of /p and 1 of /q

  // The id is built from the project, so a later fold finds the same line again, and the pin keeps
  // the summary itself from being folded as an old line.
  TaskLine summary{"folded:/p", kCutoff - 100, "/p", "various", "11 earlier tasks (3 failed) older than 30 days",
                   "folded", "", "", true};
  EXPECT_EQ(log.get("folded:/p").value(), summary);
  EXPECT_EQ(log.get("folded:/q").value()->task, "1 earlier tasks (1 failed) older than 30 days");
  // The order follows time: the summary at 100 seconds before the cutoff comes ahead of old11 at
  // 111 seconds before it.
  EXPECT_EQ(ids(log.recent("/p", -1).value()), (std::vector<std::string>{"fresh", "boundary", "folded:/p", "old11"}));
  // Folding deletes and adds lines, so the full-text table must end with as many rows as the log;
  // the next check rules out rows left behind by deleted lines.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM task_log_fts"), count(db(), "SELECT COUNT(*) FROM task_log"));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM task_log_fts WHERE id NOT IN (SELECT id FROM task_log)"), 0);

  // Four more lines grow old, one failed; the boundary line is now past the
  // limit too. The summary keeps its id and adds up.
  const std::int64_t later = kNow + 10 * kDay;
  for (int i = 0; i < 3; ++i) record(line("late" + std::to_string(i), later - 31 * kDay - i, "/p", i == 0 ? "failed" : "done"));
  EXPECT_EQ(log.fold(later).value(), 4);
  // The summary's time moves up to the newest line it has taken in. Its totals go from 11 to 11 +
  // 4 = 15, and from 3 failed to 3 + 1 = 4.
  summary.ts = later - 31 * kDay;
  summary.task = "15 earlier tasks (4 failed) older than 30 days";
  EXPECT_EQ(log.get("folded:/p").value(), summary);
  EXPECT_EQ(ids(log.recent("/p", -1).value()), (std::vector<std::string>{"fresh", "folded:/p", "old11"}));

  // Running again with the same clock finds nothing old and does not count the summary as a task,
  // so the totals stay put.
  EXPECT_EQ(log.fold(later).value(), 0);
  EXPECT_EQ(log.get("folded:/p").value(), summary);
}

TEST_F(TaskLogTest, FoldReadsThePreviousTotalsFromTheSummaryDigits) {
  struct Case {
    std::string previous;
    std::string expected;
  };
  // The first number in the old text is the total and the second the failures, and a missing one
  // counts as 0. In the last case the twenty-digit number does not fit in 64 bits and also counts
  // as 0, so the total becomes 0 + 1 while the 3 is still read.
  const Case cases[] = {
      {"7 earlier tasks (2 failed) older than 30 days", "8 earlier tasks (2 failed) older than 30 days"},
      {"no numbers here", "1 earlier tasks (0 failed) older than 30 days"},
      {"only 5", "6 earlier tasks (0 failed) older than 30 days"},
      {"99999999999999999999 and 3", "1 earlier tasks (3 failed) older than 30 days"},
  };
  for (const auto& c : cases) {
    // Written by hand in the summary's place under the id that fold looks up; each round replaces
    // the summary the previous one left.
    TaskLine previous{"folded:/p", 1, "/p", "various", c.previous, "folded", "", "", true};
    record(previous);
    // Adds one finished task to the total and none to the failures. The fold removes the line, so
    // its id can be used again in the next round.
    record(line("old", kCutoff - 1, "/p"));
    EXPECT_EQ(log.fold(kNow).value(), 1);
    EXPECT_EQ(log.get("folded:/p").value()->task, c.expected) << c.previous;
  }
}

// Fills in the fields a stored turn needs and leaves the optional ones, such as task, tokens, cost
// and gate, at their defaults, so a test sets just what it is about.
turns::TurnRecord turn(std::string id, std::string job, std::uint32_t seq) {
  turns::TurnRecord t;
  t.id = std::move(id);
  t.job_id = std::move(job);
  t.seq = seq;
  t.role = "work";
  t.started_at = 1'700'000'000;
  t.duration_ms = 1234;
  t.engine = model::AgentName::Codex;
  t.kind = "implementation";
  t.tier = routing::Tier::Strong;
  t.tier_reason = "large change";
  t.model = "gpt-5";
  t.usage_source = "stdout";
  return t;
}

TEST_F(TaskLogTest, TurnsAreStoredWithTheirWordsAndNulls) {
  auto priced = turn("trn_1", "job", 1);
  priced.task_id = "task-1";
  priced.input_tokens = 1000;
  priced.cache_read_tokens = 0;
  priced.cost_usd_micros = 33450;
  // A cost has to come with its source: the batch test below shows that the table rejects one
  // without it.
  priced.cost_source = turns::CostSource::Estimate;
  priced.price_ref = "builtin:gpt-5";
  priced.gate = turns::Gate::Failed;
  priced.gate_command = "make test";
  priced.outcome = "done";
  ASSERT_TRUE(log.record_turns({priced, turn("trn_2", "job", 2)}).has_value());

  auto row = db().prepare("SELECT engine, tier, cost_source, gate, task_id, output_tokens, cost_usd_micros, "
                          "price_ref, seq FROM turn ORDER BY seq").value();
  ASSERT_EQ(row.step().value(), util::StepResult::Row);
  EXPECT_EQ(row.column_text(0), "codex");
  EXPECT_EQ(row.column_text(1), "strong");
  EXPECT_EQ(row.column_text(2), "estimate");
  EXPECT_EQ(row.column_text(3), "failed");
  EXPECT_EQ(row.column_text(4), "task-1");
  // Output tokens were not set, and they must be stored as NULL so that an unknown count is not
  // read as zero.
  EXPECT_TRUE(row.column_is_null(5));
  EXPECT_EQ(row.column_int64(6), 33450);
  EXPECT_EQ(row.column_text(7), "builtin:gpt-5");
  ASSERT_EQ(row.step().value(), util::StepResult::Row);
  // The second turn left these unset. Cost source and gate have words for that, while the task id
  // and the cost itself become NULL.
  EXPECT_EQ(row.column_text(2), "unknown");
  EXPECT_EQ(row.column_text(3), "not_run");
  EXPECT_TRUE(row.column_is_null(4));
  EXPECT_TRUE(row.column_is_null(6));
  EXPECT_EQ(row.column_int64(8), 2);
}

TEST_F(TaskLogTest, TurnBatchSkipsStoredTurnsAndRollsBackWhollyOnAConstraint) {
  ASSERT_TRUE(log.record_turns({turn("trn_a", "job", 1), turn("trn_b", "job", 2)}).has_value());
  // A repeated (job_id, seq) and a repeated id are skipped; the rest stay.
  ASSERT_TRUE(log.record_turns({turn("trn_c", "job", 3), turn("trn_d", "job", 1), turn("trn_b", "other", 9),
                                turn("trn_e", "other", 1)})
                  .has_value());
  // Two stored earlier plus trn_c and trn_e make four. The turn trn_d repeats job's sequence 1,
  // and trn_b repeats an id although its job and sequence are new.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM turn"), 4);
  // AND binds tighter than OR, so this looks for trn_d or for the pair of other and 9, the two
  // turns that had to be skipped.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM turn WHERE id IN ('trn_d') OR job_id='other' AND seq=9"), 0);

  auto empty_model = turn("trn_g", "job", 6);
  empty_model.model = "";
  auto cost_without_source = turn("trn_i", "job", 8);
  cost_without_source.cost_usd_micros = 5;
  for (const auto& bad : {empty_model, cost_without_source}) {
    // The bad turn stands in the middle, so trn_f has already been accepted when the constraint
    // fails and has to be undone. The count staying at four shows that, and that trn_h was not
    // stored either.
    auto stored = log.record_turns({turn("trn_f", "job", 5), bad, turn("trn_h", "job", 7)});
    ASSERT_FALSE(stored.has_value()) << bad.id;
    ASSERT_NE(stored.error().find<util::SqliteError>(), nullptr);
    EXPECT_EQ(stored.error().find<util::SqliteError>()->primary(), 19) << stored.error().full_message();  // SQLITE_CONSTRAINT
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM turn"), 4) << bad.id;
  }
  // The connection is usable again after the rollback.
  ASSERT_TRUE(log.record_turns({turn("trn_f", "job", 5)}).has_value());
  record(line("t1", 1, "/p"));
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM turn"), 5);
}

TEST(TaskLogSchema, ASecondInitializeKeepsRowsAndAFailedSchemaIsReturned) {
  TempDir dir;
  {
    // The scope closes the first log, so the second one reads its row back from the file and not
    // from a shared connection.
    auto log = TaskLog::initialize(util::Database::open(dir / "dot.sqlite3").value()).value();
    ASSERT_TRUE(log.record(line("t1", 1, "/p")).has_value());
  }
  auto again = TaskLog::initialize(util::Database::open(dir / "dot.sqlite3").value()).value();
  EXPECT_EQ(again.get("t1").value()->project, "/p");

  auto clash = util::Database::open(dir / "clash.sqlite3").value();
  // A view already holds the name of one of the log's tables, so the schema cannot be set up, and
  // initialize has to return an error and not a log that lacks its table.
  ASSERT_TRUE(clash.exec("CREATE VIEW turn AS SELECT 1").has_value());
  EXPECT_FALSE(TaskLog::initialize(std::move(clash)).has_value());
}

TEST(TaskLineRender, JoinsTheFieldsAndCutsOnACharacterBoundary) {
  auto with = [&](std::string project, std::string task, std::string links, std::int64_t ts = kJan2) {
    return TaskLine{"id", ts, std::move(project), "codex", std::move(task), "done", std::move(links), "/wt", false};
  };
  std::string accents;
  // Each of these letters takes two bytes in UTF-8, so 140 of them are 280 bytes, well past the
  // length where rendering cuts.
  for (int i = 0; i < 140; ++i) accents += "é";
  std::string cut;
  // After the 25-byte prefix, 107 letters end at byte 25 + 214 = 239. The next one would cover
  // bytes 240 and 241, so the cut drops it whole.
  for (int i = 0; i < 107; ++i) cut += "é";
  struct Case {
    TaskLine line;
    std::string expected;
  };
  // The label is the last component of the project path, ignoring a trailing slash; "/" and a path
  // ending in ".." are shown as they are, and an empty project leaves just its two spaces. Times
  // before 1970 still give a date, while one too far away to convert gives an empty date.
  const Case cases[] = {
      {with("/home/u/app", "fix it", ""), "2026-01-02 app · codex · fix it → done"},
      {with("/home/u/app/", "fix it", "PR #4"), "2026-01-02 app · codex · fix it → done · PR #4"},
      {with("/", "x", ""), "2026-01-02 / · codex · x → done"},
      {with("", "x", ""), "2026-01-02  · codex · x → done"},
      {with("/home/..", "x", ""), "2026-01-02 /home/.. · codex · x → done"},
      {with("p", "x", "", -1), "1969-12-31 p · codex · x → done"},
      {with("p", "x", "", std::numeric_limits<std::int64_t>::max()), " p · codex · x → done"},
      // 25 bytes before the task; byte 240 falls inside a two-byte character.
      {with("p", accents, ""), "2026-01-02 p · codex · " + cut + " …[truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line.render(), c.expected) << c.line.project;

  std::string long_line = with("p", accents, "").render();
  // At most 240 bytes of text and the 15-byte suffix, made of a space, a three-byte ellipsis and
  // eleven more characters; this line comes to 239 + 15 = 254.
  EXPECT_LE(long_line.size(), 255u);
  EXPECT_TRUE(util::is_valid_utf8(long_line));
}

TEST(TaskLineJson, WritesTheNineKeysInOrder) {
  nlohmann::ordered_json out;
  // The empty links field must appear as an empty string and not be left out. The ordered variant
  // of the JSON type keeps insertion order, which the comparison of text relies on.
  to_json(out, TaskLine{"t1", 42, "/p", "claude", "do", "done", "", "/wt", true});
  EXPECT_EQ(out.dump(), R"({"id":"t1","ts":42,"project":"/p","agent":"claude","task":"do","result":"done",)"
                        R"("links":"","worktree":"/wt","pinned":true})");
}

TEST_F(TaskLogTest, RecentLinesGivesTheNewestFiveRendered) {
  // The lines are seconds apart on the same day, so all render alike; the size check shows the
  // limit of five, and the second query that the project filter works.
  for (int i = 1; i <= 7; ++i) record(line("t" + std::to_string(i), kJan2 + i, "/src/app"));
  record(line("b", kJan2, "/src/other"));
  auto all = recent_lines(log, std::nullopt).value();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front(), "2026-01-02 app · claude · fix the parser → done");
  EXPECT_EQ(recent_lines(log, fs::path("/src/other")).value(),
            (std::vector<std::string>{"2026-01-02 other · claude · fix the parser → done"}));
}

}  // namespace
}  // namespace corvandel::dot::task_log

namespace corvandel::dot::task_log {
namespace {

using corvandel::testing::ScopedEnv;

TEST(TaskLogOnDisk, OpenDefaultMakesTheHomeAndEveryCommittedChangeIsBackedUp) {
  TempDir dir;
  // Neither folder of this path exists yet, so opening has to create both.
  ScopedEnv home("CORVANDEL_HOME", (dir / "home/dot").string());
  const fs::path database = dir / "home/dot/dot.sqlite3";
  auto log = TaskLog::open_default().value();
  EXPECT_TRUE(fs::exists(database));
  auto generation = [&](unsigned n) { return fs::exists(storage::backup_path(database, n)); };
  // Opening alone, schema included, makes no backup; it takes a recorded change.
  EXPECT_FALSE(generation(1));

  ASSERT_TRUE(log.record(line("t1", kNow, "/p")).has_value());
  EXPECT_TRUE(generation(1));
  ASSERT_TRUE(log.record_turns({turn("trn_1", "job", 1)}).has_value());
  EXPECT_TRUE(generation(2));

  const std::string newest = corvandel::testing::read_file(storage::backup_path(database, 1));
  // Nothing is old enough to fold, so nothing is committed and no backup may be made. A needless
  // one would push a useful older generation out, hence the check that the newest is the same byte
  // for byte.
  EXPECT_EQ(log.fold(kNow).value(), 0);
  EXPECT_FALSE(generation(3));
  EXPECT_EQ(corvandel::testing::read_file(storage::backup_path(database, 1)), newest);

  ASSERT_TRUE(log.record(line("t0", kCutoff - 1, "/p")).has_value());
  EXPECT_EQ(log.fold(kNow).value(), 1);
  // Recording the old line made the third generation and folding it the fourth.
  EXPECT_TRUE(generation(4));
  auto backup = util::Database::open(storage::backup_path(database, 1), {.read_only = true}).value();
  EXPECT_EQ(count(backup, "SELECT COUNT(*) FROM task_log WHERE id='folded:/p'"), 1);
}

TEST(TaskLogOnDisk, AFailedOpenNamesThePathAsGiven) {
  TempDir dir;
  // The extra "." component tells the path as given from the resolved one that storage works with;
  // the message has to show the former.
  const fs::path given = dir.path() / "." / "dot.sqlite3";
  corvandel::testing::write_file(given, std::string(8192, 'x'), 0600);
  // Reading opens no damaged file either.
  for (auto open : {&TaskLog::open, &TaskLog::open_for_reading}) {
    auto opened = open(given);
    ASSERT_FALSE(opened.has_value());
    auto chain = opened.error().chain();
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "could not open task log " + given.string());
    EXPECT_EQ(chain[1], "database is corrupt and no valid backup was found");
  }
}

// A reader checks what it reads as it reads it, not the whole file: a
// damaged page its listing never reads, which the writer's check finds
// (and, without a good backup, cannot repair), leaves the listing whole.
TEST(TaskLogOnDisk, AReaderListsWithoutReadingTheRestOfTheFile) {
  TempDir dir;
  const fs::path database = dir / "dot.sqlite3";
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  {
    // The scope closes the log before its file is changed from outside, which lets SQLite fold the
    // write-ahead log into the database first.
    auto log = TaskLog::open(database).value();
    ASSERT_TRUE(log.record(line("t1", kNow, "/p")).has_value());
    ASSERT_TRUE(log.record(line("t2", kNow + 1, "/p")).has_value());
    ASSERT_TRUE(log.record_turns({turn("trn_1", "job", 1)}).has_value());
    // The page on which the table of turns begins; listing task lines has no need to read it.
    page = count(log.database(), "SELECT rootpage FROM sqlite_master WHERE name = 'turn'");
    page_size = count(log.database(), "PRAGMA page_size");
  }
  // With a backup left, opening for writing would repair the damage and the reader would have
  // nothing to step around.
  for (unsigned generation = 1; generation <= storage::kBackupGenerations; ++generation) {
    fs::remove(storage::backup_path(database, generation));
  }
  {
    std::fstream file(database, std::ios::binary | std::ios::in | std::ios::out);
    // SQLite numbers pages from 1, so page n starts at (n - 1) × page size: with 4096-byte pages,
    // page 5 starts at byte 16384.
    file.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
  }
  // Shows that the damage is real and that the writer's check of the whole file does find it,
  // without which the reader's success would mean little.
  ASSERT_FALSE(TaskLog::open(database));

  auto log = TaskLog::open_for_reading(database);
  ASSERT_TRUE(log) << log.error().full_message();
  EXPECT_EQ(ids(log->recent("/p", 10).value()), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_FALSE(log->database().exec("SELECT duration_ms FROM turn")) << "the damage is still found where it is read";
}

// Reading needs no room: on a full disk, where the log cannot be opened
// for writing, it reads as it did.
TEST(TaskLogOnDisk, OnAFullDiskTheLogIsStillRead) {
  TempDir dir;
  const fs::path folder = dir / "home";
  fs::create_directories(folder);
  const fs::path database = folder / "dot.sqlite3";
  // The body reports through its result: an empty string when all went well, otherwise what went
  // wrong. No result at all means that the separate file system could not be set up, and the test
  // is then skipped.
  auto said = corvandel::testing::on_own_file_system(folder, [&]() -> std::string {
    {
      auto log = TaskLog::open(database);
      if (!log || !log->record(line("t1", kNow, "/p"))) return "could not record a line";
    }
    if (!corvandel::testing::fill_up(folder)) return "could not fill the disk";
    // Confirms that the disk is full enough to stop a writer; otherwise the reads below would
    // prove nothing.
    if (TaskLog::open(database)) return "the full disk let the log open for writing";
    auto log = TaskLog::open_for_reading(database);
    if (!log) return log.error().full_message();
    auto lines = log->recent(std::nullopt, -1);
    if (!lines) return lines.error().full_message();
    if (ids(*lines) != std::vector<std::string>{"t1"}) return "the lines read are not the line recorded";
    // The reading log must also refuse to record, so success here is what gets reported as the
    // error.
    return log->record(line("t2", kNow, "/p")) ? "a line was recorded on a full disk" : "";
  });
  if (!said) GTEST_SKIP() << "this machine gives no mount namespace to make a full disk in";
  EXPECT_EQ(*said, "");
}

}  // namespace
}  // namespace corvandel::dot::task_log
