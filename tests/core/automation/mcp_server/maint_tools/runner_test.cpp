#include "core/automation/mcp_server/maint_tools/runner.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/runner_internal.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/jobs/store/store.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::maint_tools::runner {
namespace {

namespace fs = std::filesystem;
using jobs::state::JobState;
using nlohmann::json;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

using Vars = std::map<std::string, std::string>;

// Built with the full length of a key, because the environment test expects the variable holding
// it to be dropped for its value; the variable's name gives nothing away.
const std::string kAccessKey = "cvk_op_0123456789ab_" + std::string(64, 'f');

fs::path fake_run_script() { return corvandel::testing::fixtures_dir() / "maint" / "fake_run.py"; }

// A new queued job of the tenant "local" for the issue.
std::string create_job(jobs::store::JobStore& job_store, std::uint64_t issue, std::int64_t now) {
  // Everything but the issue number is fixed, so callers count the issue up to get a separate job
  // from create_or_get each time.
  jobs::model::NewJob job;
  job.tenant_id = "local";
  job.owner = "alice";
  job.repository = "octo/widgets";
  job.repository_id = 12;
  job.issue_number = issue;
  return job_store.create_or_get(job, now).value().job.job_id;
}

// Every case leaves its runs and their reapers finished before its folder
// goes: a reaper must not outlive the test that started it.
class RunLauncher : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(calls_dir); }
  // Runs after a failed assertion too, so a test that returns early still waits for its reapers
  // while the temporary folders exist.
  void TearDown() override { wait_for_reapers(); }

  // The fake run program with these variables, as its own program path.
  fs::path fake(const std::string& name, const Vars& vars = {}) {
    // Each value is shell-quoted because cases pass newlines, spaces and raw bytes. The variables
    // live in the script and not in the test's own environment, so two fakes can behave
    // differently at the same time.
    std::string body = "export CORVANDEL_FAKE_RUN_DIR=" + util::shell_quote(calls_dir.string()) + "\n";
    for (const auto& [variable, value] : vars) body += "export " + variable + "=" + util::shell_quote(value) + "\n";
    // With exec, Python takes over the shell's process: the launcher's child is then the fake
    // itself, and its exit code, signal, pid and session are the ones observed.
    body += "exec /usr/bin/python3 " + util::shell_quote(fake_run_script().string()) + " \"$@\"\n";
    const fs::path program = tmp / "programs" / name;
    write_script(program, body);
    return program;
  }

  // Passing nullopt leaves the program unset, which makes the launcher look for the sidecar
  // through CORVANDEL_CLI.
  EngineConfig config(const std::optional<fs::path>& program) const {
    EngineConfig engine;
    engine.home = home;
    engine.corvandel = program;
    return engine;
  }

  // Opens the store anew on each call, so a read sees what the reaper has written since and no
  // handle is kept between steps.
  jobs::store::JobStore store() { return jobs::store::JobStore::open(home).value(); }

  std::string queued_job() {
    auto job_store = store();
    return create_job(job_store, ++issue_, jobs::now_ms());
  }

  // The first value() unwraps the result of the read, the second the job itself; a missing job
  // throws and ends the test.
  jobs::model::Job job(const std::string& id) { return store().get("local", id).value().value(); }

  // The issue is fixed at 7 although queued_job numbers its jobs 1, 2, 3 and so on. The job is
  // found by its id, and 7 is what the recorded --issue argument has to show.
  RunRequest request(const std::string& job_id,
                     std::optional<std::vector<std::string>> provider_order = std::nullopt) const {
    return RunRequest{"octo/widgets", "maintenance", job_id, "local", 7, std::move(provider_order)};
  }

  // The calls the fake has recorded so far, complete lines only.
  std::vector<json> calls() const {
    // Tests poll this while a fake may be in the middle of writing. Parsing with exceptions off
    // turns a half-written line into a discarded value, which is skipped now and picked up by a
    // later poll.
    std::istringstream lines(read_file(calls_dir / "calls.jsonl"));
    std::vector<json> out;
    for (std::string line; std::getline(lines, line);) {
      json call = json::parse(line, nullptr, false);
      if (!call.is_discarded()) out.push_back(std::move(call));
    }
    return out;
  }

  // Leaves out the help probes, which the same fake records in the same file. The number of probes
  // is therefore calls().size() minus runs().size().
  std::vector<json> runs() const {
    std::vector<json> out;
    for (json& call : calls()) {
      if (call["args"] != json({"maint", "run", "--help"})) out.push_back(std::move(call));
    }
    return out;
  }

  // The recorded run of the job, once there is one.
  std::optional<json> run_of(const std::string& id) const {
    // Matches on the job id the run received in its environment, so earlier runs in the same file
    // don't count. The empty default covers a call recorded without that variable.
    for (json& run : runs()) {
      if (run["env"].value("CORVANDEL_MCP_JOB", "") == id) return std::move(run);
    }
    return std::nullopt;
  }

  // Waits for the reaper, which fails the job some time after start has already answered.
  jobs::model::Job failed(const std::string& id) {
    wait_until([&] { return job(id).state == JobState::Failed; });
    return job(id);
  }

  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path calls_dir = tmp / "calls";
  std::uint64_t issue_ = 0;
};

// Each case starts a run that ends without touching its job, and expects one message made of how
// it exited and the last readable line of its log.
TEST_F(RunLauncher, ARunThatDiesBeforeTouchingItsJobFailsItWithTheLastLineOfItsLog) {
  const std::string kExited = "the runner exited with ";
  const std::string kBefore = " before it started the job: ";
  // Leftover bytes of a character at the cut, then a clear last line.
  std::string long_log = "x" + [] {
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += "é";
    return accents;
  }() + "\n";
  // The x and 3000 two-byte characters and a newline make 6002 bytes; 3984 y and the 14-byte
  // ending bring the log to exactly 10000.
  long_log += std::string(10000 - long_log.size() - 14, 'y') + "\nclear reason\n";
  ASSERT_EQ(long_log.size(), 10000u);
  // A byte of the form 10xxxxxx continues a UTF-8 character. After the single x each é starts at
  // an odd offset, so an even offset is the middle of one. This guards the test's own setup: if
  // kTailBytes changed and the cut fell elsewhere, the case would no longer test a split
  // character.
  ASSERT_EQ(static_cast<unsigned char>(long_log[long_log.size() - kTailBytes]) & 0xC0, 0x80);
  std::string accented_line;
  for (int i = 0; i < 300; ++i) accented_line += "é";
  // One line longer than the end that is read, cut inside a character.
  std::string one_long_line = "x";
  // The line takes 1 + 5000 + 1 = 5002 bytes, so the tail holds no earlier line break and the
  // message must come from the middle of the line.
  for (int i = 0; i < 2500; ++i) one_long_line += "é";
  one_long_line += "\n";
  ASSERT_EQ(static_cast<unsigned char>(one_long_line[one_long_line.size() - kTailBytes]) & 0xC0, 0x80);
  struct Case {
    std::string name;
    Vars vars;
    std::string earlier_log;  // what the log held before this run
    std::string message;
  };
  // The cases pin down how the line is chosen and shown. Blank lines at the end are passed over,
  // also when they hold only spaces, tabs or a carriage return, while the spaces around "last one"
  // stay. Paths and keys are masked, an invalid byte becomes the replacement character, and 300
  // accented letters are cut to 240 characters, not bytes. In "cut line" the stray half character
  // is dropped, so the text begins with a whole é.
  const std::vector<Case> cases = {
      {"silent", {{"CORVANDEL_FAKE_RUN_EXIT", "2"}}, "", kExited + "2" + kBefore + "no output"},
      {"signal", {{"CORVANDEL_FAKE_RUN_SIGNAL", std::to_string(SIGKILL)}, {"CORVANDEL_FAKE_RUN_STDERR", "dying\n"}},
       "", kExited + "a signal" + kBefore + "dying"},
      {"paths", {{"CORVANDEL_FAKE_RUN_EXIT", "1"}, {"CORVANDEL_FAKE_RUN_STDOUT", "boom /tmp/work/x.txt\n\n\n"}}, "",
       kExited + "1" + kBefore + "boom <host path>"},
      {"cut", {{"CORVANDEL_FAKE_RUN_EXIT", "3"}}, long_log, kExited + "3" + kBefore + "clear reason"},
      {"cut line", {{"CORVANDEL_FAKE_RUN_EXIT", "3"}}, one_long_line,
       kExited + "3" + kBefore + util::first_chars(accented_line, 240)},
      {"line ends",
       {{"CORVANDEL_FAKE_RUN_EXIT", "4"}, {"CORVANDEL_FAKE_RUN_STDERR", "first\r\n  last one \r\n \t \r\n"}}, "",
       kExited + "4" + kBefore + "  last one "},
      {"invalid bytes", {{"CORVANDEL_FAKE_RUN_EXIT", "5"}, {"CORVANDEL_FAKE_RUN_STDOUT", "bad \xff byte\n"}}, "",
       kExited + "5" + kBefore + "bad \xEF\xBF\xBD byte"},
      {"secret",
       {{"CORVANDEL_FAKE_RUN_EXIT", "6"}, {"CORVANDEL_FAKE_RUN_STDERR", "key sk-proj-abcdefghijklmnop1234\n"}}, "",
       kExited + "6" + kBefore + "key [REDACTED]"},
      {"long line", {{"CORVANDEL_FAKE_RUN_EXIT", "7"}, {"CORVANDEL_FAKE_RUN_STDOUT", accented_line + "\n"}}, "",
       kExited + "7" + kBefore + util::first_chars(accented_line, 240)},
  };
  for (const Case& c : cases) {
    const std::string id = queued_job();
    // The log is named after the job, so it can be filled before the start. Since the runs of
    // these cases print nothing, the reported line has to come from this earlier text.
    if (!c.earlier_log.empty()) write_file(home / "maintenance-runs" / (id + ".log"), c.earlier_log, 0600);
    // The answer is the same in every case: it says only that the process was started, and the
    // failure is known later.
    const json answer = start(config(fake(c.name, c.vars)), request(id));
    EXPECT_EQ(answer, json({{"started", true}, {"detail", "corvandel maint run started for this job"}})) << c.name;
    const jobs::model::Job done = failed(id);
    ASSERT_TRUE(done.failure) << c.name;
    EXPECT_EQ(done.failure->detail, c.message) << c.name;
    EXPECT_EQ(done.failure->category, jobs::model::FailureCategory::Internal) << c.name;
    EXPECT_FALSE(done.lease_owner) << c.name;
    const auto events = store().events("local", id, 0, 100).value();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().to_state, JobState::Failed) << c.name;
    // The reaper works inside the process that called start, here the test itself, so its name
    // carries the test's own pid.
    EXPECT_EQ(events.back().actor, "mcp-reaper-" + std::to_string(::getpid())) << c.name;
    EXPECT_EQ(events.back().detail, c.message) << c.name;
  }
}

