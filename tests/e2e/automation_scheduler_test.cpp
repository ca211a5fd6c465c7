// The background scheduler as a whole process: `corvandel-desktop
// --corvandel-scheduler <store>` with its own HOME and CORVANDEL_HOME,
// spoken to over its real control socket (each test's store folder has a
// socket name of its own), and the client handle that starts and stops it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/background/background.h"
#include "core/automation/github_store/github_store.h"
#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "core/base/util/time.h"
#include "core/base/util/unix_socket.h"
#include "core/base/util/uuid.h"
#include "core/work/automations/service.h"
#include "core/work/workflows/workflows.h"
#include "tests/e2e/worker_process.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
namespace automations = corvandel::automations;
namespace background = corvandel::automations::background;
namespace service = corvandel::automations::service;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using service::SchedulerStatus;

// A scheduler process of the test; its standard error goes to a file.
class Scheduler {
 public:
  // Takes over the child, so the destructor is what signals and reaps it. The path is only
  // remembered: the file is read anew on each call of stderr_text.
  Scheduler(util::Child child, fs::path err) : child_(std::move(child)), err_(std::move(err)) {}
  // The moved-from one holds no process.
  Scheduler(Scheduler&& other) noexcept
      : child_(std::exchange(other.child_, util::Child())), err_(std::move(other.err_)) {}
  // The id is checked first because a moved-from object holds an empty child, and kill with pid 0
  // would signal the test's own process group. A child whose status was already collected is
  // skipped too, since its pid may belong to another process by then. The wait has no time limit.
  ~Scheduler() {
    // A test that failed half-way still ends its scheduler.
    if (child_.id() > 0 && !child_.status()) {
      ::kill(child_.id(), SIGTERM);
      (void)child_.wait();
    }
  }
  pid_t pid() const { return child_.id(); }
  // Blocks without a time limit until the process ends, then turns the wait status into an exit
  // code. A wait that fails is passed on as the raw status -1 instead of being reported here.
  int wait() { return util::exit_code(child_.wait().value_or(-1)); }
  // Does not block, so it can stand in a polling condition. A status collected earlier answers at
  // once; only without one is the child polled.
  bool exited() { return child_.status() || child_.try_wait().value(); }
  // Reads the file as it is at the moment of the call. While the scheduler runs, the text may
  // still grow, so a check of the complete output belongs after wait().
  std::string stderr_text() const { return corvandel::testing::read_file(err_); }
  // The role's own line, without the launcher's worker-failure line after it.
  std::string first_stderr_line() const {
    const std::string text = stderr_text();
    // The newline is part of the result: for "ab\ncd\n" find gives 2 and three characters are
    // returned. Without a newline find gives npos, npos + 1 wraps to 0, and the result is empty
    // rather than an unfinished line.
    return text.substr(0, text.find('\n') + 1);
  }

 private:
  util::Child child_;
  fs::path err_;
};

// Reads the recorded owner through a connection of its own, past the scheduler's socket. A missing
// row and a row with a null owner both come back as nullopt, so the tests need not know which of
// the two an orderly stop leaves.
std::optional<std::string> scheduler_owner(const fs::path& store) {
  auto opened = corvandel::workflows::WorkflowStore::open(store).value();
  auto row = opened.connection().prepare("SELECT owner FROM workflow_scheduler WHERE id=1").value();
  // The step has to come first, and the short circuit keeps the column from being read when there
  // is no row.
  if (row.step().value() != util::StepResult::Row || row.column_is_null(0)) return std::nullopt;
  return row.column_text(0);
}

// The common ground of the scheduler tests. start spawns a process on store_, wait_until_serving
// polls it until it answers, and background::request then speaks to it: without an owner it asks
// for the status, with the current owner it asks for a stop. The derived fixtures add a project
// with held commands, a fake gh, or an environment for the client handle.
class AutomationSchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The socket folder is the real shared one: leave nothing of ours in it.
    if (auto socket = background::socket_path(store_)) fs::remove(*socket);
  }

  Scheduler start(const std::vector<std::string>& args) {
    // Numbered from 1, so a test that starts several schedulers keeps their errors apart. The file
    // lies in root_ and not in home_, because one test deletes home_ and still wants to read it.
    const fs::path err = root_ / ("scheduler-" + std::to_string(++started_) + ".err");
    util::UniqueFd err_fd = corvandel::testing::stderr_file(err);
    util::Command command = corvandel::testing::private_worker_command(CORVANDEL_DESKTOP_BINARY, args, home_, root_);
    // The command gets the bare descriptor number, so err_fd must stay open until spawn has run.
    // It closes on return in this process only; the child keeps its own copy.
    command.stdin_mode(util::Stdio::Null).stderr_fd(err_fd.get());
    return Scheduler(util::spawn(command).value(), err);
  }

  Scheduler start() { return start({"--corvandel-scheduler", store_.string()}); }

  // Waits until the scheduler answers; it binds only once its runner runs.
  // One whose runner was not ready in time has exited and never answers.
  SchedulerStatus wait_until_serving(Scheduler& scheduler) {
    // Starts as a failure, so the check after the wait holds a reason even before the first reply.
    // It is declared outside the lambda because the last reply has to outlive the polling.
    Result<SchedulerStatus> status = corvandel::fail("not asked yet");
    corvandel::testing::wait_until([&] {
      // The request comes first and the exit check second: an answer ends the wait at once, and a
      // dead process ends it too instead of letting it run into its limit.
      return (status = background::request(store_, std::nullopt)).has_value() || scheduler.exited();
    });
    // Throws because the gtest ASSERT macros need a function returning void. GoogleTest reports
    // the exception as a failure of the test, with the scheduler's own words in it.
    if (!status) throw std::runtime_error("The scheduler exited before serving: " + scheduler.stderr_text());
    return *status;
  }

  fs::path socket() const { return background::socket_path(store_).value(); }

  // Sends raw bytes and returns the reply line.
  std::string exchange(const std::string& bytes) {
    // Bypasses the client code, so that a test can send messages the client would not build.
    // Closing the writing side after the bytes lets the scheduler see the end of a message that
    // has no newline, instead of waiting for more.
    util::UniqueFd fd = util::unix_socket::connect_to(socket()).value();
    EXPECT_TRUE(util::unix_socket::send_all(fd.get(), bytes));
    ::shutdown(fd.get(), SHUT_WR);
    // Reads until the scheduler closes the connection, so the reply is returned with its newline,
    // which the expected strings therefore carry as well.
    return util::read_all(fd.get()).value();
  }

  // The tests stand outside namespace corvandel; the alias lets them and the derived fixtures
  // write plain Result. wait_until_serving may use it further up because member bodies are
  // compiled with the class complete.
  template <class T>
  using Result = corvandel::Result<T>;

  // The order of these fields matters: each path is built from the one before it, and the derived
  // fixtures build theirs from root_ and home_. As the first member, the temporary folder is also
  // destroyed last.
  TempDir temp_;
  fs::path root_ = temp_.path();
  fs::path home_ = root_ / "home";
  fs::path store_ = home_ / ".corvandel" / "tasks";
  int started_ = 0;
};

