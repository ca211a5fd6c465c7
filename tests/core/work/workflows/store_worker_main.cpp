// One of the two processes of the shared-store test: saves new tasks, edits
// one shared task with the optimistic check, and begins, moves and fails
// runs while the other process does the same. Prints what it did, one
// record per line. Or only reads the store, without a break, until its
// input ends.
//
//   workflows_store_worker <store dir> <project> <name> <shared task id> <rounds> <exit code>
//   workflows_store_worker --keep-reading <store dir>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/util/uuid.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/helper_program.h"

namespace {

using namespace corvandel;
namespace fs = std::filesystem;

constexpr std::string_view kStale =
    "Task changed in another window. Your draft is kept; reload the latest revision or save a new task";

using corvandel::testing::check;
using testing::die;

workflows::TaskConfig config(std::string name) {
  workflows::TaskConfig out;
  out.name = std::move(name);
  out.agent = model::AgentName::Claude;
  out.instructions = "Work on it";
  return out;
}

class Worker {
 public:
  Worker(fs::path store_dir, fs::path project, std::string name, std::string shared_task, std::uint32_t code)
      : store_dir_(std::move(store_dir)),
        project_(std::move(project)),
        name_(std::move(name)),
        shared_task_(std::move(shared_task)),
        code_(code) {}

 private:
  // Runs one store operation; a failure ends the process.
  template <class Op>
  auto step(Op&& op, const std::string& what) {
    return check(op(), what);
  }

 public:
  void round(int index) {
    // A handle per round, as every command of the desktop opens its own.
    auto store = step([&] { return workflows::WorkflowStore::open(store_dir_); }, "open");
    auto created = step([&] {
      return store.save(project_, std::nullopt, std::nullopt, config(name_ + " task " + std::to_string(index)));
    }, "save new task");
    std::printf("task %s\n", created.task_id.c_str());
    edit_shared(store, index);
    // The other process may fail this run while it is launching.
    auto run = begin_run(store, created);
    fail_other_runs(store);
    // A terminal takes a moment to start; the run stays launching meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    step([&] { return store.mark_running(run.id); }, "mark running");
    step([&] { return store.finish(run.id, code_); }, "finish");
  }

 private:
  // Reload and retry after a stale refusal, as the user would.
  void edit_shared(workflows::WorkflowStore& store, int index) {
    for (;;) {
      auto history = step([&] { return store.history(project_, shared_task_); }, "history");
      auto base = history.front().revision_id;
      auto saved = store.save(project_, shared_task_, base, config(name_ + " edit " + std::to_string(index)));
      if (saved) {
        std::printf("edit %s %lld\n", saved->revision_id.c_str(), static_cast<long long>(saved->version));
        return;
      }
      if (saved.error().full_message() != kStale) die("edit shared task", saved.error());
    }
  }

  workflows::TaskRun begin_run(workflows::WorkflowStore& store, const workflows::TaskRevision& revision) {
    auto run = step([&] { return store.begin_run(project_, revision.revision_id, util::new_uuid_v4(), ""); },
                     "begin run");
    std::printf("run %s\n", run.id.c_str());
    own_runs_.insert(run.id);
    return run;
  }

  // Races the other process for its runs still launching: for each, either
  // its own moves or this failure wins, never a mix.
  void fail_other_runs(workflows::WorkflowStore& store) {
    auto runs = step([&] { return store.runs(project_); }, "runs");
    for (const auto& run : runs) {
      if (own_runs_.count(run.id) > 0 || run.status != workflows::RunStatus::Launching) continue;
      step([&] { return store.mark_failed(run.id, "failed by " + name_); }, "mark failed");
    }
  }

  fs::path store_dir_;
  fs::path project_;
  std::string name_;
  std::string shared_task_;
  std::uint32_t code_;
  std::set<std::string> own_runs_;
};

util::Transaction begin_read(workflows::WorkflowStore& store) {
  auto read = check(util::Transaction::begin_deferred(store.connection()), "begin read");
  auto count = check(store.connection().prepare("SELECT COUNT(*) FROM tasks"), "prepare read");
  check(count.step(), "read");
  return read;
}

bool input_ended() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, 0) <= 0) return false;
  char byte;
  return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

// Two connections read in turn, each read begun before the other ends: no
// read lasts long, yet this process never lets its read lock go. Says
// "reading" once the first read holds.
int keep_reading(const fs::path& store_dir) {
  workflows::WorkflowStore stores[] = {check(workflows::WorkflowStore::open(store_dir), "open"),
                                       check(workflows::WorkflowStore::open(store_dir), "open")};
  std::optional<util::Transaction> held(begin_read(stores[0]));
  std::printf("reading\n");
  std::fflush(stdout);
  for (int next = 1; !input_ended(); next ^= 1) {
    util::Transaction newer = begin_read(stores[next]);
    check(held->commit(), "end read");
    held.reset();
    held.emplace(std::move(newer));
  }
  check(held->commit(), "end read");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--keep-reading") return keep_reading(argv[2]);
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <store dir> <project> <name> <shared task id> <rounds> <exit code>\n", argv[0]);
    return 2;
  }
  Worker worker(argv[1], argv[2], argv[3], argv[4], static_cast<std::uint32_t>(std::atoi(argv[6])));
  int rounds = std::atoi(argv[5]);
  for (int i = 0; i < rounds; ++i) worker.round(i);
  return 0;
}