// The reaper must not fail a job whose run exited with 0, nor one that was changed or leased after
// the start, however the run ended.
TEST_F(RunLauncher, ARunThatEndedWellOrWorkedOnItsJobIsLeftAlone) {
  const fs::path gate = tmp / "gate";
  struct Case {
    std::string name;
    Vars vars;
    // What the run does to its job while it runs (the test does it for it).
    std::function<void(jobs::store::JobStore&, const std::string&)> work;
    JobState state;
  };
  // The time is set a second ahead so that the change is later than the start of the run, even
  // when both happen within one millisecond.
  auto take = [](jobs::store::JobStore& job_store, const std::string& id) {
    return job_store.acquire_lease("local", id, "the-run", 600'000, jobs::now_ms() + 1000).value();
  };
  // Last comes the subtlest case: after taking and releasing a lease the job is queued and
  // unleased again, just as before, so only the time of its last change tells that someone worked
  // on it.
  const std::vector<Case> cases = {
      {"exit 0", {}, nullptr, JobState::Queued},
      {"moved on", {{"CORVANDEL_FAKE_RUN_EXIT", "1"}},
       [&](jobs::store::JobStore& job_store, const std::string& id) {
         (void)job_store.advance(take(job_store, id), JobState::Admitted, {}, jobs::now_ms() + 1000).value();
       },
       JobState::Admitted},
      {"holds a lease", {{"CORVANDEL_FAKE_RUN_SIGNAL", std::to_string(SIGKILL)}},
       [&](jobs::store::JobStore& job_store, const std::string& id) { (void)take(job_store, id); },
       JobState::Queued},
      {"touched it", {{"CORVANDEL_FAKE_RUN_EXIT", "2"}},
       [&](jobs::store::JobStore& job_store, const std::string& id) {
         ASSERT_TRUE(job_store.release_lease(take(job_store, id)));
       },
       JobState::Queued},
  };
  for (const Case& c : cases) {
    // The gate left open by the previous case would let this run end before its work was done.
    std::filesystem::remove(gate);
    Vars vars = c.vars;
    vars["CORVANDEL_FAKE_RUN_GATE"] = gate.string();
    const std::string id = queued_job();
    // The fake's record grows over all cases, so a new run shows as a higher count, not as a first
    // entry.
    const std::size_t before = runs().size();
    ASSERT_EQ(start(config(fake(c.name, vars)), request(id))["started"], true) << c.name;
    // Once its call is recorded the run is alive and held at the gate, so the work below falls
    // between its start and its end.
    wait_until([&] { return runs().size() > before; });
    if (c.work) {
      auto job_store = store();
      c.work(job_store, id);
    }
    write_file(gate, "");
    // That nothing happened can't be polled for. Only after the reapers are done does an unchanged
    // job prove that it was left alone.
    wait_for_reapers();
    const jobs::model::Job after = job(id);
    EXPECT_EQ(after.state, c.state) << c.name;
    EXPECT_FALSE(after.failure) << c.name;
  }
}

// Starts one program with three provider orders and compares the arguments, environment and
// process ids that each run recorded.
TEST_F(RunLauncher, TheRunGetsItsArgumentsItsOwnSessionAndNoneOfOurTokens) {
  ScopedEnv token("CORVANDEL_MCP_TOKEN", "secret-token");
  ScopedEnv lower_token("corvandel_mcp_token", "secret-token");
  // Neither the name nor the surrounding whitespace may hide the key: the variable has to be gone
  // from the run's environment.
  ScopedEnv key("SOME_ACCESS", "  " + kAccessKey + "\n");
  ScopedEnv github("GITHUB_TOKEN", "gh-kept");
  // This and the next variable hold wrong values on purpose. The run must see its own job id and
  // the configured home instead of inheriting these.
  ScopedEnv stale_job("CORVANDEL_MCP_JOB", "job-stale");
  ScopedEnv other_home("CORVANDEL_HOME", (tmp / "elsewhere").string());
  const fs::path program = fake("run");
  // Its help read once beforehand, unhurried: start asks the same probe.
  ASSERT_TRUE(pins_providers_within(program, testing::kUnhurried));
  const std::vector<std::string> base = {"maint",   "run",      "--repo", "octo/widgets", "--label", "maintenance",
                                         "--issue", "7",        "--job-id"};
  struct Case {
    std::optional<std::vector<std::string>> order;
    std::vector<std::string> tail;
  };
  // No order and an empty order differ: nullopt adds no flag, while an empty list passes
  // --provider-order with an empty argument.
  const std::vector<Case> cases = {
      {std::nullopt, {"--json"}},
      {std::vector<std::string>{"claude", "codex"}, {"--json", "--provider-order", "claude,codex"}},
      {std::vector<std::string>{}, {"--json", "--provider-order", ""}},
  };
  for (const Case& c : cases) {
    const std::string id = queued_job();
    ASSERT_EQ(start(config(program), request(id, c.order))["started"], true);
    wait_until([&] { return run_of(id).has_value(); });
    const json run = *run_of(id);
    std::vector<std::string> expected = base;
    expected.push_back(id);
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(run["args"], json(expected));
    const json& env = run["env"];
    EXPECT_EQ(env["CORVANDEL_HOME"], home.string());
    EXPECT_EQ(env["CORVANDEL_MCP_JOB"], id);
    EXPECT_FALSE(env.contains("CORVANDEL_MCP_TOKEN"));
    EXPECT_FALSE(env.contains("corvandel_mcp_token"));
    EXPECT_FALSE(env.contains("SOME_ACCESS"));
    EXPECT_EQ(env["GITHUB_TOKEN"], "gh-kept") << "the lightest scrub keeps the GitHub tokens";
    // A process whose session and group ids both equal its pid leads both, so signals sent to the
    // launcher's process group or terminal don't reach the run.
    EXPECT_EQ(run["sid"], run["pid"]) << "the run leads a session of its own";
    EXPECT_EQ(run["pgid"], run["pid"]);
    EXPECT_NE(run["sid"].get<pid_t>(), ::getsid(0));
  }
  // The help was read once for this program, whatever the runs asked.
  EXPECT_EQ(calls().size() - runs().size(), 1u);
}

// Checks the modes and the content of the log once for a new folder and once for a folder and file
// that already exist with wider permissions.
TEST_F(RunLauncher, TheLogIsPrivateFromItsBirthAndKeepsEveryRunOfTheJob) {
  // The order matters: the first round creates the folder, which the second then widens to 0755.
  for (bool wide_before : {false, true}) {
    const std::string id = queued_job();
    const fs::path folder = home / "maintenance-runs";
    const fs::path log = folder / (id + ".log");
    if (wide_before) {
      fs::permissions(folder, fs::perms(0755));
      write_file(log, "earlier run\n", 0644);
    }
    const Vars output = {{"CORVANDEL_FAKE_RUN_STDOUT", "to stdout\n"}, {"CORVANDEL_FAKE_RUN_STDERR", "to stderr\n"}};
    const fs::path program = fake(wide_before ? "wide" : "fresh", output);
    ASSERT_EQ(start(config(program), request(id))["started"], true);
    wait_for_reapers();
    EXPECT_EQ(corvandel::testing::mode_of(folder), 0700u) << wide_before;
    EXPECT_EQ(corvandel::testing::mode_of(log), 0600u) << wide_before;
    const std::string text = read_file(log);
    EXPECT_NE(text.find("to stdout\n"), std::string::npos) << text;
    EXPECT_NE(text.find("to stderr\n"), std::string::npos) << text;
    // The earlier text must still stand at the front, so a run adds to the log and doesn't empty
    // it. In the first round the same check expects no such text.
    EXPECT_EQ(text.starts_with("earlier run\n"), wide_before) << text;
  }
}

// Each case makes start refuse for another reason, and the same words must reach both the caller
// and the job's failure.
TEST_F(RunLauncher, ARunThatCannotStartFailsItsJobAndSaysWhy) {
  const std::string kCannot = "the runner could not start: ";
  ScopedEnv no_cli("CORVANDEL_CLI", std::nullopt);
  // Its help read once beforehand, unhurried: start asks the same probe.
  const fs::path plain = fake("plain", {{"CORVANDEL_FAKE_RUN_HELP", "plain"}});
  ASSERT_FALSE(pins_providers_within(plain, testing::kUnhurried));
  struct Case {
    std::string name;
    // Called inside the loop and not while the table is built, because the steps change
    // CORVANDEL_CLI and the home folder and must take effect for their own case only.
    std::function<EngineConfig()> prepare;
    std::optional<std::vector<std::string>> order;
    std::string detail;
  };
  // The first two cases name no program, so the sidecar is looked up and the message says it can't
  // be located. The configured missing program gets the bare system error. An empty order is
  // refused like a filled one, since it would need the flag too.
  const std::vector<Case> cases = {
      {"no sidecar",
       [&] {
         ::setenv("CORVANDEL_CLI", (tmp / "nowhere" / "corvandel").c_str(), 1);
         return config(std::nullopt);
       },
       std::nullopt, kCannot + "cannot locate the corvandel binary: No such file or directory"},
      {"sidecar is a folder",
       [&] {
         fs::create_directories(tmp / "folder" / "corvandel");
         ::setenv("CORVANDEL_CLI", (tmp / "folder" / "corvandel").c_str(), 1);
         return config(std::nullopt);
       },
       std::nullopt, kCannot + "cannot locate the corvandel binary: not a regular file"},
      {"configured program missing", [&] { return config(tmp / "missing"); }, std::nullopt,
       kCannot + "No such file or directory"},
      {"log folder is a link",
       [&] {
         // The link needs the name maintenance-runs to be free, which the clean-up at the end of
         // each round provides. The link's path comes back masked in the message.
         fs::create_directories(home);
         fs::create_directories(tmp / "elsewhere");
         fs::create_directory_symlink(tmp / "elsewhere", home / "maintenance-runs");
         return config(fake("linked"));
       },
       std::nullopt, kCannot + "refusing to write through symlink <host path>"},
      {"no provider order", [&] { return config(plain); },
       std::vector<std::string>{"claude"},
       "this engine build has no `maint run --provider-order`; the run was not started"},
      {"no provider order, empty", [&] { return config(plain); },
       std::vector<std::string>{}, "this engine build has no `maint run --provider-order`; the run was not started"},
  };
  for (const Case& c : cases) {
    const std::string id = queued_job();
    const EngineConfig engine = c.prepare();
    EXPECT_EQ(start(engine, request(id, c.order)), json({{"started", false}, {"detail", c.detail}})) << c.name;
    const jobs::model::Job after = job(id);
    EXPECT_EQ(after.state, JobState::Failed) << c.name;
    ASSERT_TRUE(after.failure) << c.name;
    EXPECT_EQ(after.failure->detail, c.detail) << c.name;
    // For the linked folder this removes the link itself and not the folder behind it, so the next
    // case starts without either.
    fs::remove_all(home / "maintenance-runs");
  }
  EXPECT_TRUE(runs().empty()) << "nothing was started";
  // That one call is the probe before the loop. The two cases that ask for an order reuse its
  // answer, and the linked fake is never run at all.
  EXPECT_EQ(calls().size(), 1u) << "the plain program's help was read once";
}

// With no program configured, the fake named by CORVANDEL_CLI has to be the one that runs,
// recognisable by its exit code 2.
TEST_F(RunLauncher, TheDesktopRunsTheSidecarThatTheSharedRuleFinds) {
  ScopedEnv cli("CORVANDEL_CLI", fake("sidecar", {{"CORVANDEL_FAKE_RUN_EXIT", "2"}}).string());
  const std::string id = queued_job();
  ASSERT_EQ(start(config(std::nullopt), request(id))["started"], true);
  EXPECT_EQ(failed(id).failure->detail, "the runner exited with 2 before it started the job: no output");
  EXPECT_EQ(runs().size(), 1u);
}

// A reaper waiting for any child of the process would also collect this unrelated one, and its
// owner would then lose the exit code 7.
TEST_F(RunLauncher, TheReaperReapsItsOwnRunOnly) {
  util::Command other_command("/bin/sh");
  other_command.args({"-c", "exit 7"});
  util::Child other = util::spawn(other_command).value();
  corvandel::testing::wait_until_dead(other.id());  // a zombie that only its owner may reap
  const std::string id = queued_job();
  ASSERT_EQ(start(config(fake("exit", {{"CORVANDEL_FAKE_RUN_EXIT", "2"}})), request(id))["started"], true);
  (void)failed(id);
  wait_for_reapers();
  EXPECT_EQ(util::exit_code(other.wait().value()), 7);
}

// Calls mark_failed without a process, so that its conditions can be tried with chosen times
// instead of the clock.
TEST(RunLauncherMarkFailed, FailsOnlyAQueuedUnleasedJobThatNoRunChanged) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  // Must come before the store is opened below, since it shows that marking a job in a home that
  // doesn't exist creates nothing.
  mark_failed(home, "local", "job-0123456789abcdef", false, 0, "gone");
  EXPECT_FALSE(fs::exists(home)) << "no store is created";
  auto job_store = jobs::store::JobStore::open(home).value();
  std::uint64_t issue = 0;
  // Every job is created at time 1000, the value that started_at is compared with in the cases.
  auto create = [&] { return create_job(job_store, ++issue, 1000); };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string tenant;
    bool only_if_untouched;
    std::int64_t started_at;
    JobState state;
  };
  auto lease = [&](const std::string& id) {
    return job_store.acquire_lease("local", id, "someone", 600'000, 2000).value();
  };
  // A last change at 1000 and a start at 1000 count as untouched; with a start at 999 the change
  // came later and the job stays queued, unless the flag is off. The remaining cases have the flag
  // off and a start of 5000, so the lease, the new state or the wrong tenant alone must protect
  // the job.
  const std::vector<Case> cases = {
      {"untouched", nullptr, "local", true, 1000, JobState::Failed},
      {"changed after the start", nullptr, "local", true, 999, JobState::Queued},
      {"changed, flag off", nullptr, "local", false, 999, JobState::Failed},
      {"leased", [&](const std::string& id) { (void)lease(id); }, "local", false, 5000, JobState::Queued},
      {"moved on",
       [&](const std::string& id) { (void)job_store.advance(lease(id), JobState::Admitted, {}, 2000).value(); },
       "local", false, 5000, JobState::Admitted},
      {"another tenant's", nullptr, "acme", false, 5000, JobState::Queued},
  };
  for (const Case& c : cases) {
    const std::string id = create();
    if (c.prepare) c.prepare(id);
    mark_failed(home, c.tenant, id, c.only_if_untouched, c.started_at, "the run went away");
    // Reads as "local" even when the marking was done for "acme", because the job belongs to
    // "local" in all cases.
    const jobs::model::Job after = job_store.get("local", id).value().value();
    EXPECT_EQ(after.state, c.state) << c.name;
    if (c.state == JobState::Failed) {
      const auto expected = jobs::model::JobFailure::make(jobs::model::FailureCategory::Internal, "the run went away");
      EXPECT_EQ(after.failure, expected) << c.name;
      EXPECT_FALSE(after.lease_owner) << c.name;
    }
  }
}

class RunProgramProbe : public RunLauncher {};

TEST_F(RunProgramProbe, TheHelpOfEachProgramIsReadOnce) {
  // At 56 bytes a line this makes 112,000 bytes, well over 64 KiB. The flag is in every line, so a
  // false answer can only come from the size.
  std::string huge;
  for (int i = 0; i < 2000; ++i) huge += "  --provider-order and many more words to fill the help\n";
  struct Case {
    std::string name;
    std::optional<fs::path> program;
    bool pins;
  };
  const std::vector<Case> cases = {
      {"pins", fake("pins"), true},
      {"plain", fake("plain", {{"CORVANDEL_FAKE_RUN_HELP", "plain"}}), false},
      {"missing", tmp / "missing", false},
      {"a folder", tmp.path(), false},
      {"help over 64 KiB", [&] {
         // Written as a plain script and not through fake, so its probe leaves no entry in the
         // record and the count below stays at two.
         const fs::path program = tmp / "programs" / "huge";
         write_file(tmp / "huge.txt", huge);
         write_script(program, "cat " + util::shell_quote((tmp / "huge.txt").string()) + "\n");
         return program;
       }(), false},
  };
  for (const Case& c : cases) {
    // Unhurried: a busy machine must not run the probe out of time.
    EXPECT_EQ(pins_providers_within(*c.program, testing::kUnhurried), c.pins) << c.name;
    // Asks through the engine configuration this time; for the two fakes the remembered answer
    // must serve, as the call count shows.
    EXPECT_EQ(pins_providers(config(c.program)), c.pins) << c.name << ", asked again";
  }
  EXPECT_EQ(calls().size(), 2u) << "one probe per fake program";
  for (const json& call : calls()) EXPECT_EQ(call["args"], json({"maint", "run", "--help"}));
}

// Running out of time says nothing about the program, so that false must not be remembered as its
// answer.
TEST_F(RunProgramProbe, AProbeThatRunsOutOfTimeAnswersFalseAndIsAskedAgain) {
  const fs::path program = fake("stuck", {{"CORVANDEL_FAKE_RUN_HELP", "hang"}});
  EXPECT_FALSE(pins_providers_within(program, std::chrono::milliseconds(200)));
  // A hanging help goes with its probe.
  for (const json& call : calls()) corvandel::testing::wait_until_dead(call["pid"].get<pid_t>());
  // Overwrites the script at the path held in program. Had the earlier false been kept for this
  // path, the last check would fail.
  fake("stuck");  // the same path, now answering
  EXPECT_TRUE(pins_providers_within(program, testing::kUnhurried));
}

// Two threads ask about a program that hangs until a gate file appears, while the test asks about
// another one.
TEST_F(RunProgramProbe, AHangingProgramHoldsUpOnlyTheCallersThatAskAboutIt) {
  const fs::path gate = tmp / "gate";
  const fs::path stuck =
      fake("stuck", {{"CORVANDEL_FAKE_RUN_HELP", "hang"}, {"CORVANDEL_FAKE_RUN_GATE", gate.string()}});
  // Both threads add to it and the test reads it while they run, hence the atomic.
  std::atomic<int> stuck_answers{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 2; ++i) {
    askers.emplace_back([&] { stuck_answers += pins_providers_within(stuck, testing::kUnhurried) ? 1 : 0; });
  }
  // From here on the first probe is known to be under way and held at the gate.
  wait_until([&] { return calls().size() == 1; });
  // Would not return before the gate opens if one lock covered the probes of all programs.
  EXPECT_TRUE(pins_providers_within(fake("other"), testing::kUnhurried));
  EXPECT_EQ(stuck_answers.load(), 0) << "the stuck program's probe is still waiting";
  write_file(gate, "");
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(stuck_answers.load(), 2);
  std::size_t stuck_calls = 0;
  // The gate variable is exported only by the stuck fake, so it tells its calls from those of the
  // other program.
  for (const json& call : calls()) stuck_calls += call["env"].contains("CORVANDEL_FAKE_RUN_GATE") ? 1 : 0;
  EXPECT_EQ(stuck_calls, 1u) << "one probe for both callers";
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools::runner
