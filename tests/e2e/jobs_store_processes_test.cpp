// Several real processes on one job store: each a corvandel-probe in its
// `jobs` mode with its own connection, all sent their requests before any
// answer is read, so that they meet at the database's write lock.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/process.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/maintenance_store/maintenance_store.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvandel::testing::TempDir;

// Drives probe processes against one job store below a temporary home, then checks both their
// answers and the rows they left in the database. A Probe owns one child and speaks to it in
// lines: one JSON request out, one JSON answer back, in the order sent. The race tests write to
// the probes first and read afterwards, so that the requests overlap. Since answers are taken by
// position and not by id, a test has to read what it sent before it uses call on the same probe.
constexpr int kProcesses = 8;

// One probe process and its two pipes.
class Probe {
 public:
  // Starting the process does not open the store. That takes an "open" request, so a test can make
  // opening itself part of the race.
  explicit Probe(const fs::path& home) {
    util::Command command(CORVANDEL_PROBE_BINARY);
    command.args({"jobs", "--home", home.string()})
        .stdin_mode(util::Stdio::Piped)
        .stdout_mode(util::Stdio::Piped);
    child_ = std::make_unique<util::Child>(util::spawn(command).value());
  }
  // Closing stdin has to come before wait: it is the only sign the child gets that no more
  // requests follow, and waiting with the pipe open could block for good.
  ~Probe() {
    child_->stdin_pipe().reset();
    EXPECT_EQ(util::exit_code(child_->wait().value()), 0);
  }

  // Ids count from 1 for each probe. Compact JSON holds no raw newline, so the one added here
  // marks the end of the request. A failed ASSERT leaves only this method; the calling test goes
  // on.
  void send(const std::string& op, const json& args) {
    const std::string line = util::to_compact(json{{"id", ++sent_}, {"op", op}, {"args", args}}) + "\n";
    ASSERT_TRUE(util::write_all(child_->stdin_pipe().get(), line.data(), line.size()).has_value());
  }
  // Returns the next answer, or a null json when the pipe has ended or the read failed. One read
  // may bring half a line or several lines, so buffer_ keeps what is left over for the next call.
  json receive() {
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::read(child_->stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) return json();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string line = buffer_.substr(0, end);
    // The newline goes too; if it stayed, the next call would find it at position 0 and try to
    // parse an empty line.
    buffer_.erase(0, end + 1);
    return util::parse_strict(line).value();
  }
  // Lets a test write raw lines that send cannot build, such as text that is not JSON. Lines
  // written this way do not advance sent_.
  int stdin_fd() { return child_->stdin_pipe().get(); }
  // One request and its answer, which must succeed.
  json call(const std::string& op, const json& args = json::object()) {
    // Takes the next line as its answer, so no earlier request may still be unanswered.
    send(op, args);
    json answer = receive();
    // answer is not const, so looking up a key in a null json or a missing key gives null. A probe
    // that has ended therefore fails this check and call returns null.
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }

 private:
  std::unique_ptr<util::Child> child_;
  std::string buffer_;
  int sent_ = 0;
};

// An empty key leaves idempotency_key out of the request altogether instead of sending an empty
// text.
json new_job(std::uint64_t issue, const std::string& key = "") {
  json job = {{"tenant_id", "local"}, {"owner", "alice"}, {"repository", "octo/widgets"}, {"repository_id", 12},
              {"issue_number", issue}};
  if (!key.empty()) job["idempotency_key"] = key;
  return job;
}

// Opens the probes one after another, waiting for each answer, so the race in the tests is about
// the later requests and not about opening. Probe can be neither copied nor moved, hence the
// pointers.
std::vector<std::unique_ptr<Probe>> open_probes(const fs::path& home, int count) {
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < count; ++i) {
    probes.push_back(std::make_unique<Probe>(home));
    probes.back()->call("open");
  }
  return probes;
}

// Reads over a read-only connection of its own, so the result is what is in the database and not
// what a probe reports. It returns the first column of the first row, so the query must yield an
// integer there.
std::int64_t count(const fs::path& home, const std::string& sql) {
  auto db = util::Database::open(home / "maintenance-claims" / "maintenance-claims.sqlite3", {.read_only = true}).value();
  auto stmt = db.prepare(sql).value();
  EXPECT_EQ(stmt.step().value(), util::StepResult::Row);
  return stmt.column_int64(0);
}