TEST_F(AutomationSchedulerTest, AnswersOverItsSocketAndStopsForItsOwnerOnly) {
  Scheduler scheduler = start();
  const SchedulerStatus status = wait_until_serving(scheduler);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.message, service::kRunningMessage);
  EXPECT_TRUE(util::is_uuid(status.owner)) << status.owner;
  EXPECT_EQ(scheduler_owner(store_), status.owner);

  // The expected bytes are built with the scheduler's own formatting function, so the comparison
  // below is of the whole reply line and not of parsed fields.
  const std::string status_reply = background::reply_line(background::Reply{status, std::nullopt}) + "\n";
  const std::string invalid = R"({"status":null,"error":"Invalid scheduler control message"})"
                              "\n";
  const std::string head = R"({"action":"status","pad":")";
  // Builds a message of exactly size bytes, newline included. The head has 26 characters and the
  // tail 3, so 8192 leaves 8163 characters of padding. Less than 29 would wrap the unsigned
  // subtraction.
  auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 3, 'x') + "\"}\n"; };
  // The limit counts the newline: 8192 bytes are still answered and one byte more is refused. The
  // reply also shows that a status request may carry a field the scheduler does not know, unlike
  // the stop request further down.
  EXPECT_EQ(exchange(padded(8192)), status_reply);
  EXPECT_EQ(exchange(padded(8193)), invalid);
  // The text is a valid status request except for its missing newline, so the newline is what
  // makes a message complete. The empty message after it gets the same answer.
  EXPECT_EQ(exchange(R"({"action":"status"})"), invalid);
  EXPECT_EQ(exchange(""), invalid);
  // The owner is the right one, so this message would end the scheduler if the unknown field were
  // overlooked. The requests that follow depend on its being refused.
  EXPECT_EQ(exchange("{\"action\":\"stop\",\"owner\":\"" + status.owner + "\",\"x\":1}\n"),
            R"({"status":null,"error":"unknown field `x`, expected `action` or `owner`"})"
            "\n");

  auto stale = background::request(store_, std::string(util::new_uuid_v4()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Scheduler owner changed; refresh before stopping it");
  // Equality of the whole status, owner included, shows that none of the refused messages changed
  // or restarted the scheduler.
  EXPECT_EQ(background::request(store_, std::nullopt).value(), status);

  const SchedulerStatus stopping = background::request(store_, status.owner).value();
  // The reply to a stop still says running and names the owner, because it is sent before the
  // process has ended. That is why the exit is waited for separately on the next line.
  EXPECT_EQ(stopping, (SchedulerStatus{true, std::string(background::kStoppingMessage), status.owner}));
  EXPECT_EQ(scheduler.wait(), 0) << scheduler.stderr_text();
  EXPECT_EQ(scheduler.stderr_text(), "");
  // symlink_status looks at the directory entry itself, so even a dangling link left at the path
  // would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
  EXPECT_EQ(scheduler_owner(store_), std::nullopt);
}

TEST_F(AutomationSchedulerTest, TerminationSignalsAreAnOrderlyStop) {
  // The three passes share one store, so each start also depends on the pass before having given
  // up the runner lock and the socket.
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    Scheduler scheduler = start();
    wait_until_serving(scheduler);
    ASSERT_EQ(::kill(scheduler.pid(), signal), 0);
    EXPECT_EQ(scheduler.wait(), 0) << scheduler.stderr_text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket()))) << signal;
    EXPECT_EQ(scheduler_owner(store_), std::nullopt) << signal;
  }
}

// Started by a window or a test on a home that is then deleted, or whose
// store folder is replaced, a scheduler has nothing left to serve.
TEST_F(AutomationSchedulerTest, ASchedulerWhoseStoreFolderIsGoneEnds) {
  for (const bool replaced : {false, true}) {
    Scheduler scheduler = start();
    wait_until_serving(scheduler);
    // Taken before the folder is deleted, so the last check looks at the path that belonged to the
    // folder being served.
    const fs::path socket_path = socket();
    // The first pass removes the whole home. The second removes only the store folder and makes a
    // new one at the same path, so a check that the path merely exists would not notice the
    // change.
    fs::remove_all(replaced ? store_ : home_);
    if (replaced) fs::create_directories(store_);
    EXPECT_EQ(scheduler.wait(), 0) << scheduler.stderr_text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path))) << replaced;
  }
}

TEST_F(AutomationSchedulerTest, ASecondSchedulerOfTheStoreIsRefused) {
  Scheduler first = start();
  const SchedulerStatus status = wait_until_serving(first);
  Scheduler second = start();
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.first_stderr_line(),
            "corvandel scheduler: Automation runner unavailable: Another Corvandel process owns the automation "
            "runner\n");
  // The refused newcomer must not have taken over the socket or the owner: the first scheduler
  // answers with the same status as before.
  EXPECT_EQ(background::request(store_, std::nullopt).value(), status);
  ASSERT_TRUE(background::request(store_, status.owner));
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(AutomationSchedulerTest, RefusesToReplaceAnythingButItsOwnSocket) {
  fs::create_directories(store_);
  // A regular file takes the place of the socket. Its content is compared after the failed start,
  // which shows that it was neither deleted nor written over; TearDown removes it.
  corvandel::testing::write_file(socket(), "someone's notes", 0600);
  Scheduler scheduler = start();
  EXPECT_EQ(scheduler.wait(), 1);
  EXPECT_EQ(scheduler.first_stderr_line(), "corvandel scheduler: Refusing to replace an unsafe scheduler endpoint\n");
  EXPECT_EQ(corvandel::testing::read_file(socket()), "someone's notes");
  EXPECT_EQ(scheduler_owner(store_), std::nullopt);
}

TEST_F(AutomationSchedulerTest, MalformedCommandLinesFailWithTheInvocationMessage) {
  // One argument too few, then one too many. The first element has to name its type: the element
  // type of the list is deduced from it, and bare braces would give nothing to deduce from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--corvandel-scheduler"}, {"--corvandel-scheduler", store_.string(), "extra"}}) {
    Scheduler scheduler = start(args);
    EXPECT_EQ(scheduler.wait(), 1);
    EXPECT_EQ(scheduler.first_stderr_line(), "corvandel scheduler: Invalid scheduler invocation\n");
  }
}

TEST_F(AutomationSchedulerTest, RecoversTheUnfinishedRunOfAnEarlierOwnerAtStart) {
  const std::string earlier = util::new_uuid_v4();
  const fs::path project = root_ / "project";
  automations::Automation saved;
  std::string run_id;
  {
    // This store is closed at the end of the block, before the scheduler starts. What it leaves is
    // the state of a scheduler that died in the middle of its work: an owner row, and a run queued
    // under that owner and marked as started, with nobody to finish it.
    auto store = corvandel::workflows::WorkflowStore::open(store_).value();
    ASSERT_TRUE(store.connection().exec("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'" + earlier + "')"));
    automations::AutomationConfig config;
    config.name = "Nightly";
    config.execution.value = automations::Execution::Command{"/bin/true", {}};
    config.interval_minutes = 60;
    // In milliseconds since 1970 this lies in the year 2096, so the automation's own schedule does
    // not come due during the test and the run queued below stays the only one.
    config.first_run_at = 4'000'000'000'000;
    config.timeout_minutes = 5;
    config.enabled = true;
    const std::int64_t now = corvandel::automations::runner::now();
    saved = automations::save_automation(store, project, std::nullopt, std::nullopt, config, now).value();
    run_id = automations::queue_automation(store, project, saved.id, saved.version, now, earlier).value().id;
    ASSERT_TRUE(automations::start_automation_run(store, run_id, now));
  }
  Scheduler scheduler = start();
  const SchedulerStatus status = wait_until_serving(scheduler);
  EXPECT_NE(status.owner, earlier);

  auto store = corvandel::workflows::WorkflowStore::open(store_).value();
  const automations::AutomationRun recovered = automations::worker_run(store, run_id).value();
  // The run is judged right after the scheduler first answers, without another wait: recovery has
  // to be complete before it serves.
  EXPECT_EQ(recovered.status, automations::RunStatus::Interrupted);
  EXPECT_EQ(recovered.error, automations::kInterruptedMessage);
  EXPECT_TRUE(recovered.finished_at);
  const automations::Automation paused = automations::automation(store, project, saved.id).value();
  EXPECT_FALSE(paused.config.enabled);
  // Pausing counts as one change of the automation, so the version goes up by exactly one. Anyone
  // still holding the saved version now has an outdated one.
  EXPECT_EQ(paused.version, saved.version + 1);

  ASSERT_TRUE(background::request(store_, status.owner));
  EXPECT_EQ(scheduler.wait(), 0);
}

// A run left active by an earlier scheduler, whose record a newer build
// wrote: the scheduler starts all the same, keeps the record as it was,
// takes the run out of every queue, pauses its automation and says so once.
TEST_F(AutomationSchedulerTest, AnUnreadableRunRecordIsSetAsideAndTheSchedulerStarts) {
  const std::string earlier = util::new_uuid_v4();
  const fs::path project = root_ / "project";
  automations::Automation saved;
  std::string run_id;
  std::string record;
  // Reads the raw columns, because the usual functions have to parse the record and that is what
  // must fail here. It captures run_id by reference, so it can be called only once the run has
  // been queued.
  auto stored_run = [&](corvandel::workflows::WorkflowStore& store) {
    auto row = store.connection().prepare("SELECT status,record FROM automation_runs WHERE id='" + run_id + "'").value();
    EXPECT_EQ(row.step().value(), util::StepResult::Row);
    return std::pair{row.column_text(0), row.column_text(1)};
  };
  {
    auto store = corvandel::workflows::WorkflowStore::open(store_).value();
    ASSERT_TRUE(store.connection().exec("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'" + earlier + "')"));
    automations::AutomationConfig config;
    config.name = "Nightly";
    config.execution.value = automations::Execution::Command{"/bin/true", {}};
    config.interval_minutes = 60;
    config.first_run_at = 4'000'000'000'000;
    config.timeout_minutes = 5;
    config.enabled = true;
    const std::int64_t now = corvandel::automations::runner::now();
    saved = automations::save_automation(store, project, std::nullopt, std::nullopt, config, now).value();
    run_id = automations::queue_automation(store, project, saved.id, saved.version, now, earlier).value().id;
    // Adds one setting this build does not know to the configuration stored inside the run. The
    // run is otherwise left as queue_automation wrote it, and the automation's own row is not
    // touched, so it can still be loaded below.
    ASSERT_TRUE(store.connection().exec(
        "UPDATE automation_runs SET record=json_set(record,'$.automation.config.newerSetting',1)"));
    // Copied after the change, so the later comparison is against the exact text the scheduler
    // found.
    record = stored_run(store).second;
  }
  Scheduler scheduler = start();
  const SchedulerStatus status = wait_until_serving(scheduler);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.message, service::kRunningMessage);

  auto store = corvandel::workflows::WorkflowStore::open(store_).value();
  EXPECT_EQ(stored_run(store), (std::pair{std::string(automations::kUnreadableStatus), record}));
  const automations::Automation paused = automations::automation(store, project, saved.id).value();
  EXPECT_FALSE(paused.config.enabled);
  // The row is still in the table, as the comparison above shows, but the run no longer appears in
  // the project's list.
  EXPECT_TRUE(automations::automation_runs(store, project).value().empty());

  ASSERT_TRUE(background::request(store_, status.owner));
  EXPECT_EQ(scheduler.wait(), 0);
  const std::string said = scheduler.stderr_text();
  // Ends at the opening parenthesis, since what follows is the parser's reason and not fixed text.
  // The output is read after wait(), when nothing can be added to it any more.
  const std::string report = "corvandel scheduler: automation run " + run_id + " could not be read (";
  const std::size_t first = said.find(report);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(report, first + 1), std::string::npos) << "reported once: " << said;
}

