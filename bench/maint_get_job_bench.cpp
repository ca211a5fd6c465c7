// get_job as agents poll it: a `tools/call` of get_job written to
// `corvandel mcp` (the sidecar's MCP server on its standard streams), which
// opens the control socket, says hello and makes the call; the command
// harness (the desktop's setup, control server and call handler without a
// window) answers it from the job store. The store holds 10,000 jobs made
// through JobStore; the job asked for has an evidence ref and digest, so
// its full view finds, reads and digests a 100 KiB evidence bundle below
// the Corvandel home. 1,000 calls after a warm-up: p50 and p99.
//
// The floor, timed in the same run and interleaved call by call: the least
// the work needs. A JSON line of the answer's size echoed over a Unix
// socket, the job's row read with one prepared SQLite statement on an open
// connection, and the bundle read and digested with the SHA-256 helper.
// Goal: get_job's p50 within 3 times the floor's (reported, not enforced).
//
// Beside them, parts of the way: the same call made on the desktop's
// control socket by the sidecar's own client in this process (connect and
// hello, then the call, as `corvandel mcp` makes them for each tool call);
// `corvandel mcp` against a bare control server in this process whose
// handler is the maintenance tools (the way without the rest of the
// desktop); and the tool's body alone (maint_tools::serve on the same
// home) on this thread, with two of its parts: opening the store, which a
// call does when no store kept from an earlier call serves, and the
// evidence inspection. They split the time between the sidecar's standard
// streams, the socket, the desktop, and the store and evidence work.
//
// Apart, after them: the tool's body on a thread started for it. A thread
// started and ended per sample slows every other figure of this process,
// the floor's too, so it is not timed among them.
//
// Every answer is checked: the job's id, its evidence verified against the
// recorded digest, its checks. On a build where get_job does not answer
// yet, the run says so and times that refusal's round trip instead, which
// is the way there and back alone.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "core/automation/background/background.h"
#include "core/automation/mcp_server/maint_tools/evidence.h"
#include "core/automation/mcp_server/maint_tools/maint_tools.h"
#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/unix_socket.h"
#include "core/control/server/paths.h"
#include "core/control/server/server.h"
#include "core/jobs/store/store.h"
#include "sidecar/control_client.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using jobs::state::JobState;
using nlohmann::json;
namespace maint_tools = mcp_server::maint_tools;

constexpr int kJobs = 10'000;
constexpr int kRepositories = 20;
constexpr int kCalls = 1'000;
constexpr int kWarmUpCalls = 50;
constexpr std::size_t kBundleBytes = 100 * 1024;
constexpr int kChecks = 40;
constexpr double kGoalRatio = 3;
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::string_view kNotRunning = "Corvandel is not running. Open the desktop app and try again";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string file_bytes(const fs::path& file) {
  util::UniqueFd fd = check(util::open_fd(file.c_str(), O_RDONLY | O_CLOEXEC));
  return check(util::read_all(fd.get()));
}

// A private home, data folders and Corvandel home, as every process of the
// run sees them.
struct Setting {
  TempRoot temp;
  fs::path root = fs::canonical(temp.path);
  fs::path home = root / "corvandel";
  fs::path project = root / "project";

  Setting() {
    fs::create_directories(home);
    fs::create_directories(project);
  }

  // `control_home` is where the program looks for the control socket.
  util::Command command(const std::string& program, const std::vector<std::string>& args,
                        const fs::path& control_home) const {
    util::Command command = private_command(program, root, control_home);
    command.args(args).current_dir(project);
    return command;
  }
};

