/*
 * Checks the maintenance tools through serve, the one function that takes a caller's context, a
 * method and JSON arguments and gives back JSON or an error. The first tests use an empty home,
 * the next a home with prepared jobs, and the last ones a controlled environment in which agent
 * tools and grants are put in place one by one. Besides the answers themselves they fix how
 * loosely typed arguments are treated, which limits apply, and that a caller never learns about
 * another tenant's jobs. Expected values often come from the store or from a second tool, so that
 * two ways to the same data have to agree.
 */
#include "core/automation/mcp_server/maint_tools/maint_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agents/model/agent_name.h"
#include "core/agents/model/agent_name_parse.h"
#include "core/base/auth/store.h"
#include "core/automation/mcp_server/maint_tools/view.h"
#include "tests/core/automation/mcp_server/maint_tools/job_home.h"
#include "tests/support/agent_tool_fixtures.h"
#include "tests/support/maintenance_enrollment.h"

namespace corvandel::mcp_server::maint_tools {
namespace {

namespace fs = std::filesystem;
using control::protocol::CallResult;
using control::protocol::Method;
using nlohmann::json;
using test_jobs::Job;
using test_jobs::JobHome;
using enum jobs::state::JobState;

// Compares the whole message, so a change of wording shows up here. The ASSERT leaves this helper
// when the call succeeded, before error() is read on an answer that has none.
void expect_error(const CallResult& answer, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(answer) << message << " was answered " << answer->dump();
  EXPECT_EQ(answer.error().code, code) << message;
  EXPECT_EQ(answer.error().message, message);
}

class MaintToolsTest : public ::testing::Test {
 protected:
  JobHome home;

