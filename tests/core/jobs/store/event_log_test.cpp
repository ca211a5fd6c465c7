/*
 * Tests how job events are written: what clean_detail does to the free text, and how append_event
 * numbers and stores the rows. The first test works on strings alone. The second opens a real
 * store in a temporary home, appends events for two jobs in mixed order, then reads the table back
 * with plain SQL, so the stored rows are checked and not just the return values.
 */
#include "core/jobs/store/event_log.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/util/text.h"
#include "core/jobs/store/store.h"
#include "tests/core/jobs/store/store_fixture.h"

namespace corvandel::jobs::store {
namespace {

using model::JobEventKind;
using state::JobState;
using ::testing::ElementsAre;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(CleanDetail, RedactsThenKeepsTwoThousandCharacters) {
  // Four characters of prefix plus 18 times "a1" make a 40-character token for the redaction to
  // find.
  const std::string secret = "ghp_" + repeat("a1", 18);
  struct Case {
    std::string text;
    std::string expected;
  };
  // The limit is 2000 characters, and the ellipsis comes on top of it: 2001 letters in give 2000
  // letters and the mark, 2001 characters in all.
  const Case cases[] = {
      {"", ""},
      {repeat("x", 2000), repeat("x", 2000)},
      {repeat("x", 2001), repeat("x", 2000) + "\u2026"},
      // Characters, not bytes: 2000 two-byte letters stay whole.
      {repeat("\u00e9", 2000), repeat("\u00e9", 2000)},
      {repeat("\u00e9", 2001), repeat("\u00e9", 2000) + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_detail(c.text), c.expected) << c.text.size();

  const std::string cleaned = clean_detail("push failed with token " + secret + " at origin");
  EXPECT_EQ(cleaned.find(secret), std::string::npos) << cleaned;
  EXPECT_THAT(cleaned, ::testing::StartsWith("push failed with token "));
  EXPECT_THAT(cleaned, ::testing::EndsWith(" at origin"));
  // The cut comes after the redaction, so a secret at the end is never left half-shown.
  const std::string cut = clean_detail(repeat("x", 1990) + " " + secret);
  EXPECT_EQ(cut.find("a1a1a1"), std::string::npos) << cut;
}

TEST(AppendEvent, NumbersEachJobsEventsFromOneAndKeepsThemAppendOnly) {
  testing::StoreHome home;
  auto store = JobStore::open(home.home());
  ASSERT_TRUE(store) << store.error().full_message();
  for (const char* id : {"job-aaaaaaaaaaaaaaaa", "job-bbbbbbbbbbbbbbbb"}) {
    // The jobs are inserted with SQL and not through the store, so no Created event exists yet and
    // numbering must start at 1.
    home.exec(std::string("INSERT INTO jobs (job_id, owner, repository_id, repository, issue_number, state, "
                          "created_at_ms, updated_at_ms) VALUES ('") +
              id + "', 'alice', 7, 'o/r', 3, 'queued', 1, 1)");
  }
  util::Database& db = store->db();
  struct Append {
    const char* job;
    std::int64_t at;
    JobEventKind kind;
    std::optional<JobState> from, to;
    std::string detail;
  };
  // Times run backwards and repeat on purpose: the first job gets 500, 100, 100. Its numbers must
  // still be 1, 2, 3, so they follow the order of appending and not the clock. The other job's
  // event in between must not use up a number.
  const Append appends[] = {
      {"job-aaaaaaaaaaaaaaaa", 500, JobEventKind::Created, std::nullopt, JobState::Queued, "o/r issue #3"},
      {"job-bbbbbbbbbbbbbbbb", 10, JobEventKind::Note, std::nullopt, std::nullopt, ""},
      {"job-aaaaaaaaaaaaaaaa", 100, JobEventKind::Transition, JobState::Queued, JobState::Admitted, "moved"},
      {"job-aaaaaaaaaaaaaaaa", 100, JobEventKind::CancelRequested, JobState::Admitted, std::nullopt, repeat("y", 2001)},
  };
  for (const Append& a : appends) {
    auto tx = util::Transaction::begin(db);
    ASSERT_TRUE(tx);
    auto added = append_event(db, a.job, a.at, a.kind, a.from, a.to, "alice", a.detail);
    ASSERT_TRUE(added) << added.error().full_message();
    ASSERT_TRUE(tx->commit());
  }
  // SQLite's length() counts characters for text, so the cut detail shows 2001: 2000 letters and
  // the ellipsis.
  EXPECT_THAT(home.rows("SELECT job_id, seq, at_ms, kind, from_state, to_state, actor, length(detail) FROM "
                        "job_events ORDER BY job_id, seq"),
              ElementsAre("job-aaaaaaaaaaaaaaaa|1|500|created|NULL|queued|alice|12",
                          "job-aaaaaaaaaaaaaaaa|2|100|transition|queued|admitted|alice|5",
                          "job-aaaaaaaaaaaaaaaa|3|100|cancel_requested|admitted|NULL|alice|2001",
                          "job-bbbbbbbbbbbbbbbb|1|10|note|NULL|NULL|alice|0"));
  // Goes around append_event with direct SQL, which shows that the database itself refuses the
  // change.
  auto changed = db.exec("UPDATE job_events SET actor = 'mallory' WHERE seq = 1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().full_message(), "job events are append-only");
}

}  // namespace
}  // namespace corvandel::jobs::store
