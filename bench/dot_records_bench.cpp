// dot's task log on a database grown near its 32 MiB cap (task lines with
// their full-text rows and turns), against the sqlite3 shell running the
// same statements on a copy of the file:
//   open_and_list: `TaskLog::open` (quick check, settings, schema) and
//     `recent(30)`; goal at most 1.2 times the shell.
//   record: one `record` on an open log, with its backup (VACUUM INTO, the
//     rotation of seven generations, the snapshot made durable and renamed
//     to generation 1); goal at most 1.5 times the shell's upsert,
//     full-text rows, commit and VACUUM INTO. The shell keeps no
//     generations, so the rotation and the flushes are ours alone.
// Runs of each are interleaved and their medians compared.
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/task_log_fill.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
namespace task_log = corvandel::dot::task_log;

constexpr std::int64_t kGrownBytes = 30 * 1024 * 1024;
constexpr int kProjects = 20;
constexpr int kOpenRuns = 15;
constexpr int kRecordRuns = 9;

const char* const kWords[] = {"parser", "token",  "buffer",  "render", "index",  "cache",  "thread", "value",
                              "result", "error",  "config",  "module", "socket", "folder", "window", "stream",
                              "update", "branch", "request", "commit", "test",   "build",  "merge",  "check"};

std::string sentence(int n, int words) {
  std::string text = "Please";
  for (int w = 0; w < words; ++w) text += fmt::format(" {}", kWords[(n * 7 + w * 13) % std::size(kWords)]);
  return text;
}

// Task lines of twenty projects, their full-text rows and turns, until the
// file nears the cap; then one ordinary record makes the first backup.
void grow(const fs::path& path) {
  auto log = check(task_log::TaskLog::open(path));
  auto& db = log.database();
  fill_task_log(log,
                {[](int n) { return fmt::format("/home/dev/projects/project-{:02}", n % kProjects); },
                 [](int n) { return sentence(n, 24); }},
                [&](int) { return database_bytes(db) < kGrownBytes; });
  check(log.record({"first", task_log::now(), "/home/dev/projects/project-00", "claude", "first", "done", "", "",
                    false}));
  fmt::print("grown database: {:.1f} MiB\n", static_cast<double>(database_bytes(db)) / kMiB);
}

struct Grown {
  TempRoot root;
  fs::path path = root.path / "home" / "dot.sqlite3";
  fs::path copy = root.path / "shell" / "dot.sqlite3";
  Grown() {
    grow(path);
    fs::create_directories(copy.parent_path());
    fs::copy_file(path, copy);
  }
};

Grown& grown() {
  static Grown database;
  return database;
}

fs::path sqlite3_shell() {
  auto found = util::which("sqlite3");
  if (!found) throw std::runtime_error("sqlite3 is not installed");
  return *found;
}

void shell(const fs::path& database, const std::string& sql) {
  util::Command command(sqlite3_shell().native());
  command.args({"-batch", database.native(), sql});
  run_captured(command);
}

const std::string kSchema =
    "CREATE TABLE IF NOT EXISTS task_log (id TEXT PRIMARY KEY, ts INTEGER NOT NULL, project TEXT NOT NULL, "
    "agent TEXT NOT NULL, task TEXT NOT NULL, result TEXT NOT NULL, links TEXT NOT NULL DEFAULT '', "
    "worktree TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0, count INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS task_log_project_ts ON task_log(project, ts);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS task_log_fts USING fts5(id UNINDEXED, text);";

// What every open runs: the check, the settings and the cap.
const std::string kOpenStatements =
    "PRAGMA quick_check; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=256; "
    "PRAGMA page_size; PRAGMA page_count; PRAGMA max_page_count=8192;";

void BM_OpenAndListAgainstShell(benchmark::State& state) {
  Grown& db = grown();
  const std::string sql = kOpenStatements + kSchema +
                          "SELECT id, ts, project, agent, task, result, links, worktree, pinned FROM task_log "
                          "WHERE (NULL IS NULL OR project=NULL) ORDER BY ts DESC, rowid DESC LIMIT 30;";
  compare_with_bare(state, {"open_and_list", "open_and_list_ms", "sqlite3 shell", 1.2}, kOpenRuns,
                    [&] { shell(db.copy, sql); },
                    [&] {
                      auto log = check(task_log::TaskLog::open(db.path));
                      if (check(log.recent(std::nullopt, 30)).size() != 30) throw std::runtime_error("short list");
                    });
}

void BM_RecordWithBackupAgainstShell(benchmark::State& state) {
  Grown& db = grown();
  auto log = check(task_log::TaskLog::open(db.path));
  int ours = 0, theirs = 0;
  const fs::path snapshot = db.copy.parent_path() / "snapshot.sqlite3";
  compare_with_bare(
      state, {"record", "record_ms", "sqlite3 shell", 1.5}, kRecordRuns,
      [&] {
        const std::string id = fmt::format("shell-{}", theirs++);
        shell(db.copy,
              fmt::format("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; BEGIN DEFERRED; "
                          "INSERT INTO task_log(id,ts,project,agent,task,result,links,worktree,pinned) "
                          "VALUES('{0}',1800000000,'/home/dev/projects/project-00','claude','{1}','done','','',0) "
                          "ON CONFLICT(id) DO UPDATE SET ts=excluded.ts, project=excluded.project, "
                          "agent=excluded.agent, task=excluded.task, result=excluded.result, links=excluded.links, "
                          "worktree=excluded.worktree, pinned=excluded.pinned; "
                          "DELETE FROM task_log_fts WHERE id='{0}'; "
                          "INSERT INTO task_log_fts(id,text) VALUES('{0}','/home/dev/projects/project-00 claude {1} "
                          "done'); COMMIT; VACUUM INTO '{2}';",
                          id, sentence(theirs, 24), snapshot.native()));
        fs::remove(snapshot);
      },
      [&] {
        check(log.record({fmt::format("bench-{}", ours), task_log::now(), "/home/dev/projects/project-00", "claude",
                          sentence(ours, 24), "done", "", "", false}));
        ++ours;
      });
  for (unsigned n = 1; n <= dot::storage::kBackupGenerations; ++n) {
    if (!fs::exists(dot::storage::backup_path(db.path, n))) throw std::runtime_error("a backup generation is missing");
  }
}

}  // namespace

BENCHMARK(BM_OpenAndListAgainstShell)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordWithBackupAgainstShell)->Iterations(1)->Unit(benchmark::kMillisecond);