  CallResult call(Method tool, const json& arguments, const std::string& tenant = "local") {
    return serve(home.context(tenant), tool, arguments);
  }
  // The error text is read only when the expectation fails, because the streamed part isn't
  // evaluated otherwise. A failed call yields a null JSON value, so the test goes on and reports
  // its further checks.
  json ok(Method tool, const json& arguments, const std::string& tenant = "local") {
    CallResult answer = call(tool, arguments, tenant);
    EXPECT_TRUE(answer) << control::protocol::method_name(tool) << ": " << answer.error().message;
    return answer ? *answer : json();
  }
};

// A method that exists in the protocol but isn't handled by this module must be turned down by
// name, not answered with an empty result.
TEST(MaintTools, OtherToolsAreNotServedHere) {
  corvandel::testing::TempDir home;
  const ToolContext context{auth::AuthContext::local_owner({}), EngineConfig{home.path(), std::nullopt, std::nullopt}};
  for (Method tool : {Method::ListProjects, Method::RunTask, Method::MemoryWrite, Method::NotifyTest}) {
    expect_error(serve(context, tool, json::object()), ErrorCode::Unsupported,
                 std::string(control::protocol::method_name(tool)) + " is not available on this build yet");
  }
}

// An empty repo counts as missing, like no repo at all. A repository that was never enrolled is no
// error: its status says so and counts no active jobs.
TEST(MaintTools, PullRequestsAndRepositoryStatusAreServedByTheirModules) {
  corvandel::testing::TempDir home;
  const ToolContext context{auth::AuthContext::local_owner({}), EngineConfig{home.path(), std::nullopt, std::nullopt}};
  expect_error(serve(context, Method::ListPrs, {{"repo", ""}}), ErrorCode::InvalidParams, "repo is required");
  expect_error(serve(context, Method::GetRepositoryStatus, json::object()), ErrorCode::InvalidParams,
               "repo is required");
  const json status = serve(context, Method::GetRepositoryStatus, {{"repo", "octo/widgets"}}).value();
  EXPECT_EQ(status["enrolled"], false);
  EXPECT_EQ(status["active_jobs"], 0);
}

// Looking at a home must not create a store in it. Lists answer with an empty page and anything
// that names a job with NotFound, CancelJob included.
TEST(MaintTools, AFreshHomeAnswersEmptyOrUnknownAndGetsNoFiles) {
  corvandel::testing::TempDir home;
  const ToolContext context{auth::AuthContext::local_owner({}), EngineConfig{home.path(), std::nullopt, std::nullopt}};
  const json empty_page = {{"jobs", json::array()}, {"next_cursor", nullptr}};
  EXPECT_EQ(serve(context, Method::ListJobs, json::object()).value(), empty_page);
  EXPECT_EQ(serve(context, Method::ListJobs, {{"state", "queued"}, {"limit", 5}}).value(), empty_page);
  EXPECT_EQ(serve(context, Method::Status, json::object()).value(), empty_page);
  const json id = {{"job_id", "job-00000000000000000000000000000000"}};
  for (Method tool : {Method::GetJob, Method::GetJobEvents, Method::CancelJob, Method::GetEvidence, Method::Status}) {
    expect_error(serve(context, tool, id), ErrorCode::NotFound, "unknown job_id job-00000000000000000000000000000000");
  }
  // Comes last so that it covers every call above.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Tries the limit argument on single pages, then walks through all jobs with the cursor.
TEST_F(MaintToolsTest, ListJobsPagesNewestFirstWithinClampedLimits) {
  std::vector<std::string> newest_first;
  // The 105 jobs are more than the largest page of 100, so even that page is full and has a next
  // cursor. Creation times rise with the issue number, and inserting at the front gives the
  // expected order.
  for (std::uint64_t issue = 1; issue <= 105; ++issue) {
    newest_first.insert(newest_first.begin(), home.create(issue, "local", "octo/widgets", 1000 + issue).job_id);
  }
  struct Case {
    json limit;
    std::size_t expected;
  };
  // Numbers out of range are pulled to the nearest bound, 0 to 1 and 1000 to 100. A negative
  // number, a string, a fraction or a boolean is treated as no limit, which gives 20.
  const std::vector<Case> cases = {
      {nullptr, 20}, {0, 1}, {1, 1}, {5, 5}, {100, 100}, {1000, 100}, {-5, 20}, {"7", 20}, {3.5, 20}, {true, 20},
  };
  for (const Case& c : cases) {
    json arguments = json::object();
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    const json page = ok(Method::ListJobs, arguments);
    ASSERT_EQ(page["jobs"].size(), c.expected) << c.limit;
    EXPECT_EQ(page["jobs"][0]["job_id"], newest_first[0]) << c.limit;
    EXPECT_TRUE(page["next_cursor"].is_string()) << c.limit;
  }

  std::vector<std::string> seen;
  json cursor = nullptr;
  do {
    json arguments = {{"limit", 40}};
    if (!cursor.is_null()) arguments["cursor"] = cursor;
    const json page = ok(Method::ListJobs, arguments);
    for (const json& row : page["jobs"]) seen.push_back(row["job_id"]);
    // The pages hold 40, 40 and 25 jobs, and the third has no next cursor. The bound of 200 ends
    // the loop should the cursor never run out.
    cursor = page["next_cursor"];
  } while (!cursor.is_null() && seen.size() < 200);
  EXPECT_EQ(seen, newest_first);
}

// Four jobs differ in state, repository or tenant, so each filter picks out a different set.
TEST_F(MaintToolsTest, ListJobsFiltersByStateRepositoryIssueAndTenant) {
  const Job queued = home.create(1);
  const Job blocked = home.walk(home.create(2), {Blocked});
  const Job elsewhere = home.create(3, "local", "octo/gadgets");
  home.create(4, "acme");
  // Collects ids into a set because order is covered by the paging test. Comparing whole sets also
  // catches a job that should have been left out.
  const auto ids = [this](const json& arguments, const std::string& tenant = "local") {
    std::set<std::string> found;
    const json page = ok(Method::ListJobs, arguments, tenant);
    for (const json& row : page["jobs"]) found.insert(row["job_id"]);
    return found;
  };
  using Ids = std::set<std::string>;
  EXPECT_EQ(ids(json::object()), (Ids{queued.job_id, blocked.job_id, elsewhere.job_id}));
  EXPECT_EQ(ids({{"state", "blocked"}}), (Ids{blocked.job_id}));
  // A filter of the wrong type is ignored and the full list returned; the issue given as a string
  // below behaves alike.
  EXPECT_EQ(ids({{"state", 5}}), ids(json::object()));
  EXPECT_EQ(ids({{"repo", "octo/gadgets"}}), (Ids{elsewhere.job_id}));
  // The spelling must match exactly as long as the repository isn't enrolled. After enrolment the
  // same request finds the job, because the enrolled name gives the spelling to search for.
  EXPECT_EQ(ids({{"repo", "Octo/Gadgets"}}), Ids{});
  corvandel::testing::enroll(home.home(), "octo/gadgets");
  EXPECT_EQ(ids({{"repo", "Octo/Gadgets"}}), (Ids{elsewhere.job_id}));
  EXPECT_EQ(ids({{"issue", 2}}), (Ids{blocked.job_id}));
  EXPECT_EQ(ids({{"issue", "2"}}), ids(json::object()));
  EXPECT_EQ(ids({{"repo", "octo/widgets"}, {"state", "queued"}, {"issue", 1}}), (Ids{queued.job_id}));
  EXPECT_EQ(ids(json::object(), "acme").size(), 1u);
  EXPECT_EQ(ids(json::object(), "nobody"), Ids{});
  // Arguments that aren't an object count as no arguments.
  EXPECT_EQ(ids(json::array({1, 2})), ids(json::object()));

  // Unlike a state of the wrong type, a string that names no state is an error, and capitals
  // matter. For the empty string the message simply has nothing between its two spaces.
  expect_error(call(Method::ListJobs, {{"state", "Queued"}}), ErrorCode::InvalidParams,
               "state Queued is not a job state");
  expect_error(call(Method::ListJobs, {{"state", ""}}), ErrorCode::InvalidParams, "state  is not a job state");
  // One cursor has no colon, one has a malformed id, one a time that isn't a number, and one is
  // empty. An empty cursor is thus not the same as none. The error comes from the job store, which
  // is why its code is Internal.
  for (const char* cursor : {"garbage", "12:job-x", "x:job-00000000000000000000000000000000", ""}) {
    const CallResult answer = call(Method::ListJobs, {{"cursor", cursor}});
    ASSERT_FALSE(answer) << cursor;
    EXPECT_EQ(answer.error().code, ErrorCode::Internal) << cursor;
    EXPECT_TRUE(answer.error().message.starts_with("job store: Page cursor is invalid")) << answer.error().message;
  }
}

// Status chooses by the presence of the job_id key, not by its value.
TEST_F(MaintToolsTest, StatusIsAListWithoutAJobIdKeyAndGetJobWithOne) {
  const Job job = home.create();
  EXPECT_EQ(ok(Method::Status, json::object()), ok(Method::ListJobs, {{"limit", 20}}));
  // Without that key all other arguments are dropped. The state "bogus" would be an error in
  // ListJobs, and the limit of 1 has no effect either.
  EXPECT_EQ(ok(Method::Status, {{"limit", 1}, {"state", "bogus"}}), ok(Method::ListJobs, {{"limit", 20}}));
  EXPECT_EQ(ok(Method::Status, {{"job_id", job.job_id}}), ok(Method::GetJob, {{"job_id", job.job_id}}));
  // Null, empty and numeric ids are still a present key, so the call is taken for a single job and
  // refused instead of falling back to the list.
  for (const json& id : {json(nullptr), json(""), json(12)}) {
    expect_error(call(Method::Status, {{"job_id", id}}), ErrorCode::InvalidParams, "job_id is required");
  }
}

// Builds the expected answer with the same view function from a fresh read of the job, then asks
// for ids that come close to a real one.
TEST_F(MaintToolsTest, GetJobShowsTheFullViewOfTheCallersJobOnly) {
  const Job job = home.create();
  home.add_attempt(job, 1, 1, "claude", "running", 1500);
  const json answer = ok(Method::GetJob, {{"job_id", job.job_id}});
  EXPECT_EQ(answer, json({{"job", view::full(home.store(), home.reread(job), std::nullopt).value()}}));
  EXPECT_EQ(answer["job"]["attempts"].size(), 1u);

  // The real id with a path in front or a space behind is not trimmed or resolved; it is just
  // unknown, and the message repeats it as given.
  for (const std::string& id : {std::string("job-nope"), std::string("../") + job.job_id, job.job_id + " "}) {
    expect_error(call(Method::GetJob, {{"job_id", id}}), ErrorCode::NotFound, "unknown job_id " + id);
  }
  // Another tenant's job gets the same words as one that doesn't exist, so the answer doesn't
  // reveal that it does.
  expect_error(call(Method::GetJob, {{"job_id", job.job_id}}, "acme"), ErrorCode::NotFound,
               "unknown job_id " + job.job_id);
  expect_error(call(Method::GetJob, json::object()), ErrorCode::InvalidParams, "job_id is required");
}

TEST_F(MaintToolsTest, GetJobEventsPagesAfterASequenceNumber) {
  const Job job = home.create();
  // Creating the job already wrote event 1, so the query counts from 2 and adds 599 rows. Writing
  // straight to the table gives 600 numbered events without 599 state changes.
  ASSERT_TRUE(home.store().db().exec(
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO job_events (job_id, seq, at_ms, kind, actor, detail) "
      "SELECT '" + job.job_id + "', i, 1000 + i, 'note', 'runner-1', 'step ' || i FROM n"));
  struct Case {
    json arguments;
    std::size_t count;
    std::uint64_t first;
    json next;
  };
  // A full page returns its last sequence number as next, a short one null. After 590 there are
  // only 10 events left, so next is null; after 595 with a limit of 5 the page is full and next is
  // 600, though nothing follows. Limits are held between 1 and 500, a negative one gives the
  // default of 100, and an after_seq given as a string is ignored, so that page starts at 1.
  const std::vector<Case> cases = {
      {json::object(), 100, 1, 100},
      {{{"limit", 0}}, 1, 1, 1},
      {{{"limit", 9999}}, 500, 1, 500},
      {{{"limit", -1}}, 100, 1, 100},
      {{{"after_seq", 100}, {"limit", 50}}, 50, 101, 150},
      {{{"after_seq", 590}, {"limit", 100}}, 10, 591, nullptr},
      {{{"after_seq", 595}, {"limit", 5}}, 5, 596, 600},
      {{{"after_seq", "590"}, {"limit", 3}}, 3, 1, 3},
  };
  for (const Case& c : cases) {
    json arguments = c.arguments;
    arguments["job_id"] = job.job_id;
    const json page = ok(Method::GetJobEvents, arguments);
    EXPECT_EQ(page["job_id"], job.job_id);
    ASSERT_EQ(page["events"].size(), c.count) << c.arguments;
    EXPECT_EQ(page["events"][0]["seq"], c.first) << c.arguments;
    EXPECT_EQ(page["next_after_seq"], c.next) << c.arguments;
  }
  // The follow-up request to that exactly full page: an empty list with a null next ends the
  // paging.
  const json last = ok(Method::GetJobEvents, {{"job_id", job.job_id}, {"after_seq", 600}});
  EXPECT_EQ(last["events"], json::array());
  EXPECT_EQ(last["next_after_seq"], nullptr);
  const json first = ok(Method::GetJobEvents, {{"job_id", job.job_id}, {"limit", 1}});
  EXPECT_EQ(first["events"][0], view::event(home.store().events("local", job.job_id, 0, 1).value()[0]));

  expect_error(call(Method::GetJobEvents, {{"job_id", job.job_id}}, "acme"), ErrorCode::NotFound,
               "unknown job_id " + job.job_id);
  expect_error(call(Method::GetJobEvents, {{"job_id", "job-nope"}}), ErrorCode::NotFound, "unknown job_id job-nope");
}

// Cancelling depends on who holds the job, so the four jobs are unheld, held, held by an expired
// lease, and finished.
TEST_F(MaintToolsTest, CancelJobSettlesLapsedLeasesThenCancelsOrAsks) {
  const std::int64_t now = jobs::now_ms();
  const Job queued = home.create(1);
  // This lease starts now and lasts an hour, so it is live throughout the test. The next job's
  // lease began at 2000 and lasted one millisecond, so it ran out long ago.
  const Job live = home.walk(home.create(2), {Admitted, Claimed, Preparing}, {}, true, now, 3600000);
  const Job lapsed = home.walk(home.create(3), {Admitted, Claimed}, {}, true, 2000, 1);
  const Job done = home.walk(home.create(4),
                             {Admitted, Claimed, Preparing, Reproducing, Running, Checking, EvidenceGenerating,
                              OpeningPr, Completed});
  struct Case {
    std::string name;
    Job job;
    std::string state;
    std::string cancellation;
  };
  // A job under a live lease keeps its state and only has the wish recorded, since its holder is
  // still working. A finished job isn't changed and reports that no cancellation was requested.
  const std::vector<Case> cases = {
      {"queued", queued, "cancelled", "cancelled"},
      {"leased", live, "preparing", "requested"},
      {"lapsed lease", lapsed, "cancelled", "cancelled"},
      {"finished", done, "completed", "not_requested"},
  };
  for (const Case& c : cases) {
    const json answer = ok(Method::CancelJob, {{"job_id", c.job.job_id}});
    EXPECT_EQ(answer["cancellation"], c.cancellation) << c.name;
    EXPECT_EQ(answer["job"]["state"], c.state) << c.name;
    EXPECT_EQ(answer["job"]["cancellation"], c.cancellation) << c.name;
    EXPECT_TRUE(answer["job"].contains("attempts")) << c.name;
  }
  // Read again because the copy from before the call doesn't show who asked.
  const Job cancelled = home.reread(live);
  EXPECT_EQ(cancelled.cancel_requested_by, "local-operator");
  std::vector<std::string> kinds;
  const auto events = home.store().events("local", lapsed.job_id, 0, 100);
  ASSERT_TRUE(events) << events.error().full_message();
  for (const auto& event : *events) {
    kinds.emplace_back(jobs::model::event_kind_name(event.kind));
  }
  ASSERT_GE(kinds.size(), 2u);
  // The last two events prove the order: the expired lease is settled first, and only then is the
  // job moved to cancelled.
  EXPECT_EQ(kinds[kinds.size() - 2], "recovered");
  EXPECT_EQ(kinds.back(), "transition");

  const Job foreign = home.create(5, "acme");
  expect_error(call(Method::CancelJob, {{"job_id", foreign.job_id}}), ErrorCode::NotFound,
               "unknown job_id " + foreign.job_id);
  // The refusal must also leave the other tenant's job as it was.
  EXPECT_EQ(home.reread(foreign).state, Queued);
  expect_error(call(Method::CancelJob, {{"job_id", ""}}), ErrorCode::InvalidParams, "job_id is required");
}

// Points HOME, PATH and CORVANDEL_HOME at temporary places, so agents installed on the machine
// running the tests don't change the results.
class MaintProvidersTest : public MaintToolsTest {
 protected:
  // No agent tool is found but the one a test installs.
  corvandel::testing::TempDir user_home;
  // Declared before the variables that point to it: members are set up in this order, and torn
  // down in reverse, so the environment is put back before the folders go.
  corvandel::testing::TempDir empty_path;
  corvandel::testing::ScopedEnv home_env{"HOME", user_home.path().string()};
  corvandel::testing::ScopedEnv path_env{"PATH", empty_path.path().string()};
  corvandel::testing::ScopedEnv corvandel_home{"CORVANDEL_HOME", (user_home / "corvandel").string()};

  // Opening the store first creates the database and its tables. Plain SQL can then add rows of
  // any shape, including a malformed one.
  void grant(const std::string& sql) {
    ASSERT_TRUE(auth::AuthStore::open(home.home() / "auth"));
    corvandel::testing::sqlite_exec(home.home() / "auth" / "auth.sqlite3", sql);
  }
};

// Compares the list with the agents in the model, one by one and in the same order, so a new agent
// is covered without a change here.
TEST_F(MaintProvidersTest, TheOwnerSeesEveryAgentWithItsHealth) {
  const json answer = ok(Method::ListProviders, json::object());
  ASSERT_EQ(answer["providers"].size(), model::ALL_AGENTS.size());
  json ready = json::array();
  for (std::size_t i = 0; i < model::ALL_AGENTS.size(); ++i) {
    const model::AgentName agent = model::ALL_AGENTS[i];
    const json& entry = answer["providers"][i];
    EXPECT_EQ(entry["provider"], model::id(agent));
    EXPECT_EQ(entry["engine_driver"], agent == model::AgentName::Claude || agent == model::AgentName::Codex);
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    // The keys come out in alphabetical order because the JSON library keeps objects sorted.
    // Listing all of them makes the test fail on an added field as well as on a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"authenticated", "engine_driver", "engine_ready", "installed",
                                              "provider", "version"}));
    if (entry["engine_ready"] == true) ready.push_back(model::id(agent));
  }
  EXPECT_EQ(answer["engine_ready"], ready);
  // For a tool that isn't installed, authenticated is null and not false: whether it is logged in
  // is unknown.
  EXPECT_EQ(answer["providers"][0], json({{"provider", "claude"}, {"installed", false}, {"authenticated", nullptr},
                                          {"engine_driver", true}, {"engine_ready", false}, {"version", nullptr}}));
  // The owner's list needs no grants, so asking for it must not create the auth store.
  EXPECT_FALSE(fs::exists(home.home() / "auth"));
}

