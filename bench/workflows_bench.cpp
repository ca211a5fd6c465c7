// The queries a window runs when it opens its workflows view: the task
// list, one task's history and the run list, over one project with 200
// tasks of 50 revisions each and 10,000 runs. The query plans are printed
// once, before the timings.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "bench/bench_support.h"
#include "core/base/util/json.h"
#include "core/base/util/sqlite.h"
#include "core/work/workflows/run_listing.h"
#include "core/work/workflows/workflows.h"

namespace {

namespace fs = std::filesystem;
using namespace corvandel;
using bench::check;
using bench::TempRoot;

constexpr int kTasks = 200;
// Must not exceed 100, the LIMIT in the history statement: BM_TaskHistory expects one row for each
// revision and throws on any other count.
constexpr int kRevisions = 50;
// At least 100 runs are needed, since BM_ListRuns expects exactly 100 rows back. The labels of the
// closing summary repeat these three sizes as plain text, so a change here has to be made there
// too.
constexpr int kRuns = 10'000;

// The store's own read statements, for their query plans.
constexpr const char* kListSql =
    "SELECT r.task_id,r.id,r.version,r.created_at,r.config FROM task_revisions r JOIN tasks t ON t.id=r.task_id "
    "WHERE t.workspace=?1 AND r.version=(SELECT MAX(version) FROM task_revisions WHERE task_id=t.id) "
    "ORDER BY r.created_at DESC,r.rowid DESC";
// The placeholders are bound by position in bare_rows: the project's path as ?1, then the task's
// id as ?2.
constexpr const char* kHistorySql =
    "SELECT r.task_id,r.id,r.version,r.created_at,r.config FROM task_revisions r JOIN tasks t ON t.id=r.task_id "
    "WHERE t.workspace=?1 AND t.id=?2 ORDER BY r.version DESC LIMIT 100";

// The 600 filler characters and the three files give every revision a config of some size, so that
// reading and decoding a row costs something measurable.
std::string config_text(int task, int version) {
  workflows::TaskConfig config;
  config.name = fmt::format("Task {} v{}", task, version);
  config.agent = model::AgentName::Codex;
  config.instructions = fmt::format("Revision {} of task {}: ", version, task) + std::string(600, 'i');
  config.files = {"src/main.cpp", "src/parser/tokenizer.cpp", "docs/design.md"};
  return util::to_compact(workflows::task_config_json(config));
}

std::string native_text(const fs::path& project, int run) {
  workflows::NativeTaskSession session{model::AgentName::Codex, fmt::format("session-{}", run), project,
                                       project / fmt::format("rollout-{}.jsonl", run)};
  return util::to_compact(workflows::native_session_json(session));
}

// Rows written in one transaction with the store's own shapes; saving them
// one by one would time the disk, not the reads.
void fill(util::Database& db, const fs::path& project, std::vector<std::string>& task_ids) {
  check(db.exec("BEGIN"));
  auto task = check(db.prepare("INSERT INTO tasks(id,workspace) VALUES(?1,?2)"));
  auto revision =
      check(db.prepare("INSERT INTO task_revisions(id,task_id,version,created_at,config) VALUES(?1,?2,?3,?4,?5)"));
  // Gathers the ids of all 200 * 50 = 10,000 revisions, from which the runs below pick theirs.
  std::vector<std::string> revision_ids;
  // Goes up by one for each revision, so no two share a created_at and the list's order never
  // rests on ties. After the last revision it stands at 1'700'000'010'000, where the runs' times
  // begin.
  std::int64_t clock = 1'700'000'000'000;
  for (int t = 0; t < kTasks; ++t) {
    // Padding to twelve digits gives the id the shape of a UUID: task 7 ends in 000000000007. The
    // first digit differs for tasks, revisions, runs, sessions and binding tokens, which keeps
    // their ids apart.
    std::string task_id = fmt::format("00000000-0000-4000-8000-{:012}", t);
    task_ids.push_back(task_id);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each row
    // starts with a reset.
    check(task.reset());
    check(task.bind_text(1, task_id));
    // The same text that the bare statements bind as the workspace; written in another form, the
    // rows would not be found.
    check(task.bind_text(2, project.string()));
    check(task.run());
    for (int v = 1; v <= kRevisions; ++v) {
      // Six digits of task and six of version fill the last group: task 3, version 50 gives
      // 000003000050.
      std::string id = fmt::format("10000000-0000-4000-8000-{:06}{:06}", t, v);
      revision_ids.push_back(id);
      check(revision.reset());
      check(revision.bind_text(1, id));
      check(revision.bind_text(2, task_id));
      check(revision.bind_int64(3, v));
      check(revision.bind_int64(4, clock++));
      check(revision.bind_text(5, config_text(t, v)));
      check(revision.run());
    }
  }
  auto run = check(db.prepare(
      "INSERT INTO task_runs(id,revision_id,session_id,request,status,created_at,finished_at,exit_code) "
      "VALUES(?1,?2,?3,'fix the failing test','exited',?4,?5,0)"));
  auto native = check(db.prepare("INSERT INTO task_native_sessions(run_id,binding_token,native_session) "
                                 "VALUES(?1,?2,?3)"));
  // A fixed seed, so every execution spreads the runs over the revisions in the same way. Draws
  // may repeat: some revisions get several runs and others none.
  std::mt19937 random(7);
  for (int r = 0; r < kRuns; ++r) {
    std::string id = fmt::format("20000000-0000-4000-8000-{:012}", r);
    check(run.reset());
    check(run.bind_text(1, id));
    check(run.bind_text(2, revision_ids[random() % revision_ids.size()]));
    check(run.bind_text(3, fmt::format("30000000-0000-4000-8000-{:012}", r)));
    check(run.bind_int64(4, clock + r));
    check(run.bind_int64(5, clock + r + 1));
    check(run.run());
    // Only even-numbered runs get a native session, 5,000 in all, so the table holds runs with and
    // without one.
    if (r % 2 == 0) {
      check(native.reset());
      check(native.bind_text(1, id));
      check(native.bind_text(2, fmt::format("40000000-0000-4000-8000-{:012}", r)));
      check(native.bind_text(3, native_text(project, r)));
      check(native.run());
    }
  }
  check(db.exec("COMMIT"));
}

// The statement's parameters can stay unbound, as SQLite only plans it here and does not run it.
// Column 3 of each row is the readable description of a step.
void print_plan(util::Database& db, const char* label, const char* sql) {
  auto explain = check(db.prepare(std::string("EXPLAIN QUERY PLAN ") + sql));
  std::fprintf(stderr, "%s:\n", label);
  while (check(explain.step()) == util::StepResult::Row) std::fprintf(stderr, "  %s\n", explain.column_text(3).c_str());
}

// The order of the members matters: root comes first because project and store are built from its
// path, and the store is destroyed before it.
struct Store {
  TempRoot root;
  fs::path project;
  std::vector<std::string> task_ids;
  workflows::WorkflowStore store;

  Store() : project(root.path / "project"), store(check(workflows::WorkflowStore::open(root.path / "tasks"))) {
    // Goes through the store's own connection, after open, because the inserts need the tables to
    // exist.
    fill(store.connection(), project, task_ids);
    print_plan(store.connection(), "list", kListSql);
    print_plan(store.connection(), "history", kHistorySql);
    print_plan(store.connection(), "runs", std::string(workflows::kRunListing).c_str());
  }
};

// Built at the first call and shared by the three benchmarks, so the rows are written and the
// plans printed once, however often the library calls a benchmark function again.
Store& built() {
  static Store store;
  return store;
}

// The anchor: the store's own statement, prepared once, every column of
// every row read as text, with nothing made of them.
std::size_t bare_rows(util::Statement& statement, const std::vector<std::string>& values) {
  check(statement.reset());
  // SQLite counts parameters from 1, so values[0] goes to ?1.
  for (std::size_t n = 0; n < values.size(); ++n) check(statement.bind_text(static_cast<int>(n + 1), values[n]));
  std::size_t rows = 0;
  while (check(statement.step()) == util::StepResult::Row) {
    for (int column = 0; column < statement.column_count(); ++column) {
      // Keeps the compiler from dropping a read whose result nobody uses.
      benchmark::DoNotOptimize(statement.column_text(column));
    }
    ++rows;
  }
  return rows;
}

// Timed in the thread's CPU seconds: a query waits for nothing but a core,
// which a loaded machine hands out unevenly.
template <class StoreSide, class BareSide>
void paired(benchmark::State& state, StoreSide store_side, BareSide bare_side) {
  // The factor 1e3 turns the clock's seconds into milliseconds.
  bench::paired(state, store_side, bare_side, bench::thread_cpu_seconds, 1e3, "ms");
}

void BM_ListTasks(benchmark::State& state) {
  Store& s = built();
  // Prepared outside the two timed lambdas, on the connection the store itself uses, so the bare
  // side pays for neither preparing nor a separate page cache.
  auto statement = check(s.store.connection().prepare(kListSql));
  paired(
      state,
      [&] {
        auto list = check(s.store.list(s.project));
        // A wrong count stops the benchmark, so a query that finds too little cannot pass for a
        // fast one.
        if (list.size() != kTasks) throw std::runtime_error("wrong task count");
        benchmark::DoNotOptimize(list);
      },
      [&] {
        if (bare_rows(statement, {s.project.string()}) != kTasks) throw std::runtime_error("wrong row count");
      });
}

void BM_TaskHistory(benchmark::State& state) {
  Store& s = built();
  auto statement = check(s.store.connection().prepare(kHistorySql));
  // Shared by both lambdas, but only the store's side moves it on; it wraps to the first task
  // after 200 calls. Every task has 50 revisions, so both sides read equally many rows whichever
  // task is next.
  std::size_t next = 0;
  paired(
      state,
      [&] {
        auto history = check(s.store.history(s.project, s.task_ids[next % s.task_ids.size()]));
        if (history.size() != kRevisions) throw std::runtime_error("wrong history length");
        benchmark::DoNotOptimize(history);
        ++next;
      },
      [&] {
        if (bare_rows(statement, {s.project.string(), s.task_ids[next % s.task_ids.size()]}) != kRevisions) {
          throw std::runtime_error("wrong row count");
        }
      });
}

void BM_ListRuns(benchmark::State& state) {
  Store& s = built();
  auto statement = check(s.store.connection().prepare(workflows::kRunListing));
  paired(
      state,
      [&] {
        auto runs = check(s.store.runs(s.project));
        // The listing returns 100 rows of the 10,000, so this number does not follow kRuns.
        if (runs.size() != 100) throw std::runtime_error("wrong run count");
        benchmark::DoNotOptimize(runs);
      },
      [&] {
        if (bare_rows(statement, {s.project.string()}) != 100) throw std::runtime_error("wrong row count");
      });
}

// With manual time the library goes by the times reported to it, not by its own clock around the
// loop, which would take in both sides of the pair.
BENCHMARK(BM_ListTasks)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskHistory)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each query within 2x of its bare statement: what the store adds is the
// rows' decoding.
const bool workflows_summary = bench::at_end([] {
  using namespace bench;
  const std::pair<const char*, const char*> rows[] = {{"BM_ListTasks", "workflows task list, 200 tasks"},
                                                      {"BM_TaskHistory", "workflows task history, 50 revisions"},
                                                      {"BM_ListRuns", "workflows run list, newest 100 of 10,000"}};
  for (const auto& [name, figure] : rows) {
    const MeasuredRun* run = measured(name);
    // A benchmark without a result, such as one left out by a filter, gets no summary line.
    if (run == nullptr || !run->counters.contains("store_ms") || !run->counters.contains("bare_ms")) continue;
    // With a bare statement at 3 ms, the store may take up to 6 ms.
    result_at_most(fmt::format("{} (anchor: its bare statement, CPU)", figure), run->counters.at("store_ms").value,
                   run->counters.at("bare_ms").value, "ms", 2);
  }
});

}  // namespace
