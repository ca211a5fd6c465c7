/*
 * Tests how opening a JobStore turns claims of the 0.7.0 store into jobs. Each test fills a fresh
 * StoreHome with claims and, where needed, attempts, evidence files or enrolled policies, and then
 * calls JobStore::open, which does the import. The result is read back with SQL, for issue 3
 * through imported(). Everything must be in place before open, because the tests look at what that
 * one call made of it.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/util/digest.h"
#include "core/jobs/store/store.h"
#include "tests/core/jobs/store/store_fixture.h"

namespace corvandel::jobs::store {
namespace {

using ::testing::ElementsAre;
using testing::kDigest;
using testing::StoreHome;
namespace fs = std::filesystem;

// The repository id 7 matches the claims added below, which is what lets an import take the name
// octo/enrolled from this policy.
constexpr const char* kPolicy =
    R"({"revision":"r1","repository":{"id":7,"name":"octo/enrolled"},)"
    R"("allowedPaths":[{"path":"src","kind":"directory"}],)"
    R"("commands":[{"id":"test","program":"/usr/bin/make","args":["test"],"cwd":".","timeoutSeconds":60}],)"
    R"("reproductionIds":["test"],"requiredCheckIds":["test"],"providers":["codexApi"],)"
    R"("budget":{"attemptTimeoutSeconds":600,"jobTimeoutSeconds":1200,"maxCostMicrousd":1000000,)"
    R"("maxCodeRepairIterations":0,"maxTestRepairIterations":0,"maxReviewRepairIterations":0,"maxHandoffs":0}})";

// Both arguments are pasted in as raw JSON, so a case can pass a negative number or a quoted "3"
// to get a value of the wrong kind.
std::string evidence_json(std::string repository_id, std::string number) {
  return R"({"issue":{"repository_id":)" + repository_id + R"(,"number":)" + number +
         R"(,"repository":"octo/from-evidence"},"checks":[]})";
}

// The path is maintenance-evidence/<entry>/<digest>/evidence.json. The digest is the one the
// claims are added with, so a case varies just the folder name and the content.
void write_evidence(const StoreHome& home, const std::string& entry, const std::string& content) {
  corvandel::testing::write_file(home.home() / "maintenance-evidence" / entry / kDigest / "evidence.json", content);
}

// The job row of issue 3 with its columns named, and its one event.
struct Imported {
  // The order of the fields matters: imported() fills them by position from its SELECT, twelve
  // texts and then three numbers.
  std::string job_id, owner, tenant, repository, state, branch, head_sha, evidence_ref, evidence_sha256,
      failure_category, failure_detail, natural_key;
  std::int64_t attempt_number = 0, created_at = 0, updated_at = 0;
  std::vector<std::string> events;
  std::vector<std::string> claim_workers;
};

// Reads the job, its events and its claim back. Missing values are turned into the text NULL,
// which keeps them apart from empty ones in the checks.
Imported imported(const StoreHome& home) {
  const auto rows = home.rows(
      "SELECT job_id, owner, tenant_id, repository, state, branch, coalesce(head_sha, 'NULL'), "
      "coalesce(evidence_ref, 'NULL'), coalesce(evidence_sha256, 'NULL'), coalesce(failure_category, 'NULL'), "
      "failure_detail, natural_key, attempt_number, created_at_ms, updated_at_ms FROM jobs WHERE issue_number = 3");
  Imported job;
  // Without exactly one row there is nothing to split, so the failure is recorded and an empty
  // Imported goes back; the caller's checks then fail as well instead of reading past the end.
  if (rows.size() != 1) {
    ADD_FAILURE() << rows.size() << " jobs for issue 3";
    return job;
  }
  std::vector<std::string> f;
  std::string field;
  // The extra "|" closes the last field, which would otherwise never be pushed. The split relies
  // on no value containing "|" itself, so a failure detail with one would shift the fields after
  // it.
  for (char c : rows.front() + "|") {
    if (c == '|') {
      f.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // The two vectors at the end of the struct get no value here and are filled by the queries
  // below.
  job = {f[0],
         f[1],
         f[2],
         f[3],
         f[4],
         f[5],
         f[6],
         f[7],
         f[8],
         f[9],
         f[10],
         f[11],
         std::stoll(f[12]),
         std::stoll(f[13]),
         std::stoll(f[14])};
  job.events = home.rows(
      "SELECT seq, kind, coalesce(from_state, 'NULL'), to_state, actor, detail, at_ms FROM "
      "job_events WHERE job_id = '" +
      job.job_id + "'");
  job.claim_workers = home.rows("SELECT worker_id FROM maintenance_claims WHERE issue_number = 3");
  return job;
}

// The last attempt and the presence of evidence decide the state: a failed last attempt gives
// failed, and the other cases end up blocked with a hint on how to go on. Evidence is linked even
// when the last attempt failed.
TEST(JobStoreImport, EachFirstVersionRecordBecomesTheJobItDescribes) {
  struct Case {
    const char* name;
    std::vector<std::string> attempts;  // results in attempt order
    bool evidence;
    std::string state;
    std::string detail;  // "<id>" stands for the new job id
  };
  const Case cases[] = {
      {"no attempt",
       {},
       false,
       "blocked",
       "0.7.0 claimed the issue but recorded no attempt; retry with `corvandel maint retry <id>`"},
      {"last failed", {"succeeded", "failed"}, false, "failed", "0.7.0 recorded the last attempt as failed"},
      {"last failed with evidence", {"failed"}, true, "failed", "0.7.0 recorded the last attempt as failed"},
      {"last succeeded with evidence",
       {"failed", "succeeded"},
       true,
       "blocked",
       "0.7.0 verified the fix but did not record the draft PR; `corvandel maint retry <id>` finds or opens it"},
      {"last succeeded without evidence",
       {"succeeded"},
       false,
       "blocked",
       "0.7.0 verified the fix but its evidence is gone; edit the issue to start a new job"},
      {"last uncertain",
       {"failed", "failed", "uncertain"},
       false,
       "blocked",
       "0.7.0 left the last attempt without a result; if no `maint run` is still running, retry with `corvandel "
       "maint retry <id>`"},
  };
  for (const Case& c : cases) {
    StoreHome home;
    home.add_claim(7, 3, kDigest, "v1", 1234);
    // For failed, failed, uncertain the rows go in as 3, 2, 1, so the row stored last is a failed
    // one. The expected result can come only from going by attempt number. With no attempts the
    // loop does not run.
    for (std::size_t i = c.attempts.size(); i > 0; --i) {  // stored out of order on purpose
      home.add_attempt(7, 3, kDigest, static_cast<int>(i), c.attempts[i - 1]);
    }
    const std::string evidence = evidence_json("7", "3");
    if (c.evidence) write_evidence(home, "octo-repo-3", evidence);
    // The import stamps updated_at from the real clock, so the test can only bracket it between
    // two readings. created_at, in contrast, is the claim's own time, 1234.
    const std::int64_t before = jobs::now_ms();
    auto store = JobStore::open(home.home());
    ASSERT_TRUE(store) << c.name << ": " << store.error().full_message();
    const std::int64_t after = jobs::now_ms();

    const Imported job = imported(home);
    std::string detail = c.detail;
    // The job id is made during the import, so the placeholder is filled in afterwards; 4 is the
    // length of "<id>".
    if (auto at = detail.find("<id>"); at != std::string::npos) detail.replace(at, 4, job.job_id);
    EXPECT_EQ(job.state, c.state) << c.name;
    EXPECT_EQ(job.failure_detail, detail) << c.name;
    EXPECT_EQ(job.failure_category, "NULL") << c.name;
    // Equals the highest attempt number, as the attempts are numbered from 1 without gaps, and is
    // 0 when there was none.
    EXPECT_EQ(job.attempt_number, static_cast<std::int64_t>(c.attempts.size())) << c.name;
    EXPECT_EQ(job.owner, "local-operator");
    EXPECT_EQ(job.tenant, "local");
    EXPECT_EQ(job.branch, "corvandel/issue-3");
    EXPECT_EQ(job.head_sha, "NULL");
    EXPECT_EQ(job.natural_key, "7:3:" + kDigest + ":v1");
    EXPECT_EQ(job.created_at, 1234);
    EXPECT_GE(job.updated_at, before);
    EXPECT_LE(job.updated_at, after);
    EXPECT_EQ(job.job_id.size(), 36u);
    if (c.evidence) {
      // The reference is relative to the home and names the folder, while the hash below covers
      // the exact bytes of evidence.json inside it.
      EXPECT_EQ(job.evidence_ref, "maintenance-evidence/octo-repo-3/" + kDigest) << c.name;
      EXPECT_EQ(job.evidence_sha256, util::sha256_hex(evidence)) << c.name;
      EXPECT_EQ(job.repository, "octo/from-evidence") << c.name;
    } else {
      EXPECT_EQ(job.evidence_ref, "NULL") << c.name;
      EXPECT_EQ(job.evidence_sha256, "NULL") << c.name;
      EXPECT_EQ(job.repository, "") << c.name;
    }
    // One event and no more, with no from state. It repeats the job's failure detail and carries
    // the same time as updated_at.
    EXPECT_THAT(job.events, ElementsAre("1|migrated|NULL|" + c.state +
                                        "|corvandel|imported from the 0.7.0 claim "
                                        "store: " +
                                        detail + "|" + std::to_string(job.updated_at)))
        << c.name;
    // The old claim row stays, and its worker_id now holds the id of the new job.
    EXPECT_THAT(job.claim_workers, ElementsAre(job.job_id)) << c.name;
  }
}

TEST(JobStoreImport, OnlyEvidenceOfTheClaimsRepositoryAndIssueCounts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // folder name, evidence.json
    // A third value, "(empty, from evidence)", marks evidence that matches but gives no usable
    // name. The job's repository is empty in that case too, so the two need telling apart.
    std::string repository;                                    // "" when no evidence matches
  };
  // Evidence counts when the folder name ends in the issue number and the JSON holds the same
  // repository id and issue as numbers. The folder octo-repo-13 ends in the digit 3 but belongs to
  // issue 13, so it is passed over even though its content fits. A bad candidate does not end the
  // search, as the last case shows.
  const Case cases[] = {
      {"other repository id", {{"octo-repo-3", evidence_json("8", "3")}}, ""},
      {"number as a string", {{"octo-repo-3", evidence_json("7", "\"3\"")}}, ""},
      {"negative repository id", {{"octo-repo-3", evidence_json("-7", "3")}}, ""},
      {"name ends with another issue", {{"octo-repo-13", evidence_json("7", "3")}}, ""},
      {"not JSON", {{"octo-repo-3", "{"}}, ""},
      {"repository not a text",
       {{"octo-repo-3", R"({"issue":{"repository_id":7,"number":3,"repository":5}})"}},
       "(empty, from evidence)"},
      {"one bad then one good",
       {{"a-3", evidence_json("8", "3")}, {"b-3", evidence_json("7", "3")}},
       "octo/from-evidence"},
  };
  for (const Case& c : cases) {
    StoreHome home;
    home.add_claim(7, 3, kDigest);
    // With a succeeded last attempt, the failure detail depends on whether evidence was found, so
    // a wrongly accepted file shows up there as well.
    home.add_attempt(7, 3, kDigest, 1, "succeeded");
    for (const auto& [entry, content] : c.entries) write_evidence(home, entry, content);
    ASSERT_TRUE(JobStore::open(home.home())) << c.name;
    const Imported job = imported(home);
    if (c.repository.empty()) {
      EXPECT_EQ(job.evidence_ref, "NULL") << c.name;
      EXPECT_EQ(job.failure_detail,
                "0.7.0 verified the fix but its evidence is gone; edit the issue to start a new job")
          << c.name;
    } else {
      EXPECT_NE(job.evidence_ref, "NULL") << c.name;
      EXPECT_EQ(job.repository, c.repository == "(empty, from evidence)" ? "" : c.repository) << c.name;
    }
  }
}

TEST(JobStoreImport, RepositoryNameComesFromAMatchingEnrollmentWhenThereIsNoEvidence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> enrollments;  // folder, policy.json
    std::string repository;
  };
  std::string other_repository = kPolicy;
  // Replaces the six characters of "id":7, which occur once, in the repository object; the command
  // id further on is a text and does not match.
  other_repository.replace(other_repository.find("\"id\":7"), 6, "\"id\":8");
  // The match goes by the repository id inside the policy and not by the folder name, since a
  // folder called b serves as well. An unusable policy is skipped without making open fail.
  const Case cases[] = {
      {"matching policy", {{"octo-enrolled", kPolicy}}, "octo/enrolled"},
      {"invalid policy passed over", {{"a", "{}"}, {"b", kPolicy}}, "octo/enrolled"},
      {"other repository", {{"octo-other", other_repository}}, ""},
      {"no enrollments", {}, ""},
  };
  for (const Case& c : cases) {
    StoreHome home;
    // This claim also has a head commit, which must reach the job in each case, whether or not a
    // repository name is found.
    home.add_claim(7, 3, kDigest, "v1", 1000, std::string(40, 'f'));
    for (const auto& [folder, policy] : c.enrollments) {
      corvandel::testing::write_file(home.home() / "maintenance" / folder / "policy.json", policy);
    }
    ASSERT_TRUE(JobStore::open(home.home())) << c.name;
    const Imported job = imported(home);
    EXPECT_EQ(job.repository, c.repository) << c.name;
    EXPECT_EQ(job.head_sha, std::string(40, 'f')) << c.name;
  }
}

// The claims are added as issues 3, 4, 5 with the times 3000, 1000, 2000, so the import has to
// sort by time to arrive at 4, 5, 3.
TEST(JobStoreImport, ClaimsAreImportedOldestFirstEachNamingItsJob) {
  StoreHome home;
  home.add_claim(7, 3, kDigest, "v1", 3000);
  home.add_claim(7, 4, kDigest, "v1", 1000);
  home.add_claim(7, 5, kDigest, "v2", 2000);
  ASSERT_TRUE(JobStore::open(home.home()));
  // Ordering by rowid shows the order in which the jobs were inserted.
  EXPECT_THAT(home.rows("SELECT issue_number, natural_key FROM jobs ORDER BY rowid"),
              ElementsAre("4|7:4:" + kDigest + ":v1", "5|7:5:" + kDigest + ":v2", "3|7:3:" + kDigest + ":v1"));
  EXPECT_EQ(home.count("SELECT count(*) FROM maintenance_claims WHERE worker_id IN (SELECT job_id FROM jobs)"), 3);
}

}  // namespace
}  // namespace corvandel::jobs::store
