/*
 * Checks the helpers that the maintenance tools share: turning job store errors into tool errors,
 * reading JSON arguments, finding the job store and a job in it, and resolving the programs the
 * tools run. The store tests work in temporary homes and compare what a lookup answers with what
 * lies on disk. The order of steps matters there, since one lookup may keep its store open for the
 * next. The argument and error tests are tables of inputs with the exact code and message
 * expected.
 */
#include "core/automation/mcp_server/maint_tools/context.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jobs/store/store.h"
#include "tests/core/automation/mcp_server/maint_tools/job_home.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::maint_tools {
namespace {

namespace fs = std::filesystem;
using jobs::state::JobState;
using jobs::store::JobStoreError;
using nlohmann::json;

TEST(MaintToolContext, StoreRefusalsBecomeTheToolErrors) {
  struct Case {
    Error error;
    std::optional<std::string> job_id;
    ErrorCode code;
    std::string message;
  };
  // A typed store error must be recognised through added context: the "outer" row still maps to
  // NotFound and drops the wrapping text, while a plain error keeps its whole chain and becomes
  // Internal. A tenant mismatch reads exactly like an unknown job, so the caller does not learn
  // that another tenant has that id.
  const std::vector<Case> cases = {
      {Error::msg("disk I/O error").context("reading jobs"), std::nullopt, ErrorCode::Internal,
       "job store: reading jobs: disk I/O error"},
      {jobs::store::store_error(JobStoreError::not_found()).context("outer"), "j-1", ErrorCode::NotFound,
       "unknown job_id j-1"},
      {jobs::store::store_error(JobStoreError::not_found()), std::nullopt, ErrorCode::NotFound,
       "unknown job_id (none)"},
      {jobs::store::store_error(JobStoreError::tenant_mismatch()), "j-2", ErrorCode::NotFound, "unknown job_id j-2"},
      {jobs::store::store_error(JobStoreError::idempotency_conflict("j-9")), "j-1", ErrorCode::Conflict,
       "idempotency_key already names j-9, a job for another repository or issue; use a new key"},
      {jobs::store::store_error(JobStoreError::invalid_transition(JobState::Checking, JobState::Queued)), "j",
       ErrorCode::Conflict, "a job cannot move from checking to queued"},
      {jobs::store::store_error(JobStoreError::lease_held()), "j", ErrorCode::Conflict,
       "another process is working on this job"},
      {jobs::store::store_error(JobStoreError::lease_lost()), "j", ErrorCode::Conflict,
       "the job changed while this call ran; read it again"},
      {jobs::store::store_error(JobStoreError::running()), "j", ErrorCode::Conflict,
       "the job is running and a running provider is never interrupted; cancel it or wait until it stops"},
      {jobs::store::store_error(JobStoreError::retry_limit(5)), "j", ErrorCode::Conflict,
       "the job reached its retry limit of 5 attempts"},
      {jobs::store::store_error(JobStoreError::not_actionable(JobState::Completed)), "j", ErrorCode::Conflict,
       "the job is completed; nothing to do"},
  };
  for (const Case& c : cases) {
    const ControlError mapped = store_error(c.error, c.job_id);
    EXPECT_EQ(mapped.code, c.code) << c.message;
    EXPECT_EQ(mapped.message, c.message);
  }
}

TEST(MaintToolContext, ArgumentsTakeOnlyTheirOwnKinds) {
  const json arguments = {{"text", "a"},   {"empty", ""},  {"number", 7},   {"negative", -5},
                          {"fraction", 3.5}, {"string_number", "7"}, {"flag", true}, {"null", nullptr},
                          {"big", 1000}};
  EXPECT_EQ(args::required_text(arguments, "text").value(), "a");
  // Empty, wrongly typed, null and absent values share one message, so a caller can treat them all
  // as not given.
  for (const char* key : {"empty", "number", "null", "missing"}) {
    auto text = args::required_text(arguments, key);
    ASSERT_FALSE(text) << key;
    EXPECT_EQ(text.error().code, ErrorCode::InvalidParams);
    EXPECT_EQ(text.error().message, std::string(key) + " is required");
  }
  EXPECT_EQ(args::optional_count(arguments, "number"), 7u);
  // A count is a non-negative JSON integer. The text "7" is not converted and 3.5 is not rounded;
  // both read as absent.
  for (const char* key : {"negative", "fraction", "string_number", "flag", "missing"}) {
    EXPECT_FALSE(args::optional_count(arguments, key)) << key;
  }
  // An optional text keeps the empty string that required_text refuses above.
  EXPECT_EQ(args::optional_text(arguments, "empty"), "");
  EXPECT_FALSE(args::optional_text(arguments, "number"));
  EXPECT_TRUE(args::optional_flag(arguments, "flag"));
  EXPECT_FALSE(args::optional_flag(arguments, "text"));
  // A key set to null is still present, which lets a tool tell an explicit null from an argument
  // left out. The array on the next line holds the word as an element, not as a key.
  EXPECT_TRUE(args::has_key(arguments, "null"));
  EXPECT_FALSE(args::has_key(json::array({"null"}), "null"));
  EXPECT_FALSE(args::required_text(json("text"), "text"));

  // The last two arguments are the default and the maximum. A missing or negative value gives the
  // default 20, 0 is raised to 1 and 1000 is cut to 100.
  EXPECT_EQ(args::page_limit(arguments, "missing", 20, 100), 20u);
  EXPECT_EQ(args::page_limit(json{{"limit", 0}}, "limit", 20, 100), 1u);
  EXPECT_EQ(args::page_limit(arguments, "big", 20, 100), 100u);
  EXPECT_EQ(args::page_limit(arguments, "negative", 20, 100), 20u);
}

TEST(MaintToolContext, AMissingJobStoreIsNeitherOpenedNorCreated) {
  corvandel::testing::TempDir home;
  const EngineConfig config{home.path(), std::nullopt, std::nullopt};
  // The folder exists but holds no database, so the lookup has to look for the store itself and
  // not just for its folder.
  fs::create_directories(home / "maintenance-claims");

  // The result has two layers: the outer one reports failure, the inner one is empty when there is
  // no store. A missing store is therefore a success with nothing in it.
  auto none = existing_store(config);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::is_empty(home / "maintenance-claims"));

