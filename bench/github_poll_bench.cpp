// One GitHub check that reads ten full pages (1,000 items) against its
// bare floor. The worker `corvandel-desktop --corvandel-github-poll` runs
// from start to exit on a saved watch of a real repository, with a fake gh
// that only copies canned pages; the floor is the same ten gh calls from a
// shell loop plus sqlite3 inserting the event rows the check stores (the
// store's 100 waiting events at most), in one transaction. Seven runs of each, interleaved after a warm-up run
// of each; the store is reset between runs (untimed) so that every check
// stores all its events. Goal: the worker's median within 1.5 times the
// floor's.
#include <fmt/format.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/github_store/github_store.h"
#include "core/automation/github_trigger/poll.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/work/workflows/workflows.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using nlohmann::json;

constexpr int kPages = 10;
constexpr int kPerPage = 100;
constexpr int kRuns = 7;
constexpr double kGoal = 1.5;
// The store keeps at most 100 waiting events per watch: a check of 1,000
// new items stores the first 100 and keeps its cursor.
constexpr std::int64_t kStored = 100;
constexpr std::int64_t kSavedAt = 1735689600000;  // 2025-01-01T00:00:00Z

std::string desktop_binary() {
  if (const char* named = std::getenv("CORVANDEL_DESKTOP_BINARY")) return named;
  return CORVANDEL_DESKTOP_BINARY;
}

std::string page_link(int page) {
  return fmt::format("https://api.github.com/repos/acme/tools/issues?since=2024-12-31T23%3A59%3A59Z&page={}", page);
}

// What gh prints for page `page` (1 to 10): full items, as the projection
// leaves them, with a next link on every page but the last.
std::string canned_page(int page) {
  json items = json::array();
  for (int i = 0; i < kPerPage; ++i) {
    const int number = (page - 1) * kPerPage + i + 1;
    items.push_back({{"number", number},
                     {"title", fmt::format("Item {} needs a look", number)},
                     {"body", std::string(600, 'b')},
                     {"body_truncated", false},
                     {"html_url", fmt::format("https://github.com/acme/tools/issues/{}", number)},
                     {"author", "octo"},
                     {"author_association", "MEMBER"},
                     {"labels", {"bug", "triage"}},
                     {"created_at", "2025-01-02T00:00:00Z"},
                     {"updated_at", fmt::format("2025-01-03T00:{:02}:{:02}Z", number / 60 % 60, number % 60)},
                     {"is_pull_request", false}});
  }
  std::string out = "HTTP/2.0 200 OK\r\nContent-Type: application/json\r\nX-RateLimit-Remaining: 4000\r\n";
  if (page < kPages) out += "Link: <" + page_link(page + 1) + ">; rel=\"next\"\r\n";
  return out + "\r\n" + items.dump() + "\n";
}

struct Setup {
  TempRoot root;
  fs::path home = root.path / "home";
  fs::path store_dir = home / ".corvandel" / "tasks";
  fs::path bin = root.path / "bin";
  fs::path pages = root.path / "pages";
  fs::path repo;
  std::optional<workflows::WorkflowStore> store;
  automations::Automation automation;
  automations::github_trigger::PollState started;

  Setup() {
    repo = tracked_repository(root.path, 1, [](int) { return std::string("x\n"); });
    run_in(repo, {"git", "remote", "add", "origin", "https://github.com/acme/tools.git"});
    repo = fs::canonical(repo);
    fs::create_directories(bin);
    fs::create_directories(pages);
    for (int page = 1; page <= kPages; ++page) std::ofstream(pages / fmt::format("{}.txt", page)) << canned_page(page);
    // Only copies the page its endpoint names; the first page has none.
    std::ofstream(bin / "gh") << "#!/bin/sh\ncase \"$2\" in *'&page='*) n=${2##*&page=} ;; *) n=1 ;; esac\nexec cat "
                              << util::shell_quote(pages.string()) << "/$n.txt\n";
    fs::permissions(bin / "gh", fs::perms::owner_all);

    store.emplace(check(workflows::WorkflowStore::open(store_dir)));
    automations::AutomationConfig config;
    config.name = "Triage";
    config.execution = automations::Execution{automations::Execution::Command{"/bin/true", {}}};
    config.interval_minutes = 5;
    config.first_run_at = kSavedAt - 86'400'000;
    config.timeout_minutes = 5;
    config.enabled = true;
    config.trigger.value = automations::github_trigger::Trigger::Github{automations::github_trigger::GithubWatch{
        "origin", "acme/tools", automations::github_trigger::Resource::Issue,
        automations::github_trigger::Activity::Updated, {}}};
    automation = check(automations::save_automation(*store, repo, std::nullopt, std::nullopt, config, kSavedAt));
    started = check(automations::github_store::state(store->connection(), automation.id)).value();
  }

  // Every run starts from the saved watch: no events, the first cursor, due.
  void reset() {
    util::Database& db = store->connection();
    check(db.exec("DELETE FROM automation_github_events"));
    check(db.exec("UPDATE automations SET next_run_at=0"));
    check(automations::github_store::write_state(db, started));
  }

  std::int64_t stored_events() {
    auto stmt = check(store->connection().prepare("SELECT count(*) FROM automation_github_events"));
    check(stmt.step());
    return stmt.column_int64(0);
  }

  void worker() {
    util::Command command(desktop_binary());
    const char* path = std::getenv("PATH");
    command
        .args({"--corvandel-github-poll", store_dir.string(), automation.id, std::to_string(automation.version),
               started.generation})
        .env("HOME", home.string())
        .env("CORVANDEL_HOME", (home / ".corvandel").string())
        .env("XDG_DATA_HOME", (root.path / "data").string())
        .env("XDG_STATE_HOME", (root.path / "state").string())
        .env("CORVANDEL_LOGIN_PATH", "1")
        .env("PATH", bin.string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path))
        .stdin_mode(util::Stdio::Piped)
        .stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Null);
    auto child = check(util::spawn(command));
    util::UniqueFd lease = std::move(child.stdin_pipe());
    if (util::exit_code(check(child.wait())) != 0) throw std::runtime_error("the poll worker failed");
  }
};

// The floor: the ten gh calls, then the rows the check stores, from a
// shell script.
fs::path bare_script(Setup& setup) {
  const fs::path sql = setup.root.path / "bare.sql";
  const fs::path db = setup.root.path / "bare.sqlite3";
  run_in(setup.root.path,
         {"sqlite3", db.string(),
          "CREATE TABLE automation_github_events(id TEXT PRIMARY KEY,automation_id TEXT NOT NULL,generation TEXT NOT "
          "NULL,event_key TEXT NOT NULL,record TEXT NOT NULL,created_at INTEGER NOT NULL,run_id TEXT,"
          "UNIQUE(automation_id,generation,event_key))"});
  {
    std::ofstream out(sql);
    out << "DELETE FROM automation_github_events;\nBEGIN IMMEDIATE;\n";
    auto stmt = check(setup.store->connection().prepare(
        "SELECT id,automation_id,generation,event_key,record,created_at FROM automation_github_events ORDER BY rowid"));
    while (check(stmt.step()) == util::StepResult::Row) {
      auto quoted = [&](int column) {
        std::string text = stmt.column_text(column);
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
      };
      out << "INSERT INTO automation_github_events(id,automation_id,generation,event_key,record,created_at) VALUES("
          << quoted(0) << "," << quoted(1) << "," << quoted(2) << "," << quoted(3) << "," << quoted(4) << ","
          << stmt.column_int64(5) << ");\n";
    }
    out << "COMMIT;\n";
  }
  const std::string gh_args =
      "--hostname github.com --method GET --include --header 'Accept: application/vnd.github+json' --header "
      "'X-GitHub-Api-Version: " +
      std::string(automations::github_trigger::kApiVersion) +
      "' --jq 'map({number,title:(.title[0:256]),body:((.body // \"\")[0:2048]),body_truncated:((.body // \"\" | "
      "length)>2048),html_url,author:.user.login,author_association,labels:[.labels[].name],created_at,updated_at,"
      "is_pull_request:has(\"pull_request\")})'";
  const fs::path script = setup.root.path / "bare.sh";
  std::ofstream(script) << "#!/bin/sh\nset -e\n"
                        << util::shell_quote((setup.bin / "gh").string())
                        << " api /repos/acme/tools/issues " << gh_args << " > /dev/null\n"
                        << "for n in 2 3 4 5 6 7 8 9 10; do "
                        << util::shell_quote((setup.bin / "gh").string()) << " api "
                        << "\"/repos/acme/tools/issues?since=x&page=$n\" " << gh_args << " > /dev/null; done\n"
                        << "sqlite3 " << util::shell_quote(db.string()) << " < " << util::shell_quote(sql.string())
                        << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

void BM_GithubPollAgainstShell(benchmark::State& state) {
  Setup setup;
  setup.reset();
  setup.worker();
  if (setup.stored_events() != kStored) {
    const auto now = check(automations::github_store::state(setup.store->connection(), setup.automation.id));
    throw std::runtime_error("the check did not store 100 events: " + now.value().error.value_or("no error"));
  }
  const fs::path script = bare_script(setup);
  auto bare = [&] { run_in(setup.root.path, {script.string()}); };

  std::vector<double> bare_runs, worker_runs;
  for (auto _ : state) {
    bare();
    for (int run = 0; run < kRuns; ++run) {
      bare_runs.push_back(seconds_of(bare));
      setup.reset();
      worker_runs.push_back(seconds_of([&] { setup.worker(); }));
      if (setup.stored_events() != kStored) throw std::runtime_error("a check stored too few events");
    }
  }
  const double ratio = median(worker_runs) / median(bare_runs);
  record(state, "bare_ms", median(bare_runs) * 1000);
  record(state, "worker_ms", median(worker_runs) * 1000);
  record(state, "ratio", ratio);
  fmt::print("github poll worker median {:.1f} ms, shell loop + sqlite3 median {:.1f} ms, ratio {:.2f} (goal <= {}), "
             "load {:.2f}\n",
             median(worker_runs) * 1000, median(bare_runs) * 1000, ratio, kGoal, load_average());
  result_at_most("github poll worker, median (anchor: shell loop and sqlite3)", median(worker_runs) * 1000,
                 median(bare_runs) * 1000, "ms", kGoal);
}

BENCHMARK(BM_GithubPollAgainstShell)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