TEST(JobStoreProcesses, TheProbeAnswersEveryLineWithTheStoresRefusalNamed) {
  TempDir home;
  Probe probe(home.path());
  probe.send("get", {{"tenant_id", "local"}, {"job_id", "job-0123456789abcdef"}});
  // The whole object is compared, so an extra field would fail as well. The id is 1 because this
  // is the first send, and store_error is null as the store was not yet open to refuse anything.
  EXPECT_EQ(probe.receive(), (json{{"id", 1}, {"ok", false}, {"error", "the store is not open; send open first"},
                                   {"store_error", nullptr}}));
  probe.call("open");
  const json job = probe.call("create_or_get", {{"new_job", new_job(7)}, {"now", 1000}})["job"];
  EXPECT_EQ(job.size(), 30u);
  EXPECT_EQ(job["state"], "queued");
  EXPECT_EQ(job["cancellation"], "not_requested");
  EXPECT_EQ(job["outcome_json"], nullptr);
  const json cancelled =
      probe.call("request_cancel", {{"tenant_id", "local"}, {"job_id", job["job_id"]}, {"actor", "bob"}, {"now", 2000}});
  // outcome_json is a text that holds JSON, so it is parsed a second time before its summary can
  // be read.
  EXPECT_EQ(util::parse_strict(cancelled["outcome_json"].get<std::string>()).value()["summary"],
            "cancelled by bob while queued");
  struct Case {
    std::string line;
    json error;
    json store_error;
  };
  // The advance case names run-1, which never took a lease on this job, so it is refused as a lost
  // lease. The list case asks for 0, just below the allowed range of 1 to 100.
  const Case cases[] = {
      {"not json", nullptr, nullptr},
      {R"({"id":9,"op":"fly"})", "unknown op fly", nullptr},
      {R"({"id":9,"op":"retry","args":{"tenant_id":"local","job_id":"job-0123456789abcdef","actor":"bob","limit":5,"now":1}})",
       "job not found", "NotFound"},
      {R"({"id":9,"op":"advance","args":{"tenant_id":"local","job_id":")" + job["job_id"].get<std::string>() +
           R"(","owner":"run-1","to":"admitted","change":{"failure":{"category":"network","detail":"x"}},"now":1}})",
       "this process no longer holds the job", "LeaseLost"},
      {R"({"id":9,"op":"list","args":{"tenant_id":"local","limit":0}})", "Page limit must be 1–100", nullptr},
  };
  for (const auto& c : cases) {
    const std::string line = c.line + "\n";
    ASSERT_TRUE(util::write_all(probe.stdin_fd(), line.data(), line.size()).has_value());
    const json answer = probe.receive();
    EXPECT_EQ(answer["ok"], false) << c.line;
    // A null error leaves the wording open: for "not json" only ok and store_error are fixed.
    if (!c.error.is_null()) {
      EXPECT_EQ(answer["error"], c.error) << c.line;
    }
    EXPECT_EQ(answer["store_error"], c.store_error) << c.line;
  }
}

TEST(JobStoreProcesses, EightProcessesRaceForOneLeaseAndOneWins) {
  TempDir home;
  auto probes = open_probes(home.path(), kProcesses);
  const std::string job_id = probes[0]->call("create_or_get", {{"new_job", new_job(7)}, {"now", 1000}})["job"]["job_id"];
  for (int i = 0; i < kProcesses; ++i) {
    // All eight ask with the same now of 2000, so by the clock they are given no lease can run out
    // between two requests.
    probes[i]->send("acquire_lease", {{"tenant_id", "local"}, {"job_id", job_id}, {"owner", "run-" + std::to_string(i)},
                                      {"ttl_ms", 60000}, {"now", 2000}});
  }
  std::set<std::string> winners;
  for (int i = 0; i < kProcesses; ++i) {
    const json answer = probes[i]->receive();
    if (answer["ok"] == true) {
      winners.insert("run-" + std::to_string(i));
      continue;
    }
    EXPECT_EQ(answer["error"], "another process is running this job") << answer.dump();
    EXPECT_EQ(answer["store_error"], "LeaseHeld");
  }
  // Must be an ASSERT: the checks below dereference winners.begin(), which an empty set does not
  // allow.
  ASSERT_EQ(winners.size(), 1u);
  const json job = probes[0]->call("get", {{"tenant_id", "local"}, {"job_id", job_id}});
  EXPECT_EQ(job["lease_owner"], *winners.begin());
  const json events = probes[0]->call("events", {{"tenant_id", "local"}, {"job_id", job_id}, {"after_seq", 0}, {"limit", 100}});
  // Two events are the creation and the one lease; the seven refused processes left no trace.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["actor"], *winners.begin());
}

TEST(JobStoreProcesses, EightProcessesWithOneIdempotencyKeyCreateOneJob) {
  TempDir home;
  auto probes = open_probes(home.path(), kProcesses);
  // The requests are identical down to the key, so whichever is handled first creates the job and
  // the others must be given that same job.
  for (auto& probe : probes) probe->send("create_or_get", {{"new_job", new_job(7, "req-1")}, {"now", 1000}});
  int created = 0;
  std::set<std::string> ids;
  for (auto& probe : probes) {
    const json answer = probe->receive();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    // Counts only the answers that say they made the job: 1 from the first and 0 from the other
    // seven.
    created += answer["result"]["created"] == true ? 1 : 0;
    ids.insert(answer["result"]["job"]["job_id"].get<std::string>());
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(count(home.path(), "SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(count(home.path(), "SELECT COUNT(*) FROM job_events WHERE kind='created'"), 1);
  EXPECT_EQ(count(home.path(), "SELECT COUNT(*) FROM job_idempotency"), 1);
}

// Claims written by the first version, in a database the job store has
// not opened yet.
void write_first_version_claims(const fs::path& home, int claims) {
  auto db = automations::maintenance_store::open_private_connection(home / "maintenance-claims").value();
  // Claim i is for issue i and was claimed at 100 + i, so the first has issue 1 and time 101.
  // Different issue numbers keep the claims apart.
  for (int i = 1; i <= claims; ++i) {
    auto insert = db.prepare(
                        "INSERT INTO maintenance_claims (repository_id, issue_number, admitted_issue_digest, "
                        "policy_version, worker_id, claimed_at_ms) VALUES (12, ?1, ?2, 'v1', 'worker-1', ?3)")
                      .value();
    ASSERT_TRUE(insert.bind_int64(1, i).has_value());
    ASSERT_TRUE(insert.bind_text(2, std::string(64, 'a')).has_value());
    ASSERT_TRUE(insert.bind_int64(3, 100 + i).has_value());
    ASSERT_TRUE(insert.run().has_value());
  }
}

TEST(JobStoreProcesses, TwoProcessesOpeningANewStoreImportTheClaimsOnce) {
  TempDir home;
  constexpr int kClaims = 5;
  write_first_version_claims(home.path(), kClaims);
  Probe first(home.path());
  Probe second(home.path());
  // open_probes is not used here, because the two openings must overlap: neither answer is read
  // until both requests are out.
  first.send("open", json::object());
  second.send("open", json::object());
  for (Probe* probe : {&first, &second}) {
    const json answer = probe->receive();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
  }
  EXPECT_EQ(count(home.path(), "SELECT COUNT(*) FROM jobs"), kClaims);
  EXPECT_EQ(count(home.path(), "SELECT COUNT(*) FROM job_events WHERE kind='migrated'"), kClaims);
  // The claims were written with worker-1 as their worker. After the import each of the 5 has to
  // name a job instead.
  EXPECT_EQ(count(home.path(), "SELECT COUNT(*) FROM maintenance_claims WHERE worker_id IN (SELECT job_id FROM jobs)"),
            kClaims);
  // This reads the stored version itself and not a number of rows.
  EXPECT_EQ(count(home.path(), "SELECT schema_version FROM job_store_meta WHERE id=1"), 2);
}

TEST(JobStoreProcesses, ProcessesAdvancingDifferentJobsAtOnceNumberEachJobsEvents) {
  TempDir home;
  auto probes = open_probes(home.path(), kProcesses);
  const std::vector<std::string> path = {"admitted", "claimed", "preparing", "reproducing", "running",
                                         "checking", "evidence_generating", "opening_pr", "completed"};
  std::vector<std::string> job_ids;
  for (int i = 0; i < kProcesses; ++i) {
    // Issues 100 to 107 give each process a job of its own, so they compete for the database but
    // not for a lease.
    job_ids.push_back(probes[i]->call("create_or_get", {{"new_job", new_job(100 + i)}, {"now", 1000}})["job"]["job_id"]);
  }
  // Every process gets its whole run at once and answers in its own time.
  for (int i = 0; i < kProcesses; ++i) {
    const json ids = {{"tenant_id", "local"}, {"job_id", job_ids[i]}, {"owner", "run-" + std::to_string(i)}};
    json lease = ids;
    lease.update({{"ttl_ms", 60000}, {"now", 2000}});
    // Nothing is read until every request is written, so the early answers wait in the pipes. A
    // very much longer path could fill them and block both sides.
    probes[i]->send("acquire_lease", lease);
    for (std::size_t step = 0; step < path.size(); ++step) {
      json advance = ids;
      advance.update({{"to", path[step]}, {"change", {{"detail", "step " + std::to_string(step)}}},
                      {"now", 3000 + static_cast<int>(step)}});
      probes[i]->send("advance", advance);
    }
  }
  for (int i = 0; i < kProcesses; ++i) {
    // The <= is needed: one answer for the lease and nine for the steps make ten for each probe.
    for (std::size_t answer = 0; answer <= path.size(); ++answer) {
      const json reply = probes[i]->receive();
      EXPECT_EQ(reply["ok"], true) << reply.dump();
    }
  }
  for (int i = 0; i < kProcesses; ++i) {
    const json job = probes[0]->call("get", {{"tenant_id", "local"}, {"job_id", job_ids[i]}});
    EXPECT_EQ(job["state"], "completed");
    const json events =
        probes[0]->call("events", {{"tenant_id", "local"}, {"job_id", job_ids[i]}, {"after_seq", 0}, {"limit", 100}});
    // Nine steps plus the creation and the lease make 11 events.
    ASSERT_EQ(events.size(), path.size() + 2);
    // Numbers start at 1 for every job and have no gaps, although the writes of eight jobs were
    // mixed in time.
    for (std::size_t seq = 0; seq < events.size(); ++seq) EXPECT_EQ(events[seq]["seq"], seq + 1);
  }
}

}  // namespace
}  // namespace corvandel