  ASSERT_TRUE(open_store(config));
  auto found = existing_store(config);
  ASSERT_TRUE(found && *found);

  const ToolContext context{auth::AuthContext::local_owner({}), config};
  auto job = find_job(context, *found->value(), "no-such-job");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().code, ErrorCode::NotFound);
  EXPECT_EQ(job.error().message, "unknown job_id no-such-job");
}

// A store kept from one call for the next shows what other connections
// wrote since, and gives way to another store's file put in its place.
TEST(MaintToolContext, AKeptStoreSeesOtherWritersAndAReplacedFile) {
  test_jobs::JobHome home;
  const ToolContext context = home.context();
  const jobs::model::Job first = home.create(7);
  // This first lookup opens the store that later lookups may reuse. Without it the steps below
  // would not exercise a kept store.
  ASSERT_TRUE(existing_job(context, first.job_id));

  const jobs::model::Job second = home.create(8);
  {
    // Each lookup's store goes back when its result is dropped.
    auto found = existing_job(context, second.job_id);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->job.issue_number, 8u);
  }

  const fs::path spare = home.home() / "spare";
  std::string replacement;
  {
    // The inner scope destroys this store before the renames below move its folder.
    auto store = jobs::store::JobStore::open(spare).value();
    jobs::model::NewJob request;
    request.tenant_id = "local";
    request.owner = "alice";
    request.repository = "octo/other";
    request.repository_id = 13;
    request.issue_number = 9;
    request.policy_revision = "rev-1";
    replacement = store.create_or_get(request, test_jobs::kCreatedAt).value().job.job_id;
  }
  // The old folder has to move away first, because a rename onto a folder that is not empty fails.
  fs::rename(home.home() / "maintenance-claims", home.home() / "old-claims");
  fs::rename(spare / "maintenance-claims", home.home() / "maintenance-claims");

  // A kept connection would still reach the moved database and find this job, so the refusal shows
  // that the lookup noticed the new file.
  auto gone = existing_job(context, first.job_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "unknown job_id " + first.job_id);
  auto put_in_place = existing_job(context, replacement);
  ASSERT_TRUE(put_in_place) << put_in_place.error().message;
  EXPECT_EQ(put_in_place->job.repository, "octo/other");
}

TEST(MaintToolContext, TheRunProgramMustBeARegularFile) {
  corvandel::testing::TempDir folder;
  // With no path configured, the variable decides which program is used; here it names a file that
  // does not exist.
  corvandel::testing::ScopedEnv cli("CORVANDEL_CLI", (folder / "missing").string());
  const EngineConfig defaults;
  auto missing = defaults.resolved_corvandel();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::Internal);
  EXPECT_EQ(missing.error().message, "cannot locate the corvandel binary: No such file or directory");

  // Configured paths come back as given. Nothing in this test creates them, so no file has to
  // exist for these two answers.
  const EngineConfig configured{std::nullopt, fs::path("/opt/gh"), fs::path("/opt/corvandel")};
  EXPECT_EQ(configured.resolved_corvandel().value(), fs::path("/opt/corvandel"));
  EXPECT_EQ(configured.resolved_gh(), fs::path("/opt/gh"));
  EXPECT_EQ(defaults.resolved_gh(), fs::path("gh"));
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools
