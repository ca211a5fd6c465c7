// A conversation's first Codex turn on a repository of 10,000 tracked
// files, from the start of the worker process until the scripted Codex
// reads "turn/start", against the bare steps the worker cannot do without:
// `git worktree add -b` of the same repository, one `--version` run of the
// scripted Codex, and its handshake fed from a file. Five runs of each,
// interleaved; medians compared (goal: at most 1.5 times the bare total).
//
// The worker runs as the scheduler would start one that has not inherited
// the login-shell PATH, so its entry includes the login shell; HOME is an
// empty folder, so that the shell reads no profile of the user's. The
// worker's time is split by what can be seen from outside:
//   entry     a worker whose command line is refused (process start, login
//             shell, dispatch), timed on its own in the same run;
//   claim     from the start until the row reads "starting", less entry;
//   worktree  from there until the app-server has started (git, the
//             worktree, the prompt, the launch gate, finding Codex, the
//             app-server's own start);
//   handshake from there until "turn/start" reaches Codex.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "bench/bench_support.h"
#include "core/base/util/sqlite.h"
#include "core/conversations/codex/codex.h"
#include "tests/support/conversation_writer.h"
#include "tests/support/fake_peer.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using corvandel::testing::FakePeer;
using json = nlohmann::json;
namespace script = testing::codex_script;

constexpr int kTracked = 10'000;
constexpr int kRuns = 5;
constexpr const char* kThread = "0b6c2f9e-7c1d-4a8e-9f3b-2d5e6a7c8b90";

std::vector<std::string> codex_args() {
  std::vector<std::string> args;
  for (std::string_view arg : conversations::protocol::kCodexAppServerArgs) args.emplace_back(arg);
  return args;
}

double seconds_between(Clock::time_point from, double mono_seconds) {
  return mono_seconds - std::chrono::duration<double>(from.time_since_epoch()).count();
}

// The first moment the store's conversations table shows the row past
// "queued", seen on the writes to the store's folder.
class ClaimWatch {
 public:
  ClaimWatch(const fs::path& store, const std::string& id) : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(inotify_.get(), store.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE);
    util::SqliteOpenOptions options;
    options.read_only = true;
    db_.emplace(check(util::Database::open(store / "tasks.sqlite3", options)));
    thread_ = std::thread([this, id] { watch(id); });
  }
  ~ClaimWatch() { (void)claimed(); }
  std::optional<Clock::time_point> claimed() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return claimed_;
  }

 private:
  void watch(const std::string& id) {
    char events[4096];
    while (!done_ && !claimed_) {
      if (::read(inotify_.get(), events, sizeof events) <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      auto stmt = db_->prepare("SELECT status FROM conversations WHERE id=?1");
      if (!stmt || !stmt->bind_text(1, id)) continue;
      auto row = stmt->step();
      if (row && *row == util::StepResult::Row && stmt->column_text(0) != "queued") claimed_ = Clock::now();
    }
  }

  util::UniqueFd inotify_;
  std::optional<util::Database> db_;
  std::atomic<bool> done_{false};
  std::optional<Clock::time_point> claimed_;
  std::thread thread_;
};

struct Setting {
  TempRoot root;
  fs::path home = root.path / "home";
  fs::path store = root.path / "corvandel" / "tasks";
  fs::path repo =
      tracked_repository(root.path, kTracked, [](int n) { return fmt::format("file {} of the tracked tree\n", n); });
  FakePeer codex{root.path / "bin", "codex", FakePeer::Mode::Codex, codex_args()};
  corvandel::testing::ConversationWriter writer{store};
  int branches = 0;

  Setting() {
    fs::create_directories(home);
    codex.play([] {
      auto steps = script::handshake(kThread, "turn-1");
      steps.push_back(script::turn_completed(kThread, "turn-1"));
      return steps;
    }());
  }

