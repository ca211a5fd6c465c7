// The tools that create or re-queue jobs, against an enrolled repository,
// the fake gh first on PATH and the fake run program: what each refuses
// before anything is written, the job they make, the run they start and
// when they start none.
#include "core/automation/mcp_server/maint_tools/create.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/maint_tools.h"
#include "core/automation/mcp_server/maint_tools/runner.h"
#include "core/jobs/store/store.h"
#include "tests/core/workspace/github/github_fixture.h"
#include "tests/support/maintenance_enrollment.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::maint_tools {
namespace {

namespace fs = std::filesystem;
using corvandel::github::testing::answer;
using corvandel::github::testing::FakeGh;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using jobs::state::JobState;
using nlohmann::json;

constexpr const char* kRepo = "acme/widget";

// This script stands in for the corvandel binary. It logs its arguments to calls.jsonl, which
// runs() reads back.
fs::path fake_run() { return corvandel::testing::fixtures_dir() / "maint" / "fake_run.py"; }

// Builds the JSON that the fake gh prints for an issue. For example, "OPEN" with the label bug
// gives {"state":"OPEN","labels":[{"name":"bug"}]}: each label is an object with a name, not a
// bare string.
json issue_view(const std::string& state, const std::vector<std::string>& labels) {
  json names = json::array();
  for (const std::string& label : labels) names.push_back({{"name", label}});
  return {{"state", state}, {"labels", names}};
}

// Sets up one enrolled repository, a fake gh, a fake run program and an empty home for each test.
// Requests go through serve() as a client's would, and the tests then look at the answer, at the
// gh calls, at the logged runs and at whether a store file exists.
class MaintCreate : public ::testing::Test {
 protected:
  // The values given to the policy return in the tests: revision r1 is recorded on new jobs, and
  // the provider enrolled as codexApi is called codex in arguments and messages.
  MaintCreate() {
    config_.home = home_.path();
    config_.corvandel = fake_run();
    corvandel::testing::enroll_folder(home_.path(), "acme--widget",
                                      corvandel::testing::maintenance_policy(kRepo, 7, "r1", {"codexApi"}));
  }
  // A destructor's body runs before the members are destroyed, so this wait happens while the
  // temporary folders and the environment variable still exist for any run a test has started.
  ~MaintCreate() override { runner::wait_for_reapers(); }

  // Built anew for each call, so a test that changes config_ or asks for another tenant affects
  // the calls that follow. The default tenant is the one the machine owner works under.
  ToolContext context(const std::string& tenant = "local") const {
    auth::AuthContext auth = auth::AuthContext::local_owner({});
    auth.tenant = tenant;
    return {auth, config_};
  }
  // A test may call this again for the same number to change the issue's state or labels between
  // two requests; the later answer is the one that counts.
  void issue_is(std::uint64_t number, const json& view) const {
    gh_.answer_with({answer({"issue", "view", std::to_string(number)}, view.dump())});
  }
  control::protocol::CallResult call(control::protocol::Method tool, const json& arguments) const {
    return serve(context(), tool, arguments);
  }
  // Checks both the code and the exact message. A failed ASSERT leaves this helper but not the
  // test that called it, so the remaining rows of a table still run.
  void refused(control::protocol::Method tool, const json& arguments, ErrorCode code, const std::string& message) {
    auto answer = call(tool, arguments);
    ASSERT_FALSE(answer) << arguments << " answered " << *answer;
    EXPECT_EQ(answer.error().code, code) << arguments;
    EXPECT_EQ(answer.error().message, message) << arguments;
  }
  std::vector<json> runs() const {
    std::vector<json> calls;
    // The fake run program may be appending a line still: only whole lines count.
    std::istringstream log(corvandel::testing::read_file(runs_ / "calls.jsonl"));
    // When the text ends without a newline, getline returns the partial line and sets eof, which
    // stops the loop before that line is parsed.
    for (std::string line; std::getline(log, line) && !log.eof();) {
      json call = json::parse(line);
      // The tools may ask the run program for its help before they start it. Such a probe has
      // --help as its third argument, as in maint run --help, and is not counted as a run.
      if (call["args"].size() > 2 && call["args"][2] != "--help") calls.push_back(call);
    }
    return calls;
  }
  // Looks for the database file, not its folder, since the folder alone would not mean that a
  // store was made.
  bool store_exists() const { return fs::exists(home_ / "maintenance-claims" / "maintenance-claims.sqlite3"); }
  jobs::model::Job stored(const std::string& job_id) {
    auto store = jobs::store::JobStore::open(home_.path()).value();
    return store.get("local", job_id).value().value();
  }

