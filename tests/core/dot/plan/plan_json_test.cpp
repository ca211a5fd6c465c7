/*
 * Checks the JSON form of a Plan in both directions: writing it with fixed keys, and reading it
 * back with strict rules on keys and types. written() and read_error() turn the two directions
 * into plain strings, and the round trip joins them by feeding written text to the parser and then
 * to read_plan. Blank text and unknown kinds are not judged at this level.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/dot/plan/plan.h"

namespace corvandel::dot::plan {
namespace {

// Both optional fields are set, so a test that needs nulls has to reset them.
Plan sample_plan() {
  Plan plan;
  plan.project = "/work/app";
  plan.agent = model::AgentName::Codex;
  plan.prompt = "Fix the parser";
  plan.done_when = "the parser test passes";
  plan.test_command = "cargo test parser";
  plan.kind = "debugging";
  return plan;
}

// ordered_json keeps the keys in the order they were added. The plain json type sorts them by
// name, which would put "agent" before "project".
std::string written(const Plan& plan) { return util::to_compact(nlohmann::ordered_json(plan)); }

// The full error text of reading `text`, or "ok".
std::string read_error(const std::string& text) {
  auto value = util::parse_strict(text);
  // The prefix keeps a syntax error from passing for one of read_plan's own messages.
  if (!value) return "parse: " + value.error().full_message();
  auto plan = read_plan(*value);
  return plan ? "ok" : plan.error().full_message();
}

TEST(PlanJson, WritesAllSixKeysInOrderWithNulls) {
  EXPECT_EQ(written(sample_plan()),
            R"({"project":"/work/app","agent":"codex","prompt":"Fix the parser","done_when":"the parser test passes",)"
            R"("test_command":"cargo test parser","kind":"debugging"})");
  // Empty optionals are written as null and not left out, so the output has the same six keys
  // either way.
  Plan bare = sample_plan();
  bare.test_command.reset();
  bare.kind.reset();
  EXPECT_EQ(written(bare),
            R"({"project":"/work/app","agent":"codex","prompt":"Fix the parser","done_when":"the parser test passes",)"
            R"("test_command":null,"kind":null})");
}

TEST(PlanJson, RoundTripsKeepingUntrimmedText) {
  // The second plan has spaces around its texts and a kind that validation would drop. Both must
  // survive, since reading gives back what was written.
  for (Plan plan : {sample_plan(), Plan{" /p ", model::AgentName::Hermes, " go ", " done ", std::nullopt, " Tests "}}) {
    auto value = util::parse_strict(written(plan));
    ASSERT_TRUE(value);
    auto back = read_plan(*value);
    ASSERT_TRUE(back) << back.error().full_message();
    EXPECT_EQ(*back, plan);
  }
}

TEST(PlanJson, ReadingChecksKeysAndTypes) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Optional keys may be missing or null, while a required key may be neither. Agent names are
  // case-sensitive, so "Claude" is refused.
  const Case cases[] = {
      {R"({"project":"/p","agent":"claude","prompt":"x","done_when":"y"})", "ok"},
      {R"({"project":"/p","agent":"claude","prompt":"x","done_when":"y","test_command":null,"kind":null})", "ok"},
      {R"({"project":"/p","agent":"claude","prompt":"x","done_when":"y","extra":1})",
       "unknown field `extra`, expected one of `project`, `agent`, `prompt`, `done_when`, `test_command`, `kind`"},
      {R"({"project":"/p","prompt":"x","done_when":"y"})", "missing field `agent`"},
      {R"({"project":"/p","agent":"claude","prompt":"x"})", "missing field `done_when`"},
      {R"({"project":null,"agent":"claude","prompt":"x","done_when":"y"})",
       "field `project`: invalid type: null, expected a string"},
      {R"({"project":"/p","agent":"Claude","prompt":"x","done_when":"y"})", "field `agent`: "},
      {R"({"project":"/p","agent":"claude","prompt":"x","done_when":"y","kind":3})",
       "field `kind`: invalid type: integer `3`, expected a string"},
      {R"(["/p"])", "invalid type: sequence, expected struct Plan"},
  };
  for (const auto& c : cases) {
    std::string error = read_error(c.text);
    // Compares only the beginning, so the row for a bad agent can leave out the rest of its
    // message.
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.text << "\n  gave: " << error;
  }
}

}  // namespace
}  // namespace corvandel::dot::plan