// First asks without any auth store, which gives an empty list and creates none, then with grants
// for two tenants.
TEST_F(MaintProvidersTest, AnotherTenantSeesOnlyItsGrantedAgents) {
  const json nothing = {{"providers", json::array()}, {"engine_ready", json::array()}};
  EXPECT_EQ(ok(Method::ListProviders, json::object(), "acme"), nothing);
  EXPECT_FALSE(fs::exists(home.home() / "auth"));

  // Of the four grants for "acme" two count. "Codex" differs from the agent's id in its capital
  // letter, "gemini" is no known agent, and the valid grant for "codex" belongs to "beta".
  grant("INSERT INTO tenants VALUES('acme', 'Acme', 1, NULL), ('beta', 'Beta', 1, NULL);"
        "INSERT INTO provider_grants VALUES('acme', 'hermes', 1, 'ops'), ('acme', 'Codex', 1, 'ops'),"
        " ('acme', 'gemini', 1, 'ops'), ('acme', 'claude', 1, 'ops'), ('beta', 'codex', 1, 'ops');");
  std::vector<std::string> names;
  const json granted = ok(Method::ListProviders, json::object(), "acme");
  for (const json& entry : granted["providers"]) {
    names.push_back(entry["provider"]);
  }
  // Follows the order of the agents, not that of the grants, where hermes was entered first.
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "hermes"}));
  EXPECT_EQ(ok(Method::ListProviders, json::object(), "gamma"), nothing);
}