  FakeGh gh_;
  TempDir home_;
  TempDir runs_;
  // Tells the fake run program where to write its log. It must stay below runs_: members are built
  // in the order they are declared, and this one reads the path of runs_.
  ScopedEnv run_dir_{"CORVANDEL_FAKE_RUN_DIR", runs_.path().string()};
  EngineConfig config_;
};

using control::protocol::Method;

TEST_F(MaintCreate, RefusalsComeBeforeAnythingIsWritten) {
  // The issue is open and carries the right label, so the refusals in the table can come from the
  // arguments alone.
  issue_is(5, issue_view("OPEN", {"maintenance"}));
  const std::string not_enrolled =
      "acme/other is not enrolled on this machine; its owner enrolls it first (`corvandel up --repo acme/other`)";
  struct Case {
    json arguments;
    ErrorCode code;
    std::string message;
  };
  // Some rows pin down less obvious rules. In the order codex, 7, claude the complaint is about
  // claude, not about the number. Provider names are matched by exact case, so Codex is refused.
  // An issue of -3 or "12" counts as not given, which leaves neither issue nor prompt. An
  // idempotency_key of null still counts as passed.
  const std::vector<Case> cases = {
      {nullptr, ErrorCode::InvalidParams, "repo is required"},
      {{{"repo", ""}}, ErrorCode::InvalidParams, "repo is required"},
      {{{"repo", "acme/other"}, {"issue", 5}}, ErrorCode::InvalidParams, not_enrolled},
      {{{"repo", kRepo}, {"issue", 5}, {"label", "bug"}}, ErrorCode::InvalidParams,
       "label bug is not acme/widget's admission label (maintenance)"},
      {{{"repo", kRepo}, {"issue", 5}, {"provider_order", {"codex", 7, "claude"}}}, ErrorCode::InvalidParams,
       "provider_order: claude is not in acme/widget's policy (codex)"},
      {{{"repo", kRepo}, {"issue", 5}, {"provider_order", {"Codex"}}}, ErrorCode::InvalidParams,
       "provider_order: Codex is not in acme/widget's policy (codex)"},
      {{{"repo", kRepo}, {"issue", 5}, {"prompt", "fix it"}}, ErrorCode::InvalidParams,
       "pass exactly one of issue or prompt"},
      {{{"repo", kRepo}}, ErrorCode::InvalidParams, "pass exactly one of issue or prompt"},
      {{{"repo", kRepo}, {"issue", -3}}, ErrorCode::InvalidParams, "pass exactly one of issue or prompt"},
      {{{"repo", kRepo}, {"issue", "12"}}, ErrorCode::InvalidParams, "pass exactly one of issue or prompt"},
      {{{"repo", kRepo}, {"prompt", "fix it"}, {"idempotency_key", nullptr}}, ErrorCode::InvalidParams,
       "idempotency_key needs issue: creating an issue from prompt is not idempotent"},
  };
  for (const Case& c : cases) refused(Method::MaintRunTask, c.arguments, c.code, c.message);

  // Another tenant may not open issues on the repository. The message points to the way that stays
  // open, which is to pass an existing issue.
  auto other_tenant = serve(context("team-a"), Method::MaintRunTask, {{"repo", kRepo}, {"prompt", "fix it"}});
  ASSERT_FALSE(other_tenant);
  EXPECT_EQ(other_tenant.error().code, ErrorCode::Denied);
  EXPECT_EQ(other_tenant.error().message, "only the machine owner may create issues; pass issue");

  issue_is(5, issue_view("CLOSED", {"maintenance"}));
  refused(Method::MaintRunTask, {{"repo", kRepo}, {"issue", 5}}, ErrorCode::InvalidParams, "issue #5 is closed");
  issue_is(5, issue_view("OPEN", {"bug"}));
  refused(Method::MaintRunTask, {{"repo", kRepo}, {"issue", 5}}, ErrorCode::InvalidParams,
          "issue #5 does not carry the maintenance label; a collaborator with triage access adds it");
  // Here gh exits with 1 and explains itself on its error output. That text becomes part of the
  // message, without its trailing newline.
  gh_.answer_with({answer({"issue", "view"}, "", 1, "GraphQL: Could not resolve to an issue\n")});
  refused(Method::MaintRunTask, {{"repo", kRepo}, {"issue", 5}}, ErrorCode::NotFound,
          "issue #5 of acme/widget could not be read: GraphQL: Could not resolve to an issue");

  // Holds for all the refusals above together: had one of them opened the store or started a run,
  // it would show here.
  EXPECT_FALSE(store_exists());
  EXPECT_TRUE(runs().empty());
}

TEST_F(MaintCreate, AnIssueBecomesOneJobWithOneRun) {
  // The repository, the label argument and the issue's own label are each spelled in a different
  // case from the policy. They must still match, and the job and the run must then use the
  // policy's spelling.
  issue_is(12, issue_view("OPEN", {"bug", "Maintenance"}));
  const json arguments = {{"repo", "ACME/Widget"}, {"issue", 12}, {"label", "MAINTENANCE"}};
  auto first = call(Method::MaintRunTask, arguments);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["created"], true);
  EXPECT_EQ((*first)["runner"], (json{{"started", true}, {"detail", "corvandel maint run started for this job"}}));
  const json& job = (*first)["job"];
  const std::string job_id = job["job_id"];
  EXPECT_EQ(job["repository"], kRepo) << "the policy's spelling";
  EXPECT_EQ(job["issue_number"], 12);
  EXPECT_EQ(job["branch"], "corvandel/issue-12");
  EXPECT_EQ(job["policy_revision"], "r1");
  EXPECT_EQ(job["created_by"], "local-operator");

  // The run is a separate process that writes its log after the tool has answered, so the test has
  // to wait for the line.
  corvandel::testing::wait_until([&] { return runs().size() == 1; });
  EXPECT_EQ(runs()[0]["args"], (json{"maint", "run", "--repo", kRepo, "--label", "maintenance", "--issue", "12",
                                     "--job-id", job_id, "--json"}));

  // The same request without an idempotency key finds the job by its repository and issue. It
  // returns that job and starts nothing, so two runs never work on one request.
  auto again = call(Method::MaintRunTask, arguments);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["created"], false);
  EXPECT_EQ((*again)["job"]["job_id"], job_id);
  EXPECT_EQ((*again)["runner"],
            (json{{"started", false}, {"detail", "an existing job for this request was returned; no second run was started"}}));
  // Waiting first gives a second run, if one had been started by mistake, time to reach the log
  // before the count is checked.
  runner::wait_for_reapers();
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(MaintCreate, APromptOpensTheIssueForTheMachineOwner) {
  // The new issue's number is taken from the end of the address that gh prints, here 31. The issue
  // is then read back like any other, and its lower-case state open is accepted too.
  gh_.answer_with({answer({"issue", "create"}, "https://github.com/acme/widget/issues/31\n"),
                   answer({"issue", "view", "31"}, issue_view("open", {"maintenance"}).dump())});
  auto created = call(Method::MaintRunTask, {{"repo", kRepo}, {"prompt", "Fix the flaky test\nIt fails on Mondays."}});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ((*created)["job"]["issue_number"], 31);
  const auto argv = gh_.argv();
  ASSERT_EQ(argv.size(), 2u);
  // The first line of the prompt becomes the title and the whole prompt, first line included,
  // becomes the body. The policy's label is set at creation, so the new issue passes the label
  // check that follows.
  EXPECT_EQ(argv[0], (std::vector<std::string>{"issue", "create", "--repo", kRepo, "--title", "Fix the flaky test",
                                               "--body", "Fix the flaky test\nIt fails on Mondays.", "--label",
                                               "maintenance"}));
}

TEST_F(MaintCreate, ARetryRequeuesAFinishedJobOrRestartsARunThatNeverCame) {
  refused(Method::RetryJob, {{"job_id", "job-none"}}, ErrorCode::NotFound, "unknown job_id job-none");
  // Looking for a job to retry must not create a store as a side effect.
  EXPECT_FALSE(store_exists());

  auto store = jobs::store::JobStore::open(home_.path()).value();
  jobs::model::NewJob request;
  request.tenant_id = "local";
  request.owner = "local-operator";
  request.repository = kRepo;
  request.repository_id = 7;
  request.issue_number = 40;
  const std::int64_t now = jobs::now_ms();
  // The two queued jobs differ in age: this one was created 200 seconds ago, the next 10 seconds
  // ago. The time after which a queued job's run is taken as lost lies between the two, so a
  // change to that limit may require new ages here.
  const std::string stale = store.create_or_get(request, now - 200'000).value().job.job_id;
  request.issue_number = 41;
  const std::string fresh = store.create_or_get(request, now - 10'000).value().job.job_id;
  request.issue_number = 42;
  const std::string failed = store.create_or_get(request, now).value().job.job_id;
  // A job changes state under a lease, so the test takes one to bring this job to failed, the
  // finished state from which a retry can queue it again.
  auto lease = store.acquire_lease("local", failed, "test", 60'000, now).value();
  jobs::store::JobChange change;
  change.failure = jobs::model::JobFailure::make(jobs::model::FailureCategory::Network, "offline");
  change.detail = "offline";
  ASSERT_TRUE(store.advance(lease, JobState::Failed, change, now));

  auto requeued = call(Method::RetryJob, {{"job_id", failed}});
  ASSERT_TRUE(requeued) << requeued.error().message;
  EXPECT_EQ((*requeued)["requeued"], true);
  EXPECT_EQ((*requeued)["runner"]["started"], true);
  EXPECT_EQ((*requeued)["job"]["state"], "queued");

  // This job is already queued, so there is nothing to requeue, but its run never came and a new
  // one is started.
  auto restarted = call(Method::RetryJob, {{"job_id", stale}});
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ((*restarted)["requeued"], false);
  EXPECT_EQ((*restarted)["runner"]["started"], true);

  // A run for a job this young may still be on its way, so the retry leaves it alone and says so.
  auto waiting = call(Method::RetryJob, {{"job_id", fresh}});
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_EQ((*waiting)["requeued"], false);
  EXPECT_EQ((*waiting)["runner"], (json{{"started", false}, {"detail", "the job is queued; no run was started"}}));

  // Two runs are expected, for the failed job and for the stale one. The fresh job adds none.
  corvandel::testing::wait_until([&] { return runs().size() == 2; });
  auto other_tenant = serve(context("team-a"), Method::RetryJob, {{"job_id", failed}});
  ASSERT_FALSE(other_tenant);
  EXPECT_EQ(other_tenant.error().message, "unknown job_id " + failed);
}

TEST_F(MaintCreate, AHandoffIsARetryWithOneProviderWhenTheRunProgramTakesAnOrder) {
  issue_is(12, issue_view("OPEN", {"maintenance"}));
  auto created = call(Method::MaintRunTask, {{"repo", kRepo}, {"issue", 12}});
  ASSERT_TRUE(created) << created.error().message;
  const std::string job_id = (*created)["job"]["job_id"];
  // The target provider is required even when the job exists.
  refused(Method::MaintHandoff, {{"job_id", job_id}}, ErrorCode::InvalidParams, "to_provider is required");
  refused(Method::MaintHandoff, {{"job_id", "job-x"}, {"to_provider", "codex"}}, ErrorCode::NotFound,
          "unknown job_id job-x");

  // A run program whose help has no --provider-order: nothing changes.
  TempDir plain;
  // The wrapper sets a variable that makes the fake program print a help text without
  // --provider-order, then hands over to it with the same arguments.
  corvandel::testing::write_script(plain / "run",
                                   "CORVANDEL_FAKE_RUN_HELP=plain exec " + fake_run().string() + " \"$@\"\n");
  // The saved configuration is put back after the refusal, so the calls below use the full fake
  // program again.
  const EngineConfig saved = config_;
  config_.corvandel = plain / "run";
  refused(Method::MaintHandoff, {{"job_id", job_id}, {"to_provider", "codex"}}, ErrorCode::Unsupported,
          "maint_handoff cannot move a job to codex on this engine build: `corvandel maint run` has no "
          "--provider-order, so nothing was changed. Use retry_job to restart the job with its policy's providers");
  config_ = saved;

  // The message speaks of provider_order although the caller passed to_provider, because a handoff
  // is carried out as a retry with a one-element order.
  refused(Method::MaintHandoff, {{"job_id", job_id}, {"to_provider", "claude"}}, ErrorCode::InvalidParams,
          "provider_order: claude is not in acme/widget's policy (codex)");
  // The job was created a moment ago and is still queued, so the answer is the same as for the
  // fresh job in the retry test: nothing requeued and no run started.
  auto handed = call(Method::MaintHandoff, {{"job_id", job_id}, {"to_provider", "codex"}});
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_EQ((*handed)["deprecated"], "maint_handoff is retry_job with provider_order [to_provider]");
  EXPECT_EQ((*handed)["requeued"], false);
  EXPECT_EQ((*handed)["runner"]["detail"], "the job is queued; no run was started");
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools
