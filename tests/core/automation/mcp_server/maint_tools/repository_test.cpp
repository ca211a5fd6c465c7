// Enrollment as the maintenance tools read it from the home's
// `maintenance` folder, and the repository status over the enrollment, the
// job store and the fake gh.
#include "core/automation/mcp_server/maint_tools/repository.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/view.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/sqlite_params.h"
#include "core/jobs/store/store.h"
#include "tests/core/workspace/github/github_fixture.h"
#include "tests/support/maintenance_enrollment.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::maint_tools::repository {
namespace {

namespace fs = std::filesystem;
using corvandel::github::testing::answer;
using corvandel::github::testing::FakeGh;
using jobs::state::JobState;
using corvandel::testing::enroll;
using corvandel::testing::enroll_folder;
using corvandel::testing::maintenance_policy;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

// Tests the enrollment lookup and the repository status against real files in a temporary home. A
// repository such as `acme/widget` is looked up as the folder `acme--widget`, whose policy and
// intake file decide whether it is enrolled. The status tests build on this fixture: they put jobs
// into the home's job store, give the fake gh its replies, and compare the JSON that comes back.
// Lookups succeed with an empty result when nothing is enrolled, so the tests check success and
// content separately.
class MaintEnrollment : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) const { return home_ / "maintenance" / name; }

  TempDir home_;
};

TEST_F(MaintEnrollment, TheFolderIsFoundExactlyOrIgnoringAsciiCaseOnly) {
  fs::create_directories(folder("acme--widget"));
  fs::create_directories(folder("Other--Thing"));
  write_file(folder("zed--file"), "not a folder");
  // The lowercase é here is the bytes C3 A9, while the case below asks with É, C3 89. Folding only
  // ASCII letters makes `CAF` match `caf` but leaves the second byte of the accented letter
  // different, so nothing is found.
  fs::create_directories(folder("caf\xC3\xA9--x"));
  struct Case {
    std::string repository;
    std::optional<fs::path> found;
  };
  // The expected path carries the spelling on disk, not the one asked for. The last case needs its
  // explicit length of 13: without it the string would end at the NUL and become plain
  // `acme/widget`, which does match.
  const std::vector<Case> cases = {
      {"acme/widget", folder("acme--widget")},
      {"ACME/Widget", folder("acme--widget")},
      {"other/thing", folder("Other--Thing")},
      {"zed/FILE", folder("zed--file")},  // a listed entry is not checked to be a folder
      {"acme/widge", std::nullopt},
      {"acme/widgets", std::nullopt},
      {"CAF\xC3\x89/x", std::nullopt},  // only ASCII letters fold
      {"acme//widget", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {std::string("acme/widget\0x", 13), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(directory(home_.path(), c.repository), c.found) << c.repository;

  // A home with no `maintenance` folder at all gives no match.
  TempDir empty;
  EXPECT_EQ(directory(empty.path(), "acme/widget"), std::nullopt);
}

TEST_F(MaintEnrollment, AnEnrollmentNeedsAReadablePolicyForTheRepositoryAndAnIntakeFile) {
  enroll_folder(home_.path(), "acme--widget",
                maintenance_policy("acme/widget", 41, "rev-2", {"claudeApi", "codexApi"}));
  // The trailing `false` leaves out the intake file, so a valid policy alone does not enroll.
  enroll_folder(home_.path(), "no--intake", maintenance_policy("no/intake"), false);
  // The folder is found for `other/name`, but its policy names a different repository, which
  // counts as not enrolled.
  enroll_folder(home_.path(), "other--name", maintenance_policy("someone/else"));
  // Without an intake file even a malformed policy means "not enrolled". The same text with an
  // intake file is an error, as the next test shows.
  enroll_folder(home_.path(), "bad--unchecked", "{not json", false);
  // Creates a directory where the policy file belongs. The intake file is written by hand so that
  // the policy is the one thing wrong in this folder.
  fs::create_directories(folder("dir--policy") / "policy.json");
  write_file(folder("dir--policy") / "intake.json", "{}");
  enroll_folder(home_.path(), "dir--intake", maintenance_policy("dir/intake"), false);
  // A directory named `intake.json` does not count as an intake file, while the symlink to a
  // regular file set up below does.
  fs::create_directories(folder("dir--intake") / "intake.json");
  enroll_folder(home_.path(), "linked--intake", maintenance_policy("linked/intake"), false);
  write_file(home_ / "elsewhere.json", "{}");
  fs::create_symlink(home_ / "elsewhere.json", folder("linked--intake") / "intake.json");

  // Asked in a third spelling, so the name checked below must come from the policy and not from
  // the request.
  auto found = enrollment(home_.path(), "Acme/WIDGET");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->repository, "acme/widget");
  EXPECT_EQ((*found)->revision, "rev-2");
  EXPECT_EQ((*found)->providers, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ((*found)->label, "maintenance");
  EXPECT_EQ((*found)->repository_id, 41u);

  auto linked = enrollment(home_.path(), "linked/intake");
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->repository, "linked/intake");

  // Two layers are checked: the call itself succeeds, and the optional inside it is empty. None of
  // these cases may turn into an error.
  for (const char* absent : {"no/intake", "other/name", "bad/unchecked", "dir/policy", "dir/intake", "never/seen"}) {
    auto none = enrollment(home_.path(), absent);
    ASSERT_TRUE(none) << absent << ": " << none.error().message;
    EXPECT_FALSE(*none) << absent;
  }
  // An enrolled name takes the policy's spelling; a name without an enrollment comes back exactly
  // as it was asked.
  EXPECT_EQ(canonical(home_.path(), "ACME/widget"), "acme/widget");
  EXPECT_EQ(canonical(home_.path(), "No/Intake"), "No/Intake");
}

TEST_F(MaintEnrollment, AnInvalidPolicyWithAnIntakeFileIsAnErrorNamingTheAskedRepository) {
  struct Case {
    std::string policy;
    std::string error;
  };
  std::string oversized = maintenance_policy("acme/widget");
  // Pads with spaces before the last character to reach exactly 131073 bytes, one more than 128
  // KiB (131072).
  oversized.insert(oversized.size() - 1, std::string(131073 - oversized.size(), ' '));
  const std::vector<Case> cases = {
      {"{not json", "Invalid maintenance policy JSON: "},
      {maintenance_policy("acme/widget", 0), "Repository ID must be positive"},
      {maintenance_policy("acme/widget", 7, "bad revision"),
       "Policy revision must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {oversized, "Maintenance policy exceeds 128 KiB"},
  };
  for (const Case& c : cases) {
    enroll_folder(home_.path(), "acme--widget", c.policy);
    auto refused = enrollment(home_.path(), "ACME/widget");
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().code, ErrorCode::Internal);
    const std::string prefix = "the enrollment policy of ACME/widget does not validate: ";
    // Compares only the start of the message, because the JSON case goes on with the parser's own
    // detail.
    EXPECT_EQ(refused.error().message.substr(0, prefix.size() + c.error.size()), prefix + c.error);
    // The name stays as asked wherever an invalid policy counts as none.
    EXPECT_EQ(canonical(home_.path(), "ACME/widget"), "ACME/widget");
  }
}

// Names come from the policies and not from the folders, so `copy-one` and `copy-two` both yield
// `dup/repo` and the duplicate stays. No intake file is needed here, and an invalid policy is
// skipped instead of failing the list. Uppercase sorts before lowercase, which puts `Acme/First`
// first.
TEST_F(MaintEnrollment, TheEnrolledListHoldsEveryValidPolicysNameSorted) {
  enroll(home_.path(), "zeta/last");
  enroll(home_.path(), "Acme/First");
  enroll_folder(home_.path(), "no--intake", maintenance_policy("mid/no-intake"), false);
  enroll_folder(home_.path(), "copy-one", maintenance_policy("dup/repo"));
  enroll_folder(home_.path(), "copy-two", maintenance_policy("dup/repo"));
  enroll_folder(home_.path(), "broken--policy", "{}");
  fs::create_directories(folder("empty--folder"));
  write_file(folder("stray.txt"), "x");
  EXPECT_EQ(enrolled(home_.path()),
            (std::vector<std::string>{"Acme/First", "dup/repo", "dup/repo", "mid/no-intake", "zeta/last"}));

  TempDir empty;
  EXPECT_TRUE(enrolled(empty.path()).empty());
  // Listing must not create the folder it looks for.
  EXPECT_FALSE(fs::exists(empty / "maintenance"));
}

class MaintRepositoryStatus : public MaintEnrollment {
 protected:
  MaintRepositoryStatus() {
    config_.home = home_.path();
    context_ = {auth::AuthContext::local_owner({}), config_};
    // Comes back in `last_outcome`, whose expected row is built with this same id.
    context_.auth.correlation_id = "corr-7";
  }

  // Opens the store on first use, so a test that adds no job leaves the home untouched. The empty
  // home and unreadable store tests depend on that.
  jobs::store::JobStore& store() {
    if (!store_) store_.emplace(jobs::store::JobStore::open(home_.path()).value());
    return *store_;
  }

  // A job created at `now` and put straight into `state`.
  jobs::model::Job job(const std::string& repository, std::uint64_t issue, std::int64_t now, JobState state,
                       const std::string& tenant = "local") {
    jobs::model::NewJob request;
    request.tenant_id = tenant;
    request.owner = "local-operator";
    request.repository = repository;
    // Differs from the enrolled id 41 in the first status test, where the jobs still count: they
    // are matched by repository name.
    request.repository_id = 7;
    request.issue_number = issue;
    jobs::model::Job created = store().create_or_get(request, now).value().job;
    // Writes the state directly, without passing through the states in between. The parameters are
    // bound by number, so the job id is `?1` although the state appears first in the statement.
    auto done = util::execute(store().db(), "UPDATE jobs SET state=?2 WHERE job_id=?1", created.job_id,
                              std::string(jobs::state::state_name(state)));
    EXPECT_TRUE(done.has_value()) << done.error().full_message();
    // Read again because `created` still holds the state from before the update.
    return store().get(tenant, created.job_id).value().value();
  }

  json status_of(const json& arguments) {
    auto answered = status(context_, arguments);
    EXPECT_TRUE(answered) << arguments << ": " << answered.error().message;
    return answered.value_or(json());
  }

  FakeGh gh_;
  EngineConfig config_;
  ToolContext context_;
  std::optional<jobs::store::JobStore> store_;
};

// The branch decides whether a pull request is ours: `our_pr(3)` has `corvandel/issue-3` and
// counts, while `feature/x` does not.
json our_pr(int number) {
  return {{"number", number}, {"title", "t"}, {"url", "u"}, {"headRefName", "corvandel/issue-" + std::to_string(number)},
          {"isDraft", true}};
}

TEST_F(MaintRepositoryStatus, AnEnrolledRepositoryReportsItsPolicyJobsAndOurOpenPullRequests) {
  enroll_folder(home_.path(), "acme--widget", maintenance_policy("acme/widget", 41, "rev-3", {"codexApi", "claudeApi"}));
  job("acme/widget", 1, 1000, JobState::Completed);
  // The expected last outcome: newer than the completed job at 1000. The later cancelled and
  // timed-out jobs belong to another spelling and another tenant, and the blocked one is not an
  // outcome.
  const jobs::model::Job failed = job("acme/widget", 2, 2000, JobState::Failed);
  job("acme/widget", 3, 3000, JobState::Running);
  job("acme/widget", 4, 4000, JobState::Queued);
  job("acme/widget", 5, 5000, JobState::WaitingForProvider);
  job("acme/widget", 6, 6000, JobState::Blocked);
  job("acme/widget", 7, 7000, JobState::OpeningPr);
  job("acme/Widget", 8, 8000, JobState::Cancelled);  // another spelling is another repository
  job("acme/widget", 9, 9000, JobState::TimedOut, "tenant-b");
  gh_.answer_with({answer({"pr", "list", "--repo", "acme/widget"},
                          json::array({our_pr(1), {{"number", 2}, {"headRefName", "feature/x"}}, our_pr(3)}).dump())});

  // The jobs and the gh call both use the policy's `acme/widget`, not the spelling asked for here.
  const json answered = status_of({{"repo", "ACME/Widget"}});
  EXPECT_EQ(answered["last_outcome"], view::row(failed, std::string("corr-7")));
  // The rest is compared as one text, which works because `nlohmann::json` dumps object keys in
  // sorted order. Providers keep the policy's order.
  json rest = answered;
  rest.erase("last_outcome");
  EXPECT_EQ(rest.dump(),
            R"({"active_jobs":3,"enrolled":true,"github_error":null,"label":"maintenance",)"
            R"("open_corvandel_prs":2,"policy_revision":"rev-3","providers":["codex","claude"],)"
            R"("repository":"acme/widget","repository_id":41})");
  EXPECT_EQ(gh_.argv(), (std::vector<std::vector<std::string>>{
                            {"pr", "list", "--repo", "acme/widget", "--state", "open", "--limit", "100", "--json",
                             "number,title,url,headRefName,isDraft"}}));
}

TEST_F(MaintRepositoryStatus, ARepositoryThatIsNotEnrolledStillCountsItsJobsButAsksNoGithub) {
  enroll_folder(home_.path(), "acme--widget", maintenance_policy("acme/widget"), false);
  job("acme/widget", 1, 1000, JobState::Checking);
  job("Acme/Widget", 2, 2000, JobState::Queued);
  const json answered = status_of({{"repo", "acme/widget"}});
  // `open_corvandel_prs` is null and not 0 because gh was never asked, and `github_error` stays
  // null for the same reason.
  EXPECT_EQ(answered.dump(),
            R"({"active_jobs":1,"enrolled":false,"github_error":null,"label":"maintenance","last_outcome":null,)"
            R"("open_corvandel_prs":null,"policy_revision":null,"providers":[],"repository":"acme/widget",)"
            R"("repository_id":null})");
  EXPECT_TRUE(gh_.calls().empty());
}

TEST_F(MaintRepositoryStatus, OnlyTheNewestHundredJobsCount) {
  enroll(home_.path(), "acme/widget");
  job("acme/widget", 1, 1000, JobState::Completed);
  job("acme/widget", 2, 2000, JobState::Queued);
  // Adds issues 3 to 102, exactly one hundred jobs newer than the first two. Job 1 thereby falls
  // outside the window; if it were still read, its completion would appear as `last_outcome`.
  for (std::uint64_t issue = 3; issue <= 102; ++issue) {
    job("acme/widget", issue, static_cast<std::int64_t>(issue) * 1000, JobState::Preparing);
  }
  gh_.answer_with({answer({"pr", "list"}, "[]")});
  const json answered = status_of({{"repo", "acme/widget"}});
  EXPECT_EQ(answered["active_jobs"], 100);
  EXPECT_EQ(answered["last_outcome"], nullptr);
  EXPECT_EQ(answered["open_corvandel_prs"], 0);
}

TEST_F(MaintRepositoryStatus, AGithubFailureIsReportedInsideTheStatus) {
  enroll(home_.path(), "acme/widget");
  // The first reply fails with exit code 1 and its error text is reported without the surrounding
  // newlines. The second succeeds but is not JSON. Neither fails the status call itself.
  const std::vector<std::pair<json, std::string>> cases = {
      {answer({"pr", "list"}, "", 1, "\nHTTP 403: Resource not accessible by integration\n"),
       "HTTP 403: Resource not accessible by integration"},
      {answer({"pr", "list"}, "<!DOCTYPE html>"), "gh returned something other than JSON"},
  };
  for (const auto& [canned, message] : cases) {
    gh_.answer_with({canned});
    const json answered = status_of({{"repo", "acme/widget"}});
    EXPECT_TRUE(answered["enrolled"].get<bool>());
    // Null tells an unknown count from the 0 that an empty list gives.
    EXPECT_EQ(answered["open_corvandel_prs"], nullptr);
    EXPECT_EQ(answered["github_error"], message);
  }
}

TEST_F(MaintRepositoryStatus, AnEmptyHomeAnswersWithoutCreatingAnything) {
  const json answered = status_of({{"repo", "acme/widget"}});
  EXPECT_EQ(answered["enrolled"], false);
  EXPECT_EQ(answered["active_jobs"], 0);
  EXPECT_EQ(answered["last_outcome"], nullptr);
  // Reading the status must not create a job store or an enrollment folder.
  EXPECT_TRUE(fs::is_empty(home_.path()));
  EXPECT_TRUE(enrolled(home_.path()).empty());
}

TEST_F(MaintRepositoryStatus, RefusesAMissingRepoAnInvalidPolicyAndAnUnreadableStore) {
  // Missing, empty, of the wrong type, null, and arguments that are not an object all get the same
  // refusal.
  for (const json& arguments : {json::object(), json({{"repo", ""}}), json({{"repo", 7}}), json({{"repo", nullptr}}),
                                json::array({"repo"})}) {
    auto refused = status(context_, arguments);
    ASSERT_FALSE(refused) << arguments;
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidParams);
    EXPECT_EQ(refused.error().message, "repo is required");
  }

  // Well-formed JSON that lacks required fields is reported under the same "Invalid maintenance
  // policy JSON" text as a syntax error.
  enroll_folder(home_.path(), "acme--widget", R"({"revision":"r1"})");
  auto invalid = status(context_, {{"repo", "acme/widget"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, ErrorCode::Internal);
  EXPECT_TRUE(invalid.error().message.starts_with(
      "the enrollment policy of acme/widget does not validate: Invalid maintenance policy JSON"))
      << invalid.error().message;

  // Plain text in place of the store's database. The next call asks for a repository without an
  // enrollment, so the invalid policy left from above cannot be what fails.
  write_file(home_ / "maintenance-claims" / "maintenance-claims.sqlite3", "not a database", 0600);
  auto broken = status(context_, {{"repo", "other/repo"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::Internal);
  EXPECT_TRUE(broken.error().message.starts_with("job store: ")) << broken.error().message;
  // Covers the whole test: no refusal got as far as calling gh.
  EXPECT_TRUE(gh_.calls().empty());
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools::repository