  util::Command worker(const std::vector<std::string>& args) const {
    util::Command command(desktop_binary().string());
    command.args(args)
        .env("HOME", home.string())
        .env("CORVANDEL_HOME", (root.path / "corvandel").string())
        .env("XDG_DATA_HOME", (root.path / "data").string())
        .env("XDG_STATE_HOME", (root.path / "state").string())
        .env_remove("CORVANDEL_LOGIN_PATH")
        .env("CORVANDEL_CODEX_BIN", codex.path().string())
        .stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Null);
    return command;
  }

  double entry() const {
    util::Command command = worker({"--corvandel-conversation-worker", store.string(), "refused", "1"});
    command.stdin_mode(util::Stdio::Null);
    auto start = Clock::now();
    auto child = check(util::spawn(command));
    check(child.wait());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  struct Turn {
    double claim, worktree, handshake;
  };

  Turn first_turn() {
    corvandel::testing::QueuedConversation queued;
    queued.workspace = repo.string();
    const std::string id = writer.queue(queued);
    const std::size_t seen = codex.records().size();
    ClaimWatch watch(store, id);
    util::Command command = worker({"--corvandel-conversation-worker", store.string(), id, "1"});
    command.stdin_mode(util::Stdio::Piped);
    const auto start = Clock::now();
    auto child = check(util::spawn(command));
    util::UniqueFd lease = std::move(child.stdin_pipe());
    check(child.wait());
    const auto claimed = watch.claimed();
    if (!claimed || writer.record(id)["status"] != "completed") throw std::runtime_error("the turn did not complete");
    std::optional<double> probed, served, turn_start;
    const auto records = codex.records();
    for (std::size_t i = seen; i < records.size(); ++i) {
      const json& record = records[i];
      if (record.contains("version_probe") && !probed) probed = record["mono"].get<double>();
      if (record.contains("argv") && !served) served = record["mono"].get<double>();
      if (record.contains("in") && record["in"].value("method", "") == "turn/start") {
        turn_start = record["mono"].get<double>();
      }
    }
    if (!probed || !served || !turn_start) {
      throw std::runtime_error("Codex was not probed, not started or never got turn/start");
    }
    const double claim_at = std::chrono::duration<double>(*claimed - start).count();
    return Turn{claim_at, seconds_between(start, *served) - claim_at, *turn_start - *served};
  }

  double bare_worktree() {
    const fs::path target = root.path / fmt::format("bare-{}", ++branches);
    auto start = Clock::now();
    run_in(repo, {"git", "worktree", "add", "-q", "-b", fmt::format("bare/{}", branches), target.string(), "HEAD"});
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  double bare_version() const {
    auto start = Clock::now();
    run_captured(util::Command(codex.path().string()).arg("--version"));
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // What the worker writes to Codex up to "turn/start", all of it at once
  // as a file would give it.
  double bare_handshake() const {
    const fs::path cwd = root.path / "handshake-cwd";
    fs::create_directories(cwd);
    std::string input;
    for (const json& message : {json{{"id", 1}, {"method", "initialize"}, {"params", json::object()}},
                                json{{"method", "initialized"}, {"params", json::object()}},
                                json{{"id", 2}, {"method", "thread/start"}, {"params", json::object()}},
                                json{{"id", 3}, {"method", "turn/start"}, {"params", {{"threadId", kThread}}}}}) {
      input += message.dump() + "\n";
    }
    util::Command command(codex.path().string());
    command.args(codex_args()).current_dir(cwd).stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Null);
    auto start = Clock::now();
    auto child = check(util::spawn(command));
    check(util::write_all(child.stdin_pipe().get(), input.data(), input.size()));
    int status = check(child.wait());
    if (util::exit_code(status) != 0) throw std::runtime_error("the handshake from a file failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void BM_FirstConversationTurnAgainstBareSteps(benchmark::State& state) {
  Setting setting;
  std::vector<double> entry, claim, worktree, handshake, total;
  std::vector<double> bare_worktree, bare_version, bare_handshake, bare_total;
  for (auto _ : state) {
    setting.bare_worktree();  // warm the page cache for both
    for (int run = 0; run < kRuns; ++run) {
      const double e = setting.entry();
      const auto turn = setting.first_turn();
      entry.push_back(e);
      claim.push_back(turn.claim - e);
      worktree.push_back(turn.worktree);
      handshake.push_back(turn.handshake);
      total.push_back(turn.claim + turn.worktree + turn.handshake);
      const double w = setting.bare_worktree(), v = setting.bare_version(), h = setting.bare_handshake();
      bare_worktree.push_back(w);
      bare_version.push_back(v);
      bare_handshake.push_back(h);
      bare_total.push_back(w + v + h);
    }
  }
  auto ms = [](const std::vector<double>& values) { return median(values) * 1000; };
  record(state, "worker_ms", ms(total));
  record(state, "bare_ms", ms(bare_total));
  record(state, "ratio", median(total) / median(bare_total));
  fmt::print(
      "first turn until turn/start: median {:.1f} ms (entry {:.1f}, claim {:.1f}, worktree {:.1f}, handshake {:.1f})\n"
      "bare steps: median {:.1f} ms (git worktree add -b {:.1f}, --version {:.1f}, handshake from a file {:.1f})\n"
      "ratio {:.2f} (goal <= 1.5), load {:.2f}\n",
      ms(total), ms(entry), ms(claim), ms(worktree), ms(handshake), ms(bare_total), ms(bare_worktree),
      ms(bare_version), ms(bare_handshake), median(total) / median(bare_total), load_average());
  result_at_most("first conversation turn until turn/start, median (anchor: its bare steps)", ms(total), ms(bare_total),
                 "ms", 1.5);
}

}  // namespace

BENCHMARK(BM_FirstConversationTurnAgainstBareSteps)->Iterations(1)->Unit(benchmark::kMillisecond);