// A child spoken to in lines on its standard streams; its standard error
// goes to a file, shown when it ends early.
class LineChild {
 public:
  LineChild(util::Command command, fs::path errors) : errors_(std::move(errors)) {
    util::UniqueFd err = check(util::open_fd(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_fd(err.get());
    child_ = check(util::spawn(command));
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() { finish(); }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    check(util::write_all(child_.stdin_pipe().get(), text.data(), text.size()));
  }
  std::string ask(const std::string& line) {
    send(line);
    return next_line();
  }
  std::string next_line() {
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error(fmt::format("{} ended: {}", errors_.stem().native(), text_of(errors_)));
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Ends its input and waits for it.
  void finish() {
    if (!child_.stdin_pipe()) return;
    child_.stdin_pipe().reset();
    (void)child_.wait();
  }

 private:
  fs::path errors_;
  util::Child child_;
  std::string pending_;
};

// The desktop without a window. Its setup starts the control server and a
// background scheduler, which outlives it and is stopped after it.
class Desktop {
 public:
  explicit Desktop(const Setting& setting)
      : tasks_(setting.home / "tasks"),
        harness_(setting.command(CORVANDEL_HARNESS_BINARY, {"--project", setting.project.native()}, setting.home),
                 setting.root / "harness.err") {
    // The first answer comes once setup, and with it the control server,
    // is done.
    harness_.send(json{{"id", 1}, {"window", "main"}, {"cmd", "approvals_pending"}, {"args", json::object()}}.dump());
    for (json line = json::parse(harness_.next_line());; line = json::parse(harness_.next_line())) {
      if (line.value("id", 0) != 1) continue;
      if (line["ok"] != true) throw std::runtime_error("the harness failed its first command: " + line.dump());
      return;
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop() {
    harness_.finish();
    automations::background::BackgroundScheduler scheduler(tasks_, CORVANDEL_HARNESS_BINARY);
    const auto status = scheduler.status();
    if (status.running) (void)scheduler.stop_owner(status.owner);
  }

 private:
  fs::path tasks_;
  LineChild harness_;
};

// An agent's MCP client of `corvandel mcp`, which finds the control socket
// in `control_home`.
class Agent {
 public:
  Agent(const Setting& setting, const fs::path& control_home, const std::string& name)
      : mcp_(setting.command(CORVANDEL_SIDECAR_BINARY, {"mcp"}, control_home), setting.root / (name + ".err")) {
    mcp_.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    mcp_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  std::string call(const std::string& request) { return mcp_.ask(request); }

 private:
  LineChild mcp_;
};

std::string get_job_request(int id, const std::string& job_id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "get_job"}, {"arguments", {{"job_id", job_id}}}}}}
      .dump();
}

// A tool's answer: the result on success, else the refusal's text.
struct Answer {
  bool ok = false;
  std::string refusal;
  json result;
};

Answer mcp_answer(const std::string& line, int id) {
  const json message = json::parse(line);
  if (message.value("id", -1) != id || !message.contains("result")) {
    throw std::runtime_error("not the answer to tools/call " + std::to_string(id) + ": " + line);
  }
  const json& result = message["result"];
  const std::string text = result.at("content").at(0).at("text");
  if (result.value("isError", false)) return {false, text, nullptr};
  return {true, "", json::parse(text)};
}

Answer tool_answer(const control::protocol::CallResult& result) {
  if (!result) return {false, result.error().message, nullptr};
  return {true, "", *result};
}

// One call as `corvandel mcp` makes it: a connection of its own with its
// hello, then the call; each part timed.
struct SocketCall {
  control::protocol::CallResult result;
  double hello_ms = 0;
  double call_ms = 0;
};

SocketCall socket_call(const control::paths::ControlPaths& paths, const json& arguments) {
  SocketCall call;
  auto start = Clock::now();
  auto client = sidecar::ControlClient::connect(paths);
  call.hello_ms = ms_since(start);
  if (!client) {
    call.result = tl::unexpected(client.error());
    return call;
  }
  start = Clock::now();
  call.result = client->call("get_job", arguments);
  call.call_ms = ms_since(start);
  return call;
}

// The job the store holds, with its evidence.
struct PolledJob {
  std::string id;
  fs::path bundle;
  std::string digest;
};

// The bulk of the run's evidence, a log of plain ASCII so that the
// document's size is exact.
std::string bundle_document() {
  json checks = json::array();
  for (int n = 0; n < kChecks; ++n) {
    checks.push_back({{"id", fmt::format("check-{:02}", n)},
                      {"command", fmt::format("make test SHARD={}", n)},
                      {"observation", {{"exit_code", 0}, {"duration_ms", 1200 + 37 * n}}}});
  }
  json document = {{"verified", true}, {"summary", "the parser accepts empty input again"},
                   {"checks", checks}, {"log", ""}};
  const std::size_t rest = kBundleBytes - document.dump().size();
  std::string log;
  for (int line = 0; log.size() < rest; ++line) log += fmt::format("[{:05}] step ok; ", line);
  log.resize(rest);
  document["log"] = log;
  std::string text = document.dump();
  if (text.size() != kBundleBytes) throw std::runtime_error("the bundle is not 100 KiB");
  return text;
}

jobs::model::NewJob new_job(int n) {
  jobs::model::NewJob job;
  job.tenant_id = "local";
  job.owner = "agent-1";
  job.repository = fmt::format("octo/repo-{}", n % kRepositories);
  job.repository_id = static_cast<std::uint64_t>(1000 + n % kRepositories);
  job.issue_number = static_cast<std::uint64_t>(n + 1);
  job.policy_revision = "r1";
  job.branch = fmt::format("corvandel/issue-{}", n + 1);
  return job;
}

// Moves the job as a run would until its evidence is written, with the
// bundle's ref and digest.
void run_to_evidence(jobs::store::JobStore& store, const PolledJob& job, const std::string& ref,
                     std::int64_t now) {
  auto lease = check(store.acquire_lease("local", job.id, "bench-run", 600'000, now));
  for (JobState to : {JobState::Admitted, JobState::Claimed, JobState::Preparing, JobState::Reproducing,
                      JobState::Running, JobState::Checking, JobState::EvidenceGenerating}) {
    jobs::store::JobChange change;
    change.detail = "bench";
    if (to == JobState::Running) {
      change.current_provider = std::optional<std::string>("claude");
      change.count_attempt = true;
      change.head_sha = std::string(40, 'a');
    }
    if (to == JobState::EvidenceGenerating) {
      change.evidence_ref = ref;
      change.evidence_sha256 = job.digest;
    }
    check(store.advance(lease, to, change, ++now));
  }
  check(store.release_lease(lease));
}

// 10,000 jobs through the store, one at a time as runs make them; the one
// in the middle is the one polled.
PolledJob fill(const fs::path& home) {
  auto store = check(jobs::store::JobStore::open(home));
  // Not what is timed: unsynced, the jobs take seconds instead of minutes.
  // The setting ends with this connection.
  check(store.db().exec("PRAGMA synchronous=OFF"));
  PolledJob polled;
  for (int n = 0; n < kJobs; ++n) {
    auto created = check(store.create_or_get(new_job(n), kStart + n));
    if (n == kJobs / 2) polled.id = created.job.job_id;
  }
  const std::string ref = "maintenance-evidence/" + polled.id;
  fs::create_directories(home / ref);
  polled.bundle = home / ref / "evidence.json";
  const std::string document = bundle_document();
  std::ofstream(polled.bundle, std::ios::binary) << document;
  polled.digest = util::sha256_hex(document);
  run_to_evidence(store, polled, ref, kStart + kJobs);
  return polled;
}

// The full view must show the polled job with its evidence verified.
void check_view(const Answer& answer, const PolledJob& job) {
  const json& view = answer.result.at("job");
  const json& evidence = view.at("evidence");
  if (view.at("job_id") != job.id || view.at("state") != "evidence_generating" ||
      evidence.at("digest") != job.digest || evidence.at("verified") != true ||
      view.at("checks").size() != static_cast<std::size_t>(kChecks)) {
    throw std::runtime_error("get_job answered another view: " + answer.result.dump().substr(0, 2000));
  }
}

// Echoes each line it reads over one connection, on a thread of its own
// that ends when the client goes.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& socket) : listener_(check(util::unix_socket::listen_at(socket))) {
    thread_ = std::thread([this] { serve(); });
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() { thread_.join(); }

 private:
  void serve() {
    util::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    std::string pending;
    char chunk[65536];
    for (ssize_t n; (n = ::read(peer.get(), chunk, sizeof chunk)) > 0;) {
      pending.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = pending.rfind('\n');
      if (end == std::string::npos) continue;
      if (!util::unix_socket::send_all(peer.get(), std::string_view(pending).substr(0, end + 1))) return;
      pending.erase(0, end + 1);
    }
  }

  util::UniqueFd listener_;
  std::thread thread_;
};

// One floor sample, by part, in milliseconds.
struct FloorSample {
  double echo = 0;
  double row = 0;
  double digest = 0;
  double total() const { return echo + row + digest; }
};

// The least get_job needs: one line each way over a Unix socket, the job's
// row, and the bundle's digest.
class Floor {
 public:
  Floor(const fs::path& home, const fs::path& socket, const PolledJob& job, std::string line)
      : job_(job), line_(std::move(line) + "\n"), server_(socket),
        client_(check(util::unix_socket::connect_to(socket))),
        db_(check(util::Database::open(home / "maintenance-claims" / "maintenance-claims.sqlite3",
                                       {.read_only = true}))),
        row_(check(db_.prepare("SELECT * FROM jobs WHERE tenant_id = ?1 AND job_id = ?2"))) {
    check(row_.bind_text(1, "local"));
    check(row_.bind_text(2, job_.id));
  }
  ~Floor() { client_.reset(); }

  FloorSample sample() {
    FloorSample sample;
    auto start = Clock::now();
    echo();
    sample.echo = ms_since(start);
    start = Clock::now();
    read_row();
    sample.row = ms_since(start);
    start = Clock::now();
    if (util::sha256_hex(file_bytes(job_.bundle)) != job_.digest) throw std::runtime_error("the bundle changed");
    sample.digest = ms_since(start);
    return sample;
  }

 private:
  void echo() {
    check(util::unix_socket::send_all(client_.get(), line_));
    std::size_t got = 0;
    char chunk[65536];
    while (got < line_.size()) {
      const ssize_t n = ::read(client_.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the echo server ended");
      got += static_cast<std::size_t>(n);
    }
  }
  void read_row() {
    if (check(row_.step()) != util::StepResult::Row) throw std::runtime_error("the job's row is missing");
    std::size_t bytes = 0;
    for (int column = 0; column < row_.column_count(); ++column) bytes += row_.column_text(column).size();
    benchmark::DoNotOptimize(bytes);
    check(row_.reset());
  }

  const PolledJob& job_;
  std::string line_;
  EchoServer server_;
  util::UniqueFd client_;
  util::Database db_;
  util::Statement row_;
};

// The control server with the maintenance tools as its call handler, in
// this process: the way to the tools without the rest of the desktop, and
// the way there on a build whose desktop does not route get_job yet.
control::server::ControlServer bare_server(const fs::path& folder, const maint_tools::ToolContext& context) {
  return check(control::server::ControlServer::start(
      control::paths::ControlPaths::in_dir(folder),
      [&context](control::protocol::Method method, const json& params,
                 const std::stop_token&) -> control::protocol::CallResult {
        return maint_tools::serve(context, method, params);
      }));
}

// The samples of one path, kept after the warm-up.
struct Figures {
  std::vector<double> desktop, bare, socket, hello, call, body, fresh_thread, open, inspect, floor, echo, row, digest;
};

// Every answer of a path must be its first one's kind: the view, or the
// same refusal.
class Expected {
 public:
  Expected(Answer first, const PolledJob& job) : first_(std::move(first)), job_(job) {
    if (!first_.ok && first_.refusal == kNotRunning) throw std::runtime_error("no control server answers");
    if (first_.ok) check_view(first_, job_);
  }
  void check(const Answer& answer) const {
    if (answer.ok != first_.ok || answer.refusal != first_.refusal) {
      throw std::runtime_error("get_job changed its answer: " + answer.refusal);
    }
    if (answer.ok) check_view(answer, job_);
  }
  const Answer& first() const { return first_; }

 private:
  Answer first_;
  const PolledJob& job_;
};

void print_line(std::string_view what, const std::vector<double>& samples) {
  fmt::print("  {:<66} p50 {:7.3f} ms, p99 {:7.3f} ms\n", what, percentile(samples, 0.5), percentile(samples, 0.99));
}

void print_ratio(std::string_view path, const Answer& first, const std::vector<double>& samples, double floor) {
  const double ratio = percentile(samples, 0.5) / floor;
  if (!first.ok) {
    fmt::print("ratio of the p50s, {}: none, get_job did not answer there\n", path);
    return;
  }
  fmt::print("ratio of the p50s, {}: {:.2f} (goal <= {}): {}\n", path, ratio, kGoalRatio,
             ratio <= kGoalRatio ? "met" : "missed");
}

void report(benchmark::State& state, const Figures& figures, const Expected& desktop, const Expected& bare,
            std::size_t answer_bytes) {
  const double floor = percentile(figures.floor, 0.5);
  record(state, "desktop_answers", desktop.first().ok ? 1 : 0);
  record(state, "get_job_p50_ms", percentile(figures.desktop, 0.5));
  record(state, "get_job_p99_ms", percentile(figures.desktop, 0.99));
  record(state, "bare_server_p50_ms", percentile(figures.bare, 0.5));
  record(state, "bare_server_p99_ms", percentile(figures.bare, 0.99));
  record(state, "tool_body_p50_ms", percentile(figures.body, 0.5));
  record(state, "floor_p50_ms", floor);
  record(state, "floor_p99_ms", percentile(figures.floor, 0.99));
  record(state, "ratio", percentile(figures.desktop, 0.5) / floor);
  record(state, "bare_server_ratio", percentile(figures.bare, 0.5) / floor);
  fmt::print("{} jobs, a {} KiB evidence bundle, {} calls of each after {} warm-up calls; get_job's MCP answer "
             "{} bytes\n",
             kJobs, kBundleBytes / 1024, kCalls, kWarmUpCalls, answer_bytes);
  for (const auto* path : {&desktop, &bare}) {
    if (!path->first().ok) {
      fmt::print("GET_JOB DOES NOT ANSWER THROUGH THE {}: \"{}\". Its figures time that refusal's round trip, not "
                 "get_job's.\n",
                 path == &desktop ? "DESKTOP" : "BARE CONTROL SERVER", path->first().refusal);
    }
  }
  const std::pair<std::string_view, const std::vector<double>*> rows[] = {
      {"get_job: corvandel mcp, control socket, desktop (harness), store", &figures.desktop},
      {"  control socket: the sidecar's client, connect to answer", &figures.socket},
      {"    connect and hello", &figures.hello},
      {"    the call", &figures.call},
      {"get_job: corvandel mcp, bare control server in this process", &figures.bare},
      {"  the tool's body in this process (maint_tools::serve)", &figures.body},
      {"    the same on a thread started for it (timed apart, after)", &figures.fresh_thread},
      {"    opening the store, when no kept one serves (JobStore::open)", &figures.open},
      {"    the evidence found, digested and parsed (evidence::inspect)", &figures.inspect},
      {"floor: echo + row + SHA-256", &figures.floor},
      {"  JSON line of the answer's size echoed over a Unix socket", &figures.echo},
      {"  the job's row by one prepared SQLite statement", &figures.row},
      {"  the bundle read and digested (util::sha256_hex)", &figures.digest},
  };
  for (const auto& [what, samples] : rows) print_line(what, *samples);
  print_ratio("through the desktop", desktop.first(), figures.desktop, floor);
  print_ratio("through the bare control server", bare.first(), figures.bare, floor);
  struct Row {
    const char* figure;
    bool answers;
    double ours;
    double anchor;
  };
  const Row rows_with_goal[] = {
      {"get_job via corvandel mcp and the desktop, p50 (anchor: floor)", desktop.first().ok,
       percentile(figures.desktop, 0.5), floor},
      {"get_job via corvandel mcp and the desktop, p99 (anchor: floor's p99)", desktop.first().ok,
       percentile(figures.desktop, 0.99), percentile(figures.floor, 0.99)},
      {"get_job via corvandel mcp and a bare control server, p50 (anchor: floor)", bare.first().ok,
       percentile(figures.bare, 0.5), floor},
  };
  for (const Row& row : rows_with_goal) {
    if (row.answers) result_at_most(row.figure, row.ours, row.anchor, "ms", kGoalRatio);
    else result_skipped(row.figure, fmt::format("<= {}x", kGoalRatio), "get_job does not answer there");
  }
}

// One timed call; `work` gives the answer, which is checked after the clock
// stops.
template <class Work>
double timed(const Expected& expected, Work&& work) {
  const auto start = Clock::now();
  const Answer answer = work();
  const double ms = ms_since(start);
  expected.check(answer);
  return ms;
}

void BM_GetJobAgainstFloor(benchmark::State& state) {
  Setting setting;
  const PolledJob job = fill(setting.home);
  const maint_tools::ToolContext context{auth::AuthContext::local_owner({}), {.home = setting.home}};
  const json arguments = {{"job_id", job.id}};
  const auto paths = control::paths::ControlPaths::in_dir(setting.home);
  const fs::path bare_folder = setting.root / "bare";
  auto server = bare_server(bare_folder, context);
  Desktop desktop(setting);
  Agent agent(setting, setting.home, "mcp");
  Agent bare_agent(setting, bare_folder, "mcp-bare");

  int id = 0;
  std::string line;
  auto via = [&](Agent& through) {
    const int call = ++id;
    line = through.call(get_job_request(call, job.id));
    return mcp_answer(line, call);
  };
  const Expected by_desktop(via(agent), job);
  const std::string desktop_line = line;
  const Expected by_bare(via(bare_agent), job);
  const Expected by_body(tool_answer(maint_tools::serve(context, control::protocol::Method::GetJob, arguments)), job);
  // The echo carries a line of the view's size wherever one came.
  const std::string answer_line = by_desktop.first().ok || !by_bare.first().ok ? desktop_line : line;
  Floor floor(setting.home, setting.root / "echo.sock", job, answer_line);
  auto store = check(jobs::store::JobStore::open(setting.home));
  const jobs::model::Job record = *check(store.get("local", job.id));

  Figures figures;
  const double load_before = load_average();
  for (auto _ : state) {
    for (int call = 0; call < kWarmUpCalls + kCalls; ++call) {
      const FloorSample part = floor.sample();
      const double body_ms = timed(by_body, [&] {
        return tool_answer(maint_tools::serve(context, control::protocol::Method::GetJob, arguments));
      });
      const double open_ms = 1000 * seconds_of([&] { check(jobs::store::JobStore::open(setting.home)); });
      const double inspect_ms = 1000 * seconds_of([&] {
        const auto inspected = maint_tools::evidence::inspect(store, record);
        if (!inspected || !inspected->verified) throw std::runtime_error("the evidence did not verify");
      });
      const SocketCall direct = socket_call(paths, arguments);
      by_desktop.check(tool_answer(direct.result));
      const double bare_ms = timed(by_bare, [&] { return via(bare_agent); });
      const double desktop_ms = timed(by_desktop, [&] { return via(agent); });
      if (call < kWarmUpCalls) continue;
      figures.desktop.push_back(desktop_ms);
      figures.bare.push_back(bare_ms);
      figures.socket.push_back(direct.hello_ms + direct.call_ms);
      figures.hello.push_back(direct.hello_ms);
      figures.call.push_back(direct.call_ms);
      figures.body.push_back(body_ms);
      figures.open.push_back(open_ms);
      figures.inspect.push_back(inspect_ms);
      figures.floor.push_back(part.total());
      figures.echo.push_back(part.echo);
      figures.row.push_back(part.row);
      figures.digest.push_back(part.digest);
    }
    for (int call = 0; call < kWarmUpCalls + kCalls; ++call) {
      const double fresh_thread_ms = 1000 * seconds_of([&] {
        std::thread([&] { (void)maint_tools::serve(context, control::protocol::Method::GetJob, arguments); }).join();
      });
      if (call >= kWarmUpCalls) figures.fresh_thread.push_back(fresh_thread_ms);
    }
  }
  report(state, figures, by_desktop, by_bare, answer_line.size());
  fmt::print("load {:.2f} before, {:.2f} after\n", load_before, load_average());
}

}  // namespace

BENCHMARK(BM_GetJobAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