TEST_F(MaintProvidersTest, AnUnreadableAuthStoreIsReported) {
  // SQLite accepts the text "soon" in the time column, so the row exists and the problem appears
  // only when the grant is read.
  grant("INSERT INTO tenants VALUES('acme', 'Acme', 1, NULL);"
        "INSERT INTO provider_grants VALUES('acme', 'claude', 'soon', 'ops');");
  const CallResult answer = call(Method::ListProviders, json::object(), "acme");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::Internal);
  EXPECT_EQ(answer.error().message, "auth store unavailable: unreadable grant row: granted_at_ms has the wrong type");
  // The owner's answer doesn't depend on grants, so the bad row must not affect it.
  EXPECT_TRUE(call(Method::ListProviders, json::object()));
}

// Only codex is installed, by a fake tool in the folder that PATH points to; the other two agents
// are reported on without being present.
TEST_F(MaintProvidersTest, ProviderHealthNamesTheAgentAndHidesLocalPaths) {
  corvandel::testing::FakeTool codex(empty_path.path(), "codex");
  codex.answer("codex-cli 0.46.0\n");
  struct Case {
    std::string asked;
    std::string provider;
  };
  // The name is matched without regard to case, and "antigravity" is accepted for "agy"; the
  // answer always carries the agent's own id. A probe value that isn't a boolean doesn't make the
  // call fail.
  for (const Case& c : std::vector<Case>{{"claude", "claude"}, {"CODEX", "codex"}, {"antigravity", "agy"}}) {
    const json answer = ok(Method::GetProviderHealth, {{"provider", c.asked}, {"probe", "yes"}});
    EXPECT_EQ(answer["provider"], c.provider) << c.asked;
    EXPECT_EQ(answer["health"]["agent"], c.provider) << c.asked;
    // For codex a binary was found, and its path must still be withheld. For the other two there
    // is no path to show.
    EXPECT_EQ(answer["health"]["binary_path"], nullptr) << c.asked;
    EXPECT_EQ(answer["health"]["auth_detail"], nullptr) << c.asked;
    EXPECT_TRUE(answer["health"].contains("remediation")) << c.asked;
  }
  EXPECT_EQ(ok(Method::GetProviderHealth, {{"provider", "codex"}})["health"]["installed"], true);
  // Entry 1 is codex. The list and the single health report must agree on its version.
  const json listed = ok(Method::ListProviders, json::object())["providers"][1];
  EXPECT_EQ(listed["installed"], true);
  EXPECT_EQ(listed["version"], ok(Method::GetProviderHealth, {{"provider", "codex"}})["health"]["version"]);

  // The expected text is taken from the name parser, so the tool has to pass on that error
  // unchanged.
  expect_error(call(Method::GetProviderHealth, {{"provider", "gemini"}}), ErrorCode::InvalidParams,
               model::agent_name_from_str("gemini").error().full_message());
  for (const json& bad : {json(nullptr), json(""), json(3)}) {
    expect_error(call(Method::GetProviderHealth, {{"provider", bad}}), ErrorCode::InvalidParams,
                 "provider is required");
  }
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools
