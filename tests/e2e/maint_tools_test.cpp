// The maintenance tools as an agent reaches them: `corvandel mcp` driven
// as an MCP client, the control socket, the desktop's call handler in the
// command harness and the job store, with the fake gh first on PATH and
// CORVANDEL_CLI naming the fake run program. Private HOME, XDG folders and
// Corvandel home; SHELL=/bin/sh.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/jobs/store/store.h"
#include "tests/support/command_harness.h"
#include "tests/support/line_program.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/maintenance_enrollment.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
using corvandel::testing::write_file;

// Calls the maintenance tools over MCP while a windowless desktop runs, with gh and the run
// program replaced by fakes. The fixture prepares a private home with one enrolled repository; a
// test then scripts gh, starts the desktop, starts the MCP program and makes its calls. The fakes
// are steered and watched through files: scenario.json holds gh's answers, calls.jsonl the runs
// that were started, and a gate file holds a run open. Because the job store lies below the home,
// a test can also write a job there before the desktop starts.
constexpr const char* kRepo = "acme/widget";

// What one tools/call answered: the value, or the error's message.
struct ToolAnswer {
  bool is_error = false;
  json value;          // the parsed text when it succeeded
  std::string message;  // the text when it failed
};

// The defaults describe a command that succeeds and writes nothing to stderr.
json gh_answer(std::vector<std::string> args, const std::string& out, int code = 0, const std::string& err = "") {
  return {{"args", std::move(args)}, {"stdout", out}, {"stderr", err}, {"code", code}};
}

class MaintToolsProcess : public ::testing::Test {
 protected:
  MaintToolsProcess() {
    fs::create_directories(bin());
    // The link is named gh and its folder comes first on the desktop's PATH, so a lookup of gh
    // ends at the fake.
    fs::create_symlink(CORVANDEL_FAKE_GH, bin() / "gh");
    // An empty list is written at once, so the scenario file exists even in tests that script no
    // answer.
    answer_gh({});
    corvandel::testing::enroll_folder(home(), "acme--widget", corvandel::testing::maintenance_policy(kRepo, 7, "r1", {"codexApi"}));
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path runs() const { return dir_ / "runs"; }

  // Replaces the whole scenario, so answers given earlier are gone. The stream is a temporary and
  // closes at the end of the statement, so the file is complete on return.
  void answer_gh(const std::vector<json>& answers) const {
    std::ofstream(bin() / "scenario.json") << json(answers).dump();
  }
  // The inner dump matters: gh prints text, so the issue's JSON goes into stdout as a string. This
  // also replaces any earlier scenario.
  void issue_is_open(int number) const {
    answer_gh({gh_answer({"issue", "view", std::to_string(number)},
                         json{{"state", "OPEN"}, {"labels", {{{"name", "maintenance"}}}}}.dump())});
  }

  // The desktop without a window; `run_env` are the fake run program's
  // switches.
  std::unique_ptr<corvandel::testing::CommandHarness> start_desktop(
      std::vector<std::pair<std::string, std::optional<std::string>>> run_env = {}) {
    const char* path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"PATH", bin().string() + ":" + (path ? path : "")},
        {"SHELL", "/bin/sh"},
        {"CORVANDEL_FAKE_GH_DIR", bin().string()},
        {"CORVANDEL_CLI", CORVANDEL_FAKE_RUN},
        {"CORVANDEL_FAKE_RUN_DIR", runs().string()},
        {"CORVANDEL_API_PORT", std::to_string(corvandel::testing::free_port())},
        {"CI", std::nullopt}};
    env.insert(env.end(), run_env.begin(), run_env.end());
    // Made before the desktop starts, as the fake run program is pointed at this folder and its
    // log is read from there.
    fs::create_directories(runs());
    auto harness = std::make_unique<corvandel::testing::CommandHarness>(CORVANDEL_HARNESS_BINARY, dir_.path(),
                                                             corvandel::testing::HarnessOptions{.env = std::move(env)});
    // The control socket answers once setup has run; a command's answer
    // comes after setup.
    EXPECT_EQ(harness->call("approvals_pending")["ok"], true);
    return harness;
  }

  corvandel::testing::LineProgram start_mcp() {
    fs::create_directories(dir_ / "HOME");
    corvandel::testing::LineProgram mcp(CORVANDEL_SIDECAR_BINARY, {"mcp"},
                             {{"CORVANDEL_HOME", home().string()}, {"HOME", (dir_ / "HOME").string()}});
    // The handshake takes id 0 and call counts from 1, so ids do not clash. The notification that
    // follows has no id and gets no answer, hence send and not ask.
    json init = mcp.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "corvandel");
    mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return mcp;
  }

  // A failed tool is still a normal JSON-RPC result, marked by isError, with a plain message as
  // its text. Only the text of a success is parsed as JSON; parsing a message would throw.
  ToolAnswer call(corvandel::testing::LineProgram& mcp, const std::string& tool, const json& arguments = json::object()) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", ++next_id_},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    const json reply = mcp.ask(request.dump());
    const json& result = reply["result"];
    ToolAnswer answer;
    answer.is_error = result.value("isError", false);
    const std::string text = result["content"][0]["text"];
    if (answer.is_error) {
      answer.message = text;
    } else {
      answer.value = json::parse(text);
    }
    return answer;
  }
  // Unexpected failure marks the test as failed but does not stop it; the caller then gets a null
  // value.
  json ok(corvandel::testing::LineProgram& mcp, const std::string& tool, const json& arguments = json::object()) {
    ToolAnswer answer = call(mcp, tool, arguments);
    EXPECT_FALSE(answer.is_error) << tool << ": " << answer.message;
    return answer.value;
  }
  // The counterpart of ok: if the tool succeeds after all, the returned message is empty.
  std::string refused(corvandel::testing::LineProgram& mcp, const std::string& tool, const json& arguments) {
    ToolAnswer answer = call(mcp, tool, arguments);
    EXPECT_TRUE(answer.is_error) << tool << " answered " << answer.value;
    return answer.message;
  }

  // The fake run program's `maint run` calls other than the help probe.
  std::vector<json> run_calls() const {
    // A log that does not exist yet gives an empty list, since getline fails at once. Tests that
    // poll before the first run rely on this.
    std::vector<json> calls;
    std::ifstream log(runs() / "calls.jsonl");
    for (std::string line; std::getline(log, line);) {
      json call = json::parse(line);
      const json& args = call["args"];
      // The size check must come first, as it guards args[2]. A call of maint run --help is left
      // out, while maint run --repo is kept.
      if (args.size() > 2 && args[0] == "maint" && args[2] != "--help") calls.push_back(call);
    }
    return calls;
  }

  TempDir dir_;
  int next_id_ = 0;
};

TEST_F(MaintToolsProcess, AFreshHomeAnswersEmptyAndCreatesNothing) {
  auto desktop = start_desktop();
  corvandel::testing::LineProgram mcp = start_mcp();
  EXPECT_EQ(ok(mcp, "list_jobs").dump(), R"({"jobs":[],"next_cursor":null})");
  EXPECT_EQ(refused(mcp, "get_job", {{"job_id", "job-1"}}), "unknown job_id job-1");
  EXPECT_EQ(refused(mcp, "cancel_job", {{"job_id", "job-1"}}), "unknown job_id job-1");
  EXPECT_EQ(refused(mcp, "get_evidence", {{"job_id", "job-1"}}), "unknown job_id job-1");
  // Checked after the list and the three refusals: asking about jobs, even asking to cancel one,
  // must not create the store's folder.
  EXPECT_FALSE(fs::exists(home() / "maintenance-claims"));

  const json providers = ok(mcp, "list_providers");
  EXPECT_EQ(providers["providers"].size(), 12u);
  EXPECT_EQ(providers["providers"][0]["provider"], "claude");
  // A repository that is not enrolled gets a normal answer with enrolled false, not an error.
  const json status = ok(mcp, "get_repository_status", {{"repo", "acme/other"}});
  EXPECT_EQ(status["enrolled"], false);
  EXPECT_EQ(status["active_jobs"], 0);
  EXPECT_EQ(status["github_error"], nullptr);
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(MaintToolsProcess, ARunThatExitsTwoFailsItsJobAndARetryCanBeCancelled) {
  // While this file is missing the fake run does not exit, so the test decides when the run ends.
  const fs::path gate = dir_ / "gate";
  auto desktop = start_desktop({{"CORVANDEL_FAKE_RUN_EXIT", "2"},
                                {"CORVANDEL_FAKE_RUN_STDERR", "boom in /tmp/work/x.txt\n\n"},
                                {"CORVANDEL_FAKE_RUN_GATE", gate.string()}});
  corvandel::testing::LineProgram mcp = start_mcp();
  issue_is_open(12);

  // Kept in a variable because it is sent twice: the same idempotency key has to lead to the same
  // job.
  const json request = {{"repo", kRepo}, {"issue", 12}, {"idempotency_key", "k-1"}};
  const json created = ok(mcp, "maint_run_task", request);
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["runner"]["started"], true);
  const std::string job_id = created["job"]["job_id"];
  // The tool answers once the run is started, but the fake writes its log in its own time, so the
  // call has to be waited for.
  wait_until([&] { return run_calls().size() == 1; });
  const json run = run_calls()[0];
  EXPECT_EQ(run["args"], (json{"maint", "run", "--repo", kRepo, "--label", "maintenance", "--issue", "12",
                               "--job-id", job_id, "--json"}));
  EXPECT_EQ(run["env"]["CORVANDEL_MCP_JOB"], job_id);
  EXPECT_EQ(run["env"]["CORVANDEL_HOME"], home().string());
  // A session id equal to the process id means that the run leads its own session and does not
  // belong to the desktop's.
  EXPECT_EQ(run["sid"], run["pid"]) << "a session of its own";

  // Sent while the first run is still held at the gate, so the repetition meets a job that has not
  // ended.
  const json repeated = ok(mcp, "maint_run_task", request);
  EXPECT_EQ(repeated["created"], false);
  EXPECT_EQ(repeated["job"]["job_id"], job_id);

  write_file(gate, "");
  json job;
  // job is assigned inside the condition, so the checks below look at the very answer that ended
  // the wait.
  wait_until([&] {
    job = ok(mcp, "get_job", {{"job_id", job_id}})["job"];
    return job["state"] == "failed";
  });
  EXPECT_EQ(job["error"]["code"], "internal");
  // Made from the fake's stderr: the path /tmp/work/x.txt becomes a placeholder and the two
  // newlines at the end are gone.
  EXPECT_EQ(job["error"]["message"], "the runner exited with 2 before it started the job: boom in <host path>");
  EXPECT_EQ(run_calls().size(), 1u) << "a repeated request starts no second run";

  // Has to happen before the retry. With the gate still open the second run could exit with 2 and
  // fail the job before the cancel arrives.
  fs::remove(gate);
  const json retried = ok(mcp, "retry_job", {{"job_id", job_id}});
  EXPECT_EQ(retried["requeued"], true);
  EXPECT_EQ(retried["runner"]["started"], true);
  const json cancelled = ok(mcp, "cancel_job", {{"job_id", job_id}});
  EXPECT_EQ(cancelled["cancellation"], "cancelled");
  EXPECT_EQ(cancelled["job"]["state"], "cancelled");
  // Waiting for the second logged call before opening the gate shows that the retry really started
  // another run.
  wait_until([&] { return run_calls().size() == 2; });
  write_file(gate, "");
  // The second run ends with 2 as well, but the job moved on: it stays
  // cancelled. Its events show every step.
  const json events = ok(mcp, "get_job_events", {{"job_id", job_id}})["events"];
  std::vector<std::string> kinds;
  for (const json& event : events) kinds.push_back(event["kind"]);
  EXPECT_EQ(kinds.front(), "created");
  EXPECT_EQ(ok(mcp, "get_job", {{"job_id", job_id}})["job"]["state"], "cancelled");
  EXPECT_EQ(mcp.finish(), 0);
}

// Each desktop asks its run program once whether it takes a provider
// order: one that does, one whose help does not say so, and one that
// hangs and is given up on.
TEST_F(MaintToolsProcess, AProviderOrderNeedsARunProgramThatTakesOne) {
  const std::string refusal = "this engine build has no `maint run --provider-order`; the run was not started";
  struct Case {
    std::string help;
    bool started;
  };
  int issue = 20;
  // Every round starts a new desktop, as the question is asked once per desktop. The home is
  // shared, so the issue number goes up, 21 to 23, to keep each round apart from the jobs of
  // earlier ones.
  for (const Case& c : std::vector<Case>{{"pins", true}, {"plain", false}, {"hang", false}}) {
    auto desktop = start_desktop({{"CORVANDEL_FAKE_RUN_HELP", c.help}});
    corvandel::testing::LineProgram mcp = start_mcp();
    issue_is_open(++issue);
    const json created = ok(mcp, "maint_run_task", {{"repo", kRepo}, {"issue", issue}, {"provider_order", {"codex"}}});
    EXPECT_EQ(created["runner"]["started"], c.started) << c.help;
    // A refused order still leaves a job, already failed in this first answer, so no waiting is
    // needed. The caller and the job are given the same text.
    if (!c.started) {
      EXPECT_EQ(created["runner"]["detail"], refusal) << c.help;
      EXPECT_EQ(created["job"]["state"], "failed") << c.help;
      EXPECT_EQ(created["job"]["error"]["message"], refusal) << c.help;
    }
    EXPECT_EQ(mcp.finish(), 0);
  }
}

TEST_F(MaintToolsProcess, PullRequestsRepositoryStatusAndEvidence) {
  // The two differ in their head branch: only corvandel/issue-12 is expected in the list and in
  // the count below, so feature/x shows that others are left out.
  const json prs = json::array(
      {{{"number", 4}, {"title", "Fix"}, {"url", "https://github.com/acme/widget/pull/4"},
        {"headRefName", "corvandel/issue-12"}, {"isDraft", false}},
       {{"number", 5}, {"title", "Other"}, {"url", "https://github.com/acme/widget/pull/5"},
        {"headRefName", "feature/x"}, {"isDraft", false}}});
  answer_gh({gh_answer({"pr", "list", "--repo", kRepo}, prs.dump())});

  // A finished job whose run left an evidence bundle below the home.
  const std::string bundle = R"({"verified":true,"checks":[{"id":"unit","observation":{"exit_code":0}}]})";
  write_file(home() / "runs" / "a" / "evidence.json", bundle);
  std::string job_id;
  {
    // The store lives in its own block, so it is closed before the desktop opens the same
    // database.
    auto store = jobs::store::JobStore::open(home()).value();
    jobs::model::NewJob request{.tenant_id = "local", .owner = "alice", .repository = kRepo};
    // The same id as in the policy the fixture enrolled.
    request.repository_id = 7;
    request.issue_number = 12;
    const std::int64_t now = jobs::now_ms();
    job_id = store.create_or_get(request, now).value().job.job_id;
    // advance takes the lease, so the job must be leased first. All steps share one now, which
    // keeps them inside its 60 seconds.
    auto lease = store.acquire_lease("local", job_id, "runner-1", 60'000, now).value();
    jobs::store::JobChange change;
    change.failure = jobs::model::JobFailure::make(jobs::model::FailureCategory::ChecksFailure, "unit failed");
    // The reference is relative to the home and names the folder, not evidence.json itself.
    change.evidence_ref = "runs/a";
    // Hashes the same string that was written to the file; any change in its spacing on one side
    // only would break digest_matches.
    change.evidence_sha256 = util::sha256_hex(bundle);
    ASSERT_TRUE(store.advance(lease, jobs::state::JobState::Failed, change, now));
  }

  auto desktop = start_desktop();
  corvandel::testing::LineProgram mcp = start_mcp();
  const json listed = ok(mcp, "list_prs");
  EXPECT_EQ(listed["errors"], json::array());
  ASSERT_EQ(listed["prs"].size(), 1u);
  EXPECT_EQ(listed["prs"][0]["number"], 4);

  // Asked in other letter case on purpose: the answer carries the enrolled spelling.
  const json status = ok(mcp, "get_repository_status", {{"repo", "ACME/Widget"}});
  EXPECT_EQ(status["repository"], kRepo);
  EXPECT_EQ(status["enrolled"], true);
  // The policy names codexApi, but the status reports codex. The braces make an array with one
  // string.
  EXPECT_EQ(status["providers"], json{"codex"});
  EXPECT_EQ(status["open_corvandel_prs"], 1);
  EXPECT_EQ(status["last_outcome"]["job_id"], job_id);

  const json evidence = ok(mcp, "get_evidence", {{"job_id", job_id}})["evidence"];
  EXPECT_EQ(evidence["kind"], "bundle");
  EXPECT_EQ(evidence["digest_matches"], true);
  // Comes from the bundle's own verified field and is true although the job failed, so the two
  // must not be mixed up.
  EXPECT_EQ(evidence["verified"], true);
  EXPECT_EQ(evidence["content"], json::parse(bundle));
  EXPECT_EQ(ok(mcp, "get_job", {{"job_id", job_id}})["job"]["evidence"]["verified"], true);
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
}  // namespace corvandel