// Runs the scheduler queues and supervises, executed by the real run worker
// in a git repository of the test's own. Each command notes that it
// started and then holds its run until the test releases it.
class SchedulerRunsTest : public AutomationSchedulerTest {
 protected:
  void SetUp() override {
    corvandel::testing::GitRepo::init(root_ / "project");
    // The resolved path is the one used for each automation and run in the store below, so a
    // temporary folder reached through a link does not end up under two names.
    project_ = util::canonical(root_ / "project").value();
    store_handle_.emplace(corvandel::workflows::WorkflowStore::open(store_).value());
  }
  void TearDown() override {
    // A command whose worker was killed is no child of anyone waiting.
    corvandel::testing::write_file(release_, "");
    AutomationSchedulerTest::TearDown();
  }

  automations::Automation create(std::int64_t first_run_at = 4'000'000'000'000) {
    return save(held_config(first_run_at));
  }
  automations::Automation save(automations::AutomationConfig config) {
    return automations::save_automation(store(), project_, std::nullopt, std::nullopt, std::move(config),
                                        automations::runner::now())
        .value();
  }
  automations::AutomationConfig held_config(std::int64_t first_run_at) {
    const fs::path script = root_ / ("command-" + std::to_string(++scripts_) + ".sh");
    // The pid is written before the started file, so whoever sees the latter can read a complete
    // pid. The word done is printed after the loop, so an empty standard output shows that the
    // command was killed while held and not released. One release file frees all held commands of
    // the test.
    corvandel::testing::write_script(script, "echo $$ > '" + (root_ / "pid-").string() +
                                                 "'\"$CORVANDEL_RUN_ID\"\n"
                                                 "touch '" + (root_ / "started-").string() +
                                                 "'\"$CORVANDEL_RUN_ID\"\n"
                                                 // Also ends once the test's folder is gone, so that a
                                                 // command orphaned by a killed worker never outlives it.
                                                 "while [ -d '" + root_.string() + "' ] && [ ! -e '" + release_.string() +
                                                 "' ]; do sleep 0.05; done\n"
                                                 "echo done\n");
    automations::AutomationConfig config;
    config.name = "Held";
    config.execution.value = automations::Execution::Command{script.string(), {}};
    config.interval_minutes = 60;
    config.first_run_at = first_run_at;
    config.timeout_minutes = 5;
    config.enabled = true;
    return config;
  }
  // Writes the run into the store and tells the scheduler nothing over its socket; the scheduler
  // has to find it there by itself. The owner must therefore be asked for first, with
  // wait_until_serving.
  std::string run_now(const automations::Automation& automation, const std::string& owner) {
    return automations::queue_automation(store(), project_, automation.id, automation.version,
                                         automations::runner::now(), owner)
        .value()
        .id;
  }
  bool command_started(const std::string& run_id) const {
    return fs::exists(root_ / ("started-" + run_id));
  }
  // The run's command, once it has started.
  pid_t command_of(const std::string& run_id) const {
    // Valid only after command_started has been true for the run: with no file to read, std::stoi
    // throws.
    return std::stoi(corvandel::testing::read_file(root_ / ("pid-" + run_id)));
  }
  // Until its command has started and its worker has marked it running.
  void wait_until_running(const std::string& id) {
    corvandel::testing::wait_until(
        [&] { return command_started(id) && run(id).status == automations::RunStatus::Running; });
  }
  automations::AutomationRun run(const std::string& id) { return automations::worker_run(store(), id).value(); }
  automations::AutomationRun wait_until_final(const std::string& id) {
    // Ends at whichever final status comes first, so the caller still has to check which one it
    // was.
    corvandel::testing::wait_until([&] { return !automations::is_active(run(id).status); });
    return run(id);
  }
  // The worker process of a run, found by its command line.
  pid_t worker_of(const std::string& run_id) const {
    // The run's id is among the arguments searched for, so with two workers running a test can
    // kill the one it means and leave the other alone.
    return corvandel::testing::process_with_arguments({"--corvandel-automation-worker", run_id});
  }
  corvandel::workflows::WorkflowStore& store() { return *store_handle_; }

  fs::path project_;
  fs::path release_ = root_ / "release";
  std::optional<corvandel::workflows::WorkflowStore> store_handle_;
  int scripts_ = 0;
};

TEST_F(SchedulerRunsTest, CoalescesMissedIntervalsAndRunsTwoAtOnce) {
  Scheduler scheduler = start();
  const std::string owner = wait_until_serving(scheduler).owner;
  const automations::Automation late = create();
  // Two and a half intervals overdue: one run stands for the two missed.
  ASSERT_TRUE(store().connection().exec("UPDATE automations SET next_run_at=" +
                                        std::to_string(automations::runner::now() - 150 * 60'000) + " WHERE id='" +
                                        late.id + "'"));
  std::string scheduled;
  corvandel::testing::wait_until([&] {
    auto runs = automations::automation_runs(store(), project_).value();
    if (!runs.empty()) scheduled = runs.front().id;
    return !runs.empty();
  });
  EXPECT_EQ(run(scheduled).trigger, automations::RunTrigger::Schedule);
  // 150 minutes at 60 minutes an interval make two whole intervals; the half that is left over is
  // not counted.
  EXPECT_EQ(run(scheduled).missed_count, 2u);

  const std::string second = run_now(create(), owner);
  const std::string third = run_now(create(), owner);
  // The order of queueing decides who waits: the scheduled run and the second one take the two
  // slots, and the third can start only when one of them ends.
  corvandel::testing::wait_until([&] { return command_started(scheduled) && command_started(second); });
  EXPECT_EQ(run(scheduled).status, automations::RunStatus::Running);
  EXPECT_EQ(run(third).status, automations::RunStatus::Queued) << "both slots are taken";
  EXPECT_FALSE(command_started(third));

  // Frees the two held commands. The third starts later, finds the file already there and passes
  // through its loop at once, so one write is enough for all three.
  corvandel::testing::write_file(release_, "");
  for (const std::string& id : {scheduled, second, third}) {
    const automations::AutomationRun finished = wait_until_final(id);
    EXPECT_EQ(finished.status, automations::RunStatus::Exited) << finished.error.value_or("");
    EXPECT_EQ(finished.stdout_text, "done\n");
  }
  ASSERT_TRUE(background::request(store_, owner));
  EXPECT_EQ(scheduler.wait(), 0);
}

TEST_F(SchedulerRunsTest, CancelsThroughTheLeaseAndClosesTheRunOfAKilledWorker) {
  Scheduler scheduler = start();
  const std::string owner = wait_until_serving(scheduler).owner;
  const std::string cancelled = run_now(create(), owner);
  const std::string killed = run_now(create(), owner);
  corvandel::testing::wait_until([&] { return command_started(cancelled) && command_started(killed); });

  // The request goes into the store, not to the scheduler or the worker; the run's worker has to
  // find it there and end the command.
  ASSERT_TRUE(automations::cancel_automation_run(store(), project_, cancelled, automations::runner::now()));
  EXPECT_EQ(wait_until_final(cancelled).status, automations::RunStatus::Cancelled);

  // SIGKILL cannot be caught, so the worker has no chance to write a result. The message checked
  // below must therefore come from the scheduler, which has to notice the death and close the run
  // itself.
  ASSERT_EQ(::kill(worker_of(killed), SIGKILL), 0);
  const automations::AutomationRun crashed = wait_until_final(killed);
  EXPECT_EQ(crashed.status, automations::RunStatus::Failed);
  EXPECT_EQ(crashed.error, "The automation worker exited before recording a result");
  EXPECT_TRUE(background::request(store_, std::nullopt).value().running);

  ASSERT_TRUE(background::request(store_, owner));
  EXPECT_EQ(scheduler.wait(), 0);
}

// A stop asked for over the socket ends what runs and what waits alike:
// nobody cancelled those runs, so they are interrupted and their
// automations paused for review.
TEST_F(SchedulerRunsTest, AStopInterruptsRunningAndQueuedRunsAndPausesTheirAutomations) {
  Scheduler scheduler = start();
  const std::string owner = wait_until_serving(scheduler).owner;
  const std::vector<automations::Automation> held = {create(), create(), create()};
  std::vector<std::string> ids;
  // Queued in order, so the first two take both slots and the third is still waiting when the stop
  // arrives.
  for (const automations::Automation& automation : held) ids.push_back(run_now(automation, owner));
  wait_until_running(ids[0]);
  wait_until_running(ids[1]);

  ASSERT_TRUE(background::request(store_, owner));
  EXPECT_EQ(scheduler.wait(), 0) << scheduler.stderr_text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
  for (std::size_t n = 0; n < held.size(); ++n) {
    // The same expectations hold for the waiting run as for the two running ones, and since the
    // scheduler has already exited, the records must be final without any further wait.
    EXPECT_EQ(run(ids[n]).status, automations::RunStatus::Interrupted) << n;
    EXPECT_EQ(run(ids[n]).error, automations::kInterruptedMessage) << n;
    const automations::Automation paused = automations::automation(store(), project_, held[n].id).value();
    EXPECT_FALSE(paused.config.enabled) << n;
    EXPECT_EQ(paused.version, held[n].version + 1) << n;
  }
  EXPECT_FALSE(command_started(ids[2]));
}

// A signal stops the scheduler as a stop request does; a scheduler killed
// outright is taken over by the next one. Either way the run it held was
// not cancelled by anyone: its command ends, the run is interrupted with
// its message and its automation paused for review.
TEST_F(SchedulerRunsTest, ARunItsSchedulerStoppedIsInterruptedForEverySignalAndATakeover) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    Scheduler scheduler = start();
    const automations::Automation held = create();
    const std::string id = run_now(held, wait_until_serving(scheduler).owner);
    wait_until_running(id);
    // Set up while the command is known to be running, before the signal, so that its
    // disappearance can be followed to the end of the pass.
    const corvandel::testing::WatchedProcess command(command_of(id));

    ASSERT_EQ(::kill(scheduler.pid(), signal), 0);
    const int exit_code = scheduler.wait();
    std::optional<Scheduler> takeover;
    // A killed scheduler cannot close its run, so a second one has to be started to do it. Its
    // exit code says nothing about an orderly stop and is checked for the other signals only.
    if (signal == SIGKILL) {
      takeover.emplace(start());
      wait_until_serving(*takeover);
    } else {
      EXPECT_EQ(exit_code, 0) << signal << ": " << scheduler.stderr_text();
    }
    const automations::AutomationRun stopped = wait_until_final(id);
    EXPECT_EQ(stopped.status, automations::RunStatus::Interrupted) << signal;
    EXPECT_EQ(stopped.error, automations::kInterruptedMessage) << signal;
    EXPECT_FALSE(stopped.cancel_requested) << signal;
    EXPECT_TRUE(stopped.finished_at) << signal;
    const automations::Automation paused = automations::automation(store(), project_, held.id).value();
    EXPECT_FALSE(paused.config.enabled) << signal;
    EXPECT_EQ(paused.version, held.version + 1) << signal;
    // The run's record may be final before the process has vanished, so the end of the command is
    // waited for on its own.
    corvandel::testing::wait_until([&] { return command.gone(); });
    EXPECT_EQ(stopped.stdout_text, "") << "the command was stopped, not released: " << signal;
    if (takeover) {
      // The successor has an owner id of its own, which is asked for first. It has to be stopped
      // here, because otherwise it would still hold the store.
      ASSERT_TRUE(background::request(store_, background::request(store_, std::nullopt).value().owner));
      EXPECT_EQ(takeover->wait(), 0);
    }
  }
}

// Deleting an automation stops its run as a cancel would: a running one is
// cancelled through its worker, a queued one at once and never starts. The
// runs stay listed; another automation's run goes on.
TEST_F(SchedulerRunsTest, DeletingAnAutomationCancelsItsRun) {
  Scheduler scheduler = start();
  const std::string owner = wait_until_serving(scheduler).owner;
  const automations::Automation running = create();
  const automations::Automation other = create();
  const automations::Automation waiting = create();
  const std::string running_id = run_now(running, owner);
  const std::string other_id = run_now(other, owner);
  // Third in line behind two runs that hold both slots, so it is still queued when its automation
  // is deleted.
  const std::string queued_id = run_now(waiting, owner);
  wait_until_running(running_id);
  wait_until_running(other_id);
  const corvandel::testing::WatchedProcess command(command_of(running_id));

  for (const automations::Automation& deleted : {running, waiting}) {
    ASSERT_TRUE(automations::delete_automation(store(), project_, deleted.id, deleted.version,
                                               automations::runner::now()));
  }
  // Both checks come directly after the deletion, with no wait between. The queued run is closed
  // by the call itself, while the running one merely carries the request until its worker acts on
  // it.
  ASSERT_TRUE(run(running_id).cancel_requested);
  ASSERT_EQ(run(queued_id).status, automations::RunStatus::Cancelled);

  const automations::AutomationRun cancelled = wait_until_final(running_id);
  EXPECT_EQ(cancelled.status, automations::RunStatus::Cancelled);
  EXPECT_EQ(cancelled.stdout_text, "") << "stopped before it was released";
  corvandel::testing::wait_until([&] { return command.gone(); });

  corvandel::testing::write_file(release_, "");
  EXPECT_EQ(wait_until_final(other_id).status, automations::RunStatus::Exited);
  // Cancelling the running command freed a slot, and the release file would have let this command
  // through at once. That it still never started shows that the deletion took it out of the queue
  // for good.
  EXPECT_FALSE(command_started(queued_id));
  const std::vector<automations::Automation> left = automations::automations(store(), project_).value();
  const std::vector<automations::AutomationRun> runs = automations::automation_runs(store(), project_).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().id, other.id);
  std::set<std::string> listed;
  for (const automations::AutomationRun& listed_run : runs) listed.insert(listed_run.id);
  EXPECT_EQ(listed, (std::set<std::string>{running_id, other_id, queued_id}));

  ASSERT_TRUE(background::request(store_, owner));
  EXPECT_EQ(scheduler.wait(), 0);
}

// Another process holds the task store's write lock past the scheduler's
// wait just as the scheduler must record a worker that was killed: the
// scheduler stays up and says it is trying again, the other run's worker
// writes nothing meanwhile yet goes on, and once the store is free the
// ending is recorded and the other run ends as before; no automation is
// paused.
TEST_F(SchedulerRunsTest, AStoreHeldByAnotherProcessIsWaitedOutAndTheRunGoesOn) {
  Scheduler scheduler = start();
  const std::string owner = wait_until_serving(scheduler).owner;
  const automations::Automation held = create();
  const std::string killed = run_now(create(), owner);
  const std::string going_on = run_now(held, owner);
  wait_until_running(killed);
  wait_until_running(going_on);
  {
    auto holder = corvandel::workflows::WorkflowStore::open(store_).value();
    // The lock is taken before the worker is killed. In the other order the scheduler could record
    // the death before the store was blocked, and there would be nothing to retry. The lock
    // belongs to this extra connection, not to the fixture's handle.
    ASSERT_TRUE(holder.connection().exec("BEGIN EXCLUSIVE"));
    ASSERT_EQ(::kill(worker_of(killed), SIGKILL), 0);
    // A scheduler that ended answers no more: that ends the wait too.
    Result<SchedulerStatus> status = corvandel::fail("not asked yet");
    corvandel::testing::wait_until([&] {
      status = background::request(store_, std::nullopt);
      return !status || status->message.starts_with(service::kRetryingPrefix);
    });
    ASSERT_TRUE(status) << status.error().full_message() << "\n" << scheduler.stderr_text();
    EXPECT_TRUE(status->running);
    // Looked up among the processes and not in the store, which is still locked at this point.
    EXPECT_GT(worker_of(going_on), 0) << "the run's worker runs on";
    // Nothing was written in the transaction, so rolling it back does nothing but free the store.
    ASSERT_TRUE(holder.connection().exec("ROLLBACK"));
  }
  Result<SchedulerStatus> status = corvandel::fail("not asked yet");
  // The retry notice has to disappear again: the scheduler goes back to its usual message once it
  // can reach the store, and only then are the recorded results looked at.
  corvandel::testing::wait_until([&] {
    status = background::request(store_, std::nullopt);
    return !status || status->message == service::kRunningMessage;
  });
  ASSERT_TRUE(status) << status.error().full_message() << "\n" << scheduler.stderr_text();
  EXPECT_EQ(wait_until_final(killed).error, "The automation worker exited before recording a result");
  corvandel::testing::write_file(release_, "");
  const automations::AutomationRun finished = wait_until_final(going_on);
  EXPECT_EQ(finished.status, automations::RunStatus::Exited) << finished.error.value_or("");
  EXPECT_EQ(finished.stdout_text, "done\n");
  // Checks the automation of the surviving run: waiting for the store must not be treated like a
  // stop, which would have paused it.
  EXPECT_TRUE(automations::automation(store(), project_, held.id).value().config.enabled);

  ASSERT_TRUE(background::request(store_, owner));
  EXPECT_EQ(scheduler.wait(), 0);
  EXPECT_NE(scheduler.stderr_text().find("corvandel scheduler: the task store failed for now, trying again: "),
            std::string::npos)
      << scheduler.stderr_text();
}

// GitHub watches checked by the real poll worker against a fake gh first on
// PATH, in a project whose "origin" is acme/tools on GitHub, and the runs
// their events queue.
class GithubSchedulerTest : public SchedulerRunsTest {
 protected:
  void SetUp() override {
    // Has to run first, since it creates the repository and sets project_, to which the remote is
    // added next.
    SchedulerRunsTest::SetUp();
    corvandel::testing::git_in(project_, {"remote", "add", "origin", "https://github.com/acme/tools.git"});
    fs::create_directories(gh_dir_);
    fs::create_symlink(CORVANDEL_FAKE_GH, gh_dir_ / "gh");
  }

  // Changes the trigger only; name, command, times and interval stay as given. The remote and
  // repository have to match the ones SetUp gives the project.
  static automations::AutomationConfig watching(automations::AutomationConfig config) {
    automations::github_trigger::GithubWatch watch;
    watch.remote = "origin";
    watch.repository = "acme/tools";
    config.trigger.value = automations::github_trigger::Trigger::Github{watch};
    return config;
  }

  // The one answer gh gives to every call.
  void answer(const nlohmann::json& items) const {
    // Status line, headers, an empty line and then the items as the body. The quotation marks are
    // part of the etag's value and are expected again in the stored state.
    const std::string page = "HTTP/2.0 200 OK\r\netag: \"e1\"\r\n\r\n" + items.dump() + "\n";
    corvandel::testing::write_file(gh_dir_ / "scenario.json",
                                   nlohmann::json::array({{{"args", {"api"}}, {"stdout", page}}}).dump());
  }

  std::size_t gh_calls() const {
    // The fake writes one line for each call, so the newlines are counted. No log file means no
    // call has been made, which gives 0.
    const std::string log = fs::exists(gh_dir_ / "calls.jsonl") ? corvandel::testing::read_file(gh_dir_ / "calls.jsonl") : "";
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  fs::path gh_dir_ = root_ / "gh";
  // Set when the fixture is constructed, before SetUp creates the folder, which is fine because
  // PATH is just text at that point. An unset PATH is replaced by an empty string, as a
  // std::string must not be built from a null pointer. gh_dir_ has to be declared first.
  ScopedEnv path_{"PATH", gh_dir_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  ScopedEnv gh_folder_{"CORVANDEL_FAKE_GH_DIR", gh_dir_.string()};
};

TEST_F(GithubSchedulerTest, ASavedWatchIsCheckedAndItsEventRunsWithTheEventInItsEnvironment) {
  // The item appears a minute after the watch began.
  const std::int64_t opened = (automations::runner::now() / 1000 + 60) * 1000;
  // The text carries whole seconds, so opened was cut to a whole second as well: a now of
  // 1'700'000'000'123 gives 1'700'000'060'000. Without that, the key and the cursor checked below
  // would differ from what is parsed back.
  const std::string stamp = util::format_rfc3339_unix_secs(opened / 1000).value();
  answer(nlohmann::json::array({{{"number", 7},
                                 {"title", "Crash on start"},
                                 {"body", "Steps: run it"},
                                 {"body_truncated", false},
                                 {"html_url", "https://github.com/acme/tools/issues/7"},
                                 {"author", "octo"},
                                 {"author_association", "OWNER"},
                                 {"labels", {"bug"}},
                                 {"created_at", stamp},
                                 {"updated_at", stamp},
                                 {"is_pull_request", false}}}));
  const fs::path seen = root_ / "event.json";
  const fs::path script = root_ / "record-event.sh";
  corvandel::testing::write_script(script, "printf '%s' \"$CORVANDEL_EVENT_JSON\" > '" + seen.string() + "'\n");
  // The first check is dated a minute ago, so it is due as soon as the scheduler runs.
  automations::AutomationConfig config = held_config(automations::runner::now() - 60'000);
  // Replaces the held script with one that writes down its event and ends by itself, so this test
  // never needs the release file.
  config.execution.value = automations::Execution::Command{script.string(), {}};
  config.interval_minutes = 5;
  const automations::Automation watch = save(watching(config));

  Scheduler scheduler = start();
  const std::string owner = wait_until_serving(scheduler).owner;
  // A failed check is tried again only after minutes: it ends the wait.
  std::string run_id;
  std::optional<std::string> check_error;
  corvandel::testing::wait_until([&] {
    auto runs = automations::automation_runs(store(), project_).value();
    if (!runs.empty()) run_id = runs.front().id;
    // Looks at the poll state besides the runs, so a check that failed ends the wait with its own
    // error text instead of a bare timeout.
    const auto states = automations::github_store::github_poll_states(store(), project_).value();
    if (!states.empty() && states[0].failures > 0) check_error = states[0].error;
    return !runs.empty() || check_error;
  });
  ASSERT_FALSE(run_id.empty()) << check_error.value_or("");
  const automations::AutomationRun finished = wait_until_final(run_id);
  EXPECT_EQ(finished.status, automations::RunStatus::Exited) << finished.error.value_or("");
  EXPECT_EQ(finished.trigger, automations::RunTrigger::Github);
  ASSERT_TRUE(finished.trigger_event);
  const automations::github_trigger::GithubEvent& event = *finished.trigger_event;
  EXPECT_EQ(event.key, "acme/tools:7:" + std::to_string(opened));
  EXPECT_EQ(event.number, 7u);
  EXPECT_EQ(event.title, "Crash on start");
  EXPECT_EQ(event.labels, std::vector<std::string>{"bug"});
  // The command wrote the variable to the file unchanged, with no newline added, so this compares
  // the environment's text with the stored event byte for byte.
  EXPECT_EQ(corvandel::testing::read_file(seen), automations::github_trigger::to_compact_json(event));

  const auto states = automations::github_store::github_poll_states(store(), project_).value();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].automation_id, watch.id);
  // The cursor has moved up to the time of the event just seen, and the pending count further down
  // is 0 because its one event has been turned into a run.
  EXPECT_EQ(states[0].cursor_at, opened);
  EXPECT_EQ(states[0].etag, "\"e1\"");
  EXPECT_EQ(states[0].error, std::nullopt);
  EXPECT_TRUE(states[0].last_checked_at);
  EXPECT_EQ(states[0].pending, 0u);
  ASSERT_TRUE(background::request(store_, owner));
  EXPECT_EQ(scheduler.wait(), 0) << scheduler.stderr_text();
}

TEST_F(GithubSchedulerTest, OnePassQueuesRunsForTheTwoWatchesWithTheEarliestNextCheck) {
  // Three watches with one waiting event each, recorded by checks a
  // second apart in the order first, third, second: none is due again for
  // an hour.
  std::vector<automations::Automation> watches;
  for (int i = 0; i < 3; ++i) watches.push_back(save(watching(held_config(automations::runner::now() - 60'000))));
  const std::int64_t base = automations::runner::now();
  // Each pair is a watch and the second of its check: watch 0 at base + 1 s, watch 2 at base + 2
  // s, watch 1 at base + 3 s. With the interval of 60 minutes the next checks fall in the same
  // order, so watches 0 and 2 come before 1, although 1 was created before 2.
  for (const auto& [index, offset] : {std::pair{0, 1}, std::pair{2, 2}, std::pair{1, 3}}) {
    const auto job = automations::github_store::github_poll_job(store(), watches[index].id).value().value();
    automations::github_trigger::PollBatch batch;
    automations::github_trigger::GithubEvent event;
    event.key = "acme/tools:" + std::to_string(index + 1) + ":" + std::to_string(base);
    event.repository = "acme/tools";
    event.number = static_cast<std::uint64_t>(index + 1);
    event.url = "https://github.com/acme/tools/issues/" + std::to_string(index + 1);
    event.created_at = base;
    event.updated_at = base;
    batch.events = {event};
    // Keeps the cursor where it was, so the batch adds its event and changes nothing else about
    // the watch's position.
    batch.cursor_at = job.state.cursor_at;
    ASSERT_TRUE(automations::github_store::apply_github_poll(store(), job.automation, job.state, batch,
                                                             base + offset * 1000)
                    .value());
  }

  Scheduler scheduler = start();
  const std::string owner = wait_until_serving(scheduler).owner;
  std::vector<automations::AutomationRun> runs;
  corvandel::testing::wait_until([&] {
    runs = automations::automation_runs(store(), project_).value();
    return runs.size() == 2 && command_started(runs[0].id) && command_started(runs[1].id);
  });
  std::set<std::string> queued_for;
  for (const automations::AutomationRun& run : runs) {
    queued_for.insert(run.automation.id);
    EXPECT_EQ(run.trigger, automations::RunTrigger::Github);
    ASSERT_TRUE(run.trigger_event);
    // The number in the key is the index plus one, so watch 0 must have event 1 and the other
    // expected watch, index 2, event 3. This catches an event queued for the wrong watch.
    EXPECT_EQ(run.trigger_event->key, "acme/tools:" + std::string(run.automation.id == watches[0].id ? "1" : "3") +
                                          ":" + std::to_string(base));
  }
  EXPECT_EQ(queued_for, (std::set<std::string>{watches[0].id, watches[2].id}));

  // Once they end, the third watch's event gets its run.
  corvandel::testing::write_file(release_, "");
  corvandel::testing::wait_until([&] {
    runs = automations::automation_runs(store(), project_).value();
    // The list has the newest run first, so front() is the one queued last. Waiting for its end as
    // well makes the status check below final.
    return runs.size() == 3 && !automations::is_active(runs.front().status);
  });
  EXPECT_EQ(runs.front().automation.id, watches[1].id);
  EXPECT_EQ(runs.front().status, automations::RunStatus::Exited);
  // No answer was prepared for gh in this test: the three runs came from events already in the
  // store, not from a new check.
  EXPECT_EQ(gh_calls(), 0u) << "no watch was due for a check";
  ASSERT_TRUE(background::request(store_, owner));
  EXPECT_EQ(scheduler.wait(), 0) << scheduler.stderr_text();
}

// The client handle starts the real executable with this process's
// environment, so the test's own HOME and CORVANDEL_HOME stand in for the
// user's.
class BackgroundSchedulerTest : public AutomationSchedulerTest {
 protected:
  // The base class has set home_ and root_ by the time these are built. CORVANDEL_HOME is the
  // parent folder of store_, so the started executable and the test agree on the place.
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv corvandel_home_env_{"CORVANDEL_HOME", (home_ / ".corvandel").string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", (root_ / "data").string()};
  ScopedEnv state_env_{"XDG_STATE_HOME", (root_ / "state").string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", root_.string()};

  // Returns a new handle on each call, so two calls stand for two independent clients of the same
  // store.
  background::BackgroundScheduler handle() const {
    return background::BackgroundScheduler(store_, CORVANDEL_DESKTOP_BINARY);
  }
};

TEST_F(BackgroundSchedulerTest, StartsOneSchedulerForClientsStartingAtOnceAndStopsItByOwner) {
  // This handle never starts anything itself. It later sees and stops the scheduler that the other
  // handles started, so the state is shared through the store and the socket and not through the
  // object.
  background::BackgroundScheduler idle = handle();
  EXPECT_EQ(idle.status(), (SchedulerStatus{false, std::string(background::kStoppedOrUnavailable), ""}));

  // Both elements exist before the threads start, and each thread writes its own, so no lock is
  // needed.
  std::vector<Result<SchedulerStatus>> started(2, corvandel::fail("not started"));
  {
    // The two threads are joined where the block ends, so the results are complete before they are
    // read. Equal owners then prove that both clients ended up with the same process.
    std::jthread a([&] { started[0] = handle().ensure_running(); });
    std::jthread b([&] { started[1] = handle().ensure_running(); });
  }
  ASSERT_TRUE(started[0]) << started[0].error().full_message();
  ASSERT_TRUE(started[1]) << started[1].error().full_message();
  EXPECT_EQ(started[0]->owner, started[1]->owner);
  EXPECT_TRUE(started[0]->running);
  EXPECT_EQ(idle.status(), *started[0]);

  // An empty owner, as a status without a scheduler carries it, is refused with a message of its
  // own, different from the one for an owner that has changed.
  auto unseen = idle.stop_expected("");
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().message(), "Refresh scheduler status before stopping it");
  auto stale = idle.stop_expected(util::new_uuid_v4());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Scheduler owner changed; refresh before stopping it");
  EXPECT_TRUE(idle.status().running);

  ASSERT_TRUE(idle.stop_expected(started[0]->owner));
  // Checked without a wait: stop_expected has to return only after the scheduler has removed its
  // socket, not as soon as the stop is accepted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
  EXPECT_EQ(idle.status(), (SchedulerStatus{false, std::string(background::kStoppedOrUnavailable), ""}));
  // Nothing runs any more: a stop has nothing to do.
  EXPECT_TRUE(idle.stop_owner(started[0]->owner));
}

TEST_F(BackgroundSchedulerTest, ASchedulerThatDiesAtStartUpIsReportedWithItsLog) {
  fs::create_directories(store_);
  // Another process holding the runner lock makes the new scheduler fail.
  auto held = corvandel::automations::service::lock(store_).value();
  // start hands back a usable handle even though the process failed. The reason is kept in it and
  // shown by status(), while ensure_running returns the same reason as an error. The lock taken
  // above is held to the end of the test, so a further attempt would fail the same way.
  background::BackgroundScheduler scheduler = background::BackgroundScheduler::start(store_, CORVANDEL_DESKTOP_BINARY);
  // The log's first line is the role's own; the launcher's worker-failure
  // line follows it.
  const std::string reason =
      "Scheduler exited (exit status: 1): corvandel scheduler: Automation runner unavailable: Another Corvandel "
      "process owns the automation runner\n";
  const SchedulerStatus reported = scheduler.status();
  EXPECT_FALSE(reported.running);
  EXPECT_EQ(reported.owner, "");
  EXPECT_TRUE(reported.message.starts_with("Background scheduler unavailable: " + reason)) << reported.message;
  auto again = scheduler.ensure_running();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().full_message().starts_with(reason)) << again.error().full_message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
}

}  // namespace
