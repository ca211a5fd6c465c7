// dot's task log filled for the benchmarks that read it: task lines with
// their full-text rows and a turn for every other line, written straight
// through the log's connection, a batch to a transaction.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bench/bench_support.h"
#include "core/dot/task_log/task_log.h"

namespace corvandel::bench {

struct TaskLines {
  std::function<std::string(int)> project;  // of line n
  std::function<std::string(int)> task;
  std::int64_t first_ts = 1'700'000'000;    // line n's time is first_ts + n
  int batch = 2000;
};

inline std::int64_t database_bytes(util::Database& db) {
  return std::stoll(check(db.pragma("page_size"))) * std::stoll(check(db.pragma("page_count")));
}

// Batches of lines while `more(lines written so far)` holds.
inline void fill_task_log(dot::task_log::TaskLog& log, const TaskLines& lines, const std::function<bool(int)>& more) {
  auto& db = log.database();
  auto line = check(db.prepare("INSERT INTO task_log(id,ts,project,agent,task,result,links,worktree,pinned) "
                               "VALUES(?1,?2,?3,'claude',?4,?5,'','',0)"));
  auto text = check(db.prepare("INSERT INTO task_log_fts(id,text) VALUES(?1,?2)"));
  auto turn = check(db.prepare(
      "INSERT INTO turn (id, job_id, task_id, seq, role, started_at, duration_ms, engine, kind, tier, tier_reason, "
      "model, usage_source, cost_source, gate, outcome) VALUES (?1, ?2, ?2, 1, 'work', ?3, 5000, 'claude', "
      "'implementation', 'medium', 'default route', 'claude-sonnet', 'stdout', 'unknown', 'not_run', 'done')"));
  for (int n = 0; more(n);) {
    check(db.exec("BEGIN"));
    for (int end = n + lines.batch; n < end; ++n) {
      const std::string id = fmt::format("task-{:08}", n);
      const std::string project = lines.project(n);
      const std::string task = lines.task(n);
      const std::string result = n % 9 == 0 ? "failed: tests" : "done: committed";
      check(line.reset());
      check(line.bind_text(1, id));
      check(line.bind_int64(2, lines.first_ts + n));
      check(line.bind_text(3, project));
      check(line.bind_text(4, task));
      check(line.bind_text(5, result));
      check(line.run());
      check(text.reset());
      check(text.bind_text(1, id));
      check(text.bind_text(2, project + " claude " + task + " " + result));
      check(text.run());
      if (n % 2 == 0) {
        check(turn.reset());
        check(turn.bind_text(1, "trn_" + id));
        check(turn.bind_text(2, id));
        check(turn.bind_int64(3, lines.first_ts + n));
        check(turn.run());
      }
    }
    check(db.exec("COMMIT"));
  }
}

}  // namespace corvandel::bench
