/*
 * Checks the JSON form of a CommitGuard in both directions, through to_text and
 * parse_commit_guard. A sample guard fixes the exact text, with its key order and path order, and
 * is read back to an equal value. The other tests feed hand-written JSON to the parser to settle
 * how tolerant it is: an absent head or branch and unknown keys are accepted, while duplicates,
 * wrong types and other missing keys are refused with a message that leads to the spot.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/dot/run_guard/run_guard.h"

namespace corvandel::dot::run_guard {
namespace {

// Has the length of a SHA-256 digest in hex, 64 characters.
const std::string kDigest(64, 'a');

// The paths go in as b, a, B but must be written as B, a, b. Upper case sorts first in byte order,
// so a comparison that ignored case would give a different text.
CommitGuard sample_guard() {
  CommitGuard guard;
  guard.snapshot.changes["b"] = {"??", "file:0:" + kDigest};
  guard.snapshot.changes["a"] = {" M", "file:73:" + kDigest};
  guard.snapshot.changes["B"] = {" D", "missing"};
  guard.snapshot.staged = kDigest;
  guard.snapshot.head = "0123abcd";
  guard.snapshot.branch = "refs/heads/corvandel/dot/1";
  guard.artifacts = {{"b", "file:0:" + kDigest}};
  return guard;
}

// Gives "ok" for text that parses, so a case that is wrongly accepted shows up as a mismatch with
// its expected message.
std::string read_error(const std::string& text) {
  auto guard = parse_commit_guard(text);
  return guard ? "ok" : guard.error().full_message();
}

TEST(CommitGuardJson, WritesEveryKeyInOrderWithPathsInByteOrder) {
  const std::string fp0 = "file:0:" + kDigest;
  EXPECT_EQ(to_text(sample_guard()),
            R"({"snapshot":{"changes":{"B":{"status":" D","fingerprint":"missing"},)"
            R"("a":{"status":" M","fingerprint":"file:73:)" + kDigest + R"("},)"
            R"("b":{"status":"??","fingerprint":")" + fp0 + R"("}},)"
            R"("staged":")" + kDigest + R"(","head":"0123abcd","branch":"refs/heads/corvandel/dot/1"},)"
            R"("artifacts":[{"path":"b","fingerprint":")" + fp0 + R"("}]})");
  // A default guard still writes its empty strings, map and list. Readers can therefore count on
  // the keys being there in written text.
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(CommitGuard{})),
            R"({"snapshot":{"changes":{},"staged":"","head":"","branch":""},"artifacts":[]})");
}

TEST(CommitGuardJson, RoundTrips) {
  auto back = parse_commit_guard(to_text(sample_guard()));
  ASSERT_TRUE(back) << back.error().full_message();
  // Compares the whole guard, so a field lost in either direction fails here.
  EXPECT_EQ(*back, sample_guard());
}

// Reading is more lenient than writing: text without the two keys parses, yet writing it again
// adds them as empty strings. Such text does not come back byte for byte.
TEST(CommitGuardJson, AbsentHeadAndBranchReadAsEmptyAndAreWrittenBack) {
  auto guard = parse_commit_guard(R"({"snapshot":{"changes":{},"staged":"x"},"artifacts":[]})");
  ASSERT_TRUE(guard) << guard.error().full_message();
  EXPECT_EQ(guard->snapshot.head, "");
  EXPECT_EQ(guard->snapshot.branch, "");
  EXPECT_EQ(to_text(*guard), R"({"snapshot":{"changes":{},"staged":"x","head":"","branch":""},"artifacts":[]})");
}

TEST(CommitGuardJson, UnknownKeysAreSkippedAndNotWrittenBack) {
  // Extra keys sit at four levels here: the top, a change, the snapshot and an artifact. Skipping
  // them at one level would not be enough.
  auto guard = parse_commit_guard(
      R"({"version":2,"snapshot":{"changes":{"a":{"status":"??","fingerprint":"missing","mode":1}},)"
      R"("staged":"x","head":"h","branch":"refs/heads/t","stash":"s"},)"
      R"("artifacts":[{"path":"a","fingerprint":"missing","size":0}]})");
  ASSERT_TRUE(guard) << guard.error().full_message();
  EXPECT_EQ(to_text(*guard),
            R"({"snapshot":{"changes":{"a":{"status":"??","fingerprint":"missing"}},)"
            R"("staged":"x","head":"h","branch":"refs/heads/t"},)"
            R"("artifacts":[{"path":"a","fingerprint":"missing"}]})");
}

TEST(CommitGuardJson, RefusesDuplicatesMissingKeysAndWrongTypes) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Messages for missing keys and wrong types name the path from the outside in, such as snapshot,
  // changes, a. Duplicates are reported by the bare key, even when nested. Being optional does not
  // make head nullable: leaving it out is fine, but an explicit null is a wrong type.
  const Case cases[] = {
      {R"({"snapshot":{"changes":{},"staged":"x","staged":"y"},"artifacts":[]})", "duplicate field `staged`"},
      {R"({"snapshot":{"changes":{"a":{"status":"??","fingerprint":"missing"},)"
       R"("a":{"status":"??","fingerprint":"missing"}},"staged":"x"},"artifacts":[]})",
       "duplicate field `a`"},
      {R"({"snapshot":{"changes":{},"staged":"x"}})", "missing field `artifacts`"},
      {R"({"snapshot":{"changes":{}},"artifacts":[]})", "field `snapshot`: missing field `staged`"},
      {R"({"snapshot":{"changes":{"a":{"status":"??"}},"staged":"x"},"artifacts":[]})",
       "field `snapshot`: field `changes`: field `a`: missing field `fingerprint`"},
      {R"({"snapshot":{"changes":[],"staged":"x"},"artifacts":[]})",
       "field `snapshot`: field `changes`: invalid type: sequence, expected a map"},
      {R"({"snapshot":{"changes":{},"staged":"x","head":null},"artifacts":[]})",
       "field `snapshot`: field `head`: invalid type: null, expected a string"},
      {R"({"snapshot":{"changes":{},"staged":"x","branch":7},"artifacts":[]})",
       "field `snapshot`: field `branch`: invalid type: integer `7`, expected a string"},
      {R"({"snapshot":{"changes":{},"staged":"x"},"artifacts":[{"path":"a"}]})",
       "field `artifacts`: element 0: missing field `fingerprint`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace corvandel::dot::run_guard
