/*
 * Checks the life of a turn record from opening to JSON. `start` takes a route and a role, and
 * `finished_with` closes the turn with token usage and an outcome word; `finished` does the same
 * from a whole agent output and works out the outcome itself. A closed record can then take a gate
 * verdict through `gated` and its job, task and number through `stamped`. Cost estimates depend on
 * a price file found through an environment variable, so pricing tests share a fixture, while the
 * other tests that close a turn supply a provider cost. The JSON tests pin the exact text written
 * and what the reader accepts or refuses.
 */
#include "core/dot/turns/turns.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/dot/run/outcome.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::turns {
namespace {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Only the model and the kind vary between tests. The reason text is fixed, so it stays
// "kind:tests" even when a test passes another kind, which shows that the record copies the text
// and does not rebuild it from the kind.
routing::Route route_for(std::string model, std::optional<routing::TaskKind> kind = std::nullopt) {
  return routing::Route{model::AgentName::Codex, kind, routing::Tier::Strong, std::move(model), "kind:tests"};
}

// Known prices in a home of the test's own: the built-in table never
// names these models.
class PricedHome : public ::testing::Test {
 protected:
  // The rows are chosen for their arithmetic: different rates for input, output and cached tokens,
  // a rate of 1 for easy sums, fractions on both sides of the rounding point, and a model whose
  // rates are all 0.
  void SetUp() override {
    write_file(home_.path() / "prices.json", R"([
      {"model": "route-priced", "input_per_mtok": 3, "output_per_mtok": 15, "cached_per_mtok": 0.3},
      {"model": "usage-priced", "input_per_mtok": 1, "output_per_mtok": 1, "cached_per_mtok": 1},
      {"model": "half-micro", "input_per_mtok": 2.5, "output_per_mtok": 0.4, "cached_per_mtok": 0},
      {"model": "all-free", "input_per_mtok": 0, "output_per_mtok": 0, "cached_per_mtok": 0}
    ])");
  }

  // Must stay declared before `env_`, whose initializer calls `home_.path()`. Members are built in
  // declaration order and destroyed in reverse, so the directory object also outlives the
  // environment override.
  TempDir home_;
  ScopedEnv env_{"CORVANDEL_HOME", home_.path().string()};
};

// Each row closes one turn and checks cost, source and price reference together. A provider cost
// wins over any estimate; otherwise the model named in the usage is looked up, and the route's
// model only if the usage names none. When no estimate can be made the cost is absent and the
// source is `Unknown`, so a missing cost stays distinct from a cost of 0.
TEST_F(PricedHome, CostOfATurn) {
  struct Case {
    const char* name;
    const char* route_model;
    TurnUsage usage;
    // In millionths of a dollar. A price in dollars per million tokens is the same number in
    // micro-dollars per token, so the counts multiply directly: 1000 * 3 + 2000 * 15 + 500 * 0.3 +
    // 100 * 3 = 33450. The last term shows that cache writes are charged at the input rate.
    std::optional<std::int64_t> cost;
    CostSource source;
    std::optional<std::string> price_ref;
  };
  // The reference holds the variable's name, not the directory it points to, so the expected text
  // is the same whatever temporary path the fixture gets.
  const std::string ref = "$CORVANDEL_HOME/prices.json:";
  const Case cases[] = {
      {"a provider cost of 0 stays, no lookup", "route-priced",
       TurnUsage{.input_tokens = 1000, .output_tokens = 1000, .cost = 0}, 0, CostSource::Provider, std::nullopt},
      {"the usage's model is priced, not the route's", "route-priced",
       TurnUsage{.input_tokens = 10, .output_tokens = 20, .model = "usage-priced"}, 30, CostSource::Estimate,
       ref + "usage-priced"},
      {"every count in the formula", "route-priced",
       TurnUsage{.input_tokens = 1000, .output_tokens = 2000, .cache_read_tokens = 500, .cache_write_tokens = 100},
       33450, CostSource::Estimate, ref + "route-priced"},
      {"2.5 rounds away from zero", "half-micro", TurnUsage{.input_tokens = 1}, 3, CostSource::Estimate,
       ref + "half-micro"},
      {"0.4 rounds to 0", "half-micro", TurnUsage{.output_tokens = 1}, 0, CostSource::Estimate, ref + "half-micro"},
      {"a free price needs no counts", "all-free", TurnUsage{}, 0, CostSource::Estimate, ref + "all-free"},
      {"cache reads alone are not priced", "route-priced", TurnUsage{.cache_read_tokens = 500}, std::nullopt,
       CostSource::Unknown, std::nullopt},
      {"only output known, the rest counts as 0", "route-priced", TurnUsage{.output_tokens = 2}, 30,
       CostSource::Estimate, ref + "route-priced"},
      {"an unpriced usage model does not fall back to the route's", "route-priced",
       TurnUsage{.input_tokens = 1000, .output_tokens = 1000, .model = "unlisted-model"}, std::nullopt,
       CostSource::Unknown, std::nullopt},
      {"no price for the route's model", "unlisted-model", TurnUsage{.input_tokens = 1000}, std::nullopt,
       CostSource::Unknown, std::nullopt},
      {"a huge estimate saturates", "route-priced",
       TurnUsage{.input_tokens = std::numeric_limits<std::int64_t>::max()}, std::numeric_limits<std::int64_t>::max(),
       CostSource::Estimate, ref + "route-priced"},
  };
  for (const Case& c : cases) {
    TurnRecord record = start(route_for(c.route_model), "work").finished_with(c.usage, "done");
    EXPECT_EQ(record.cost_usd_micros, c.cost) << c.name;
    EXPECT_EQ(record.cost_source, c.source) << c.name;
    EXPECT_EQ(record.price_ref, c.price_ref) << c.name;
    // The reported model is copied from the usage even when it has no price, and stays empty when
    // the usage names none.
    EXPECT_EQ(record.model_reported, c.usage.model) << c.name;
    // The route's model is kept as it was, even when the estimate was made with the usage's model.
    EXPECT_EQ(record.model, c.route_model) << c.name;
  }
}

TEST_F(PricedHome, ClosingCopiesTheRouteUsageAndRole) {
  // Read before `start`, so that the start time can be bracketed between two clock readings
  // instead of being compared with an exact second.
  const std::int64_t before = util::now_unix_secs();
  Started open = start(route_for("route-priced", routing::TaskKind::Docs), "fix");
  // The four counts differ from each other, so a copy into the wrong field would show up below.
  TurnUsage usage{.input_tokens = 1, .output_tokens = 2, .cache_read_tokens = 3, .cache_write_tokens = 4,
                  .model = "usage-priced", .source = UsageSource::SessionFile};
  // `finished_with` is called on an rvalue, so a named `Started` has to be moved; `open` is not
  // used after this.
  TurnRecord record = std::move(open).finished_with(usage, "failed");

  // A prefix test: `rfind` with position 0 can match only at the start. It is an ASSERT because
  // `substr(4)` on the next line throws if the id is shorter than four characters.
  ASSERT_EQ(record.id.rfind("trn_", 0), 0u) << record.id;
  EXPECT_TRUE(util::is_uuid(record.id.substr(4))) << record.id;
  // Closing a turn does not know the job, the task or the number. They keep these defaults until
  // `stamped` fills them in.
  EXPECT_EQ(record.job_id, "");
  EXPECT_EQ(record.task_id, std::nullopt);
  EXPECT_EQ(record.seq, 0u);
  EXPECT_EQ(record.role, "fix");
  EXPECT_GE(record.started_at, before);
  EXPECT_LE(record.started_at, util::now_unix_secs());
  EXPECT_GE(record.duration_ms, 0);
  EXPECT_EQ(record.engine, model::AgentName::Codex);
  EXPECT_EQ(record.kind, "docs");
  EXPECT_EQ(record.tier, routing::Tier::Strong);
  EXPECT_EQ(record.tier_reason, "kind:tests");
  EXPECT_EQ(record.input_tokens, 1);
  EXPECT_EQ(record.output_tokens, 2);
  EXPECT_EQ(record.cache_read_tokens, 3);
  EXPECT_EQ(record.cache_write_tokens, 4);
  EXPECT_EQ(record.usage_source, "session_file");
  // A closed turn starts with no gate verdict and no command; `gated` sets both later.
  EXPECT_EQ(record.gate, Gate::NotRun);
  EXPECT_EQ(record.gate_command, std::nullopt);
  EXPECT_EQ(record.outcome, "failed");

  // Two turns closed with the same inputs still get different ids, so the id does not derive from
  // the contents.
  EXPECT_NE(start(route_for("m"), "work").finished_with({}, "done").id,
            start(route_for("m"), "work").finished_with({}, "done").id);
  EXPECT_EQ(start(route_for("m"), "work").finished_with({}, "done").usage_source, "none");
  EXPECT_EQ(start(route_for("m"), "work").finished_with({.source = UsageSource::Stdout}, "done").usage_source,
            "stdout");
}

// A kind on the route wins over the role. Without one, the roles "plan" and "memory" give "plan"
// and the other roles tried give "default". The match is case-sensitive, so "Plan" gives
// "default".
TEST(Turns, KindComesFromTheRouteElseFromTheRole) {
  struct Case {
    std::optional<routing::TaskKind> kind;
    const char* role;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "plan", "plan"},
      {std::nullopt, "memory", "plan"},
      {std::nullopt, "work", "default"},
      {std::nullopt, "fix", "default"},
      {std::nullopt, "Plan", "default"},
      {routing::TaskKind::SecurityReview, "memory", "security-review"},
      {routing::TaskKind::RepeatedFailure, "work", "repeated-failure"},
  };
  for (const Case& c : cases) {
    TurnUsage usage{.cost = 1};  // a provider cost keeps the price table out of it
    EXPECT_EQ(start(route_for("m", c.kind), c.role).finished_with(usage, "done").kind, c.expected) << c.role;
  }
}

// The order of precedence is a high-confidence limit, then a time-out, then success, and "failed"
// for the rest. A medium-confidence limit is ignored: with "timedOut" the result is still
// "timeout", and with success it is "done". Stop reasons other than "timedOut" get no outcome word
// of their own.
TEST(Turns, OutcomeOfAnAgentRun) {
  const limits::LimitEvent high{.confidence = limits::Confidence::High};
  const limits::LimitEvent medium{.confidence = limits::Confidence::Medium};
  struct Case {
    const char* name;
    std::optional<limits::LimitEvent> limit;
    std::optional<std::string> stop_reason;
    bool success;
    const char* expected;
  };
  const Case cases[] = {
      {"a high-confidence limit beats a time-out", high, "timedOut", false, "limit"},
      {"a high-confidence limit beats success", high, std::nullopt, true, "limit"},
      {"a medium-confidence limit is no limit", medium, std::nullopt, true, "done"},
      {"timed out", medium, "timedOut", false, "timeout"},
      {"success", std::nullopt, std::nullopt, true, "done"},
      {"stopped for its output", std::nullopt, "outputLimit", false, "failed"},
      {"cancelled", std::nullopt, "cancelled", false, "failed"},
      {"a failing exit", std::nullopt, std::nullopt, false, "failed"},
  };
  for (const Case& c : cases) {
    // Usage is the same in each row, so the cost and source checks below show that `finished`
    // carries it over whatever the outcome turns out to be.
    run::AgentOutput output;
    output.usage.cost = 5;
    output.usage.source = UsageSource::Stdout;
    output.limit = c.limit;
    output.stop_reason = c.stop_reason;
    output.success = c.success;
    TurnRecord record = start(route_for("m"), "work").finished(output);
    EXPECT_EQ(record.outcome, c.expected) << c.name;
    EXPECT_EQ(record.cost_usd_micros, 5) << c.name;
    EXPECT_EQ(record.usage_source, "stdout") << c.name;
  }
}

// `gated` changes the record in place. The second call replaces verdict and command together, so a
// pass never stays paired with the command of an earlier failure.
TEST(Turns, GatingTwiceKeepsTheLastVerdictAndCommand) {
  TurnRecord record = start(route_for("m"), "work").finished_with({.cost = 1}, "done");
  record.gated(run::TestRun{.command = "make check", .passed = false});
  EXPECT_EQ(record.gate, Gate::Failed);
  EXPECT_EQ(record.gate_command, "make check");
  record.gated(run::TestRun{.command = "ctest", .passed = true});
  EXPECT_EQ(record.gate, Gate::Passed);
  EXPECT_EQ(record.gate_command, "ctest");
}

// The number comes in as 64 bits and is stored as 32, clamped to 4294967295. The 4294967296 row is
// the telling one, because plain narrowing would turn it into 0; the largest 64-bit value would
// narrow to 4294967295 even without clamping.
TEST(Turns, StampingSetsTheReportFieldsAndSaturatesTheNumber) {
  const TurnRecord closed = start(route_for("m"), "work").finished_with({.cost = 1}, "done");
  struct Case {
    std::uint64_t given;
    std::uint32_t stored;
  };
  const Case cases[] = {{1, 1},
                        {4294967294u, 4294967294u},
                        {4294967295u, 4294967295u},
                        {4294967296u, 4294967295u},
                        {std::numeric_limits<std::uint64_t>::max(), 4294967295u}};
  for (const Case& c : cases) {
    // Stamps a copy, because `closed` is const and is the common starting point of the rows. The
    // id must survive stamping.
    TurnRecord stamped = TurnRecord(closed).stamped("job-1", "task-9", c.given);
    EXPECT_EQ(stamped.seq, c.stored) << c.given;
    EXPECT_EQ(stamped.job_id, "job-1");
    EXPECT_EQ(stamped.task_id, "task-9");
    EXPECT_EQ(stamped.id, closed.id);
  }
  // A second stamp replaces the first completely: an absent task clears "task-9" instead of
  // leaving it in place.
  EXPECT_EQ(TurnRecord(closed).stamped("job-1", "task-9", 1).stamped("job-2", std::nullopt, 2).task_id,
            std::nullopt);
}

// Sets each field that appears in the JSON, including the optional ones, so that tests can remove
// what they need gone. The number and the duration sit at the top of their integer ranges and the
// start time is negative, which would expose a narrowing or a detour through floating point.
TurnRecord full_record() {
  TurnRecord r;
  r.id = "trn_0b4c1d9e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  r.job_id = "job";
  r.task_id = "task";
  r.seq = 4294967295u;
  r.role = "work";
  r.started_at = -5;
  r.duration_ms = 9223372036854775807;
  r.engine = model::AgentName::Hermes;
  r.kind = "default";
  r.tier = routing::Tier::Cheap;
  r.tier_reason = "default";
  r.model = "gpt-x";
  r.model_reported = "gpt-x-2";
  r.input_tokens = 1;
  r.output_tokens = 2;
  r.cache_read_tokens = 3;
  r.cache_write_tokens = 4;
  r.usage_source = "stdout";
  r.cost_usd_micros = 77;
  r.cost_source = CostSource::Estimate;
  r.price_ref = "prices.json@2026-01-01:gpt-x";
  r.gate = Gate::Failed;
  r.gate_command = "make test";
  r.outcome = "timeout";
  return r;
}

// Uses `ordered_json` because the default `json` type sorts its keys, which would hide the order
// in which `to_json` writes them.
std::string written(const TurnRecord& record) {
  nlohmann::ordered_json out;
  to_json(out, record);
  return util::to_compact(out);
}

// Compares the whole text, so key order, enum words and number formats are all pinned. Empty
// optional fields are written as null and not left out.
TEST(TurnsJson, WritesEveryKeyInFieldOrderWithNulls) {
  TurnRecord sparse = full_record();
  sparse.task_id.reset();
  sparse.model_reported.reset();
  sparse.input_tokens.reset();
  sparse.output_tokens.reset();
  sparse.cache_read_tokens.reset();
  sparse.cache_write_tokens.reset();
  sparse.cost_usd_micros.reset();
  sparse.cost_source = CostSource::Unknown;
  sparse.price_ref.reset();
  sparse.gate = Gate::NotRun;
  sparse.gate_command.reset();
  EXPECT_EQ(written(sparse),
            R"({"id":"trn_0b4c1d9e-5f6a-4b7c-8d9e-0f1a2b3c4d5e","job_id":"job","task_id":null,"seq":4294967295,)"
            R"("role":"work","started_at":-5,"duration_ms":9223372036854775807,"engine":"hermes","kind":"default",)"
            R"("tier":"cheap","tier_reason":"default","model":"gpt-x","model_reported":null,"input_tokens":null,)"
            R"("output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"usage_source":"stdout",)"
            R"("cost_usd_micros":null,"cost_source":"unknown","price_ref":null,"gate":"not_run",)"
            R"("gate_command":null,"outcome":"timeout"})");
}

// Covers a fully filled record and one that comes straight from closing a turn. The second has an
// empty job id, a null task and a cost of 0, which must come back as 0 and not as absent.
TEST(TurnsJson, ReadsBackWhatItWrites) {
  for (TurnRecord record : {full_record(), start(route_for("m"), "plan").finished_with({.cost = 0}, "limit")}) {
    auto read = read_turn_record(nlohmann::json::parse(written(record)));
    ASSERT_TRUE(read) << read.error().full_message();
    EXPECT_EQ(*read, record);
  }
}

// Here the optional keys are gone altogether, whereas the writer emits null for them; the reader
// takes both forms as empty. Unknown keys are skipped, so records with additional fields can still
// be read.
TEST(TurnsJson, OptionalKeysMayBeMissingAndUnknownKeysAreSkipped) {
  nlohmann::json value = nlohmann::json::parse(written(full_record()));
  for (const char* key : {"task_id", "model_reported", "input_tokens", "output_tokens", "cache_read_tokens",
                          "cache_write_tokens", "cost_usd_micros", "price_ref", "gate_command"}) {
    value.erase(key);
  }
  value["added_later"] = {1, 2};
  auto read = read_turn_record(value);
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(read->price_ref, std::nullopt);
  EXPECT_EQ(read->task_id, std::nullopt);
  EXPECT_EQ(read->gate_command, std::nullopt);
  EXPECT_EQ(read->outcome, "timeout");
}

TEST(TurnsJson, RefusesMissingRequiredKeysAndUnknownWords) {
  const nlohmann::json good = nlohmann::json::parse(written(full_record()));
  for (const char* key : {"id", "job_id", "seq", "role", "started_at", "duration_ms", "engine", "kind", "tier",
                          "tier_reason", "model", "usage_source", "cost_source", "gate", "outcome"}) {
    // Starts from a fresh copy each time, so exactly one key is missing and the error must name
    // that one.
    nlohmann::json value = good;
    value.erase(key);
    auto read = read_turn_record(value);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error().full_message(), std::string("missing field `") + key + "`");
  }
  struct Case {
    const char* key;
    // A `nullptr` in this column becomes a JSON null, which the required `outcome` refuses
    // although optional fields accept it.
    nlohmann::json value;
    // Null means that only the refusal is checked and the wording is left open.
    const char* message;
  };
  // The reader does not repair values: words are matched without trimming or case folding, and a
  // string of digits is not taken as a count. A number of 4294967296 is refused here, whereas
  // `stamped` would clamp it.
  const Case cases[] = {
      {"gate", "skipped", "field `gate`: unknown variant `skipped`, expected one of `passed`, `failed`, `not_run`"},
      {"cost_source", "Provider",
       "field `cost_source`: unknown variant `Provider`, expected one of `provider`, `estimate`, `unknown`"},
      {"tier", " cheap", "field `tier`: unknown variant ` cheap`, expected one of `cheap`, `medium`, `strong`"},
      {"engine", "gemini", nullptr},
      {"seq", 4294967296u, nullptr},
      {"seq", -1, nullptr},
      {"outcome", nullptr, nullptr},
      {"input_tokens", "12", nullptr},
  };
  for (const Case& c : cases) {
    nlohmann::json value = good;
    value[c.key] = c.value;
    auto read = read_turn_record(value);
    ASSERT_FALSE(read) << c.key << " " << c.value;
    if (c.message) {
      EXPECT_EQ(read.error().full_message(), c.message);
    }
  }
  EXPECT_FALSE(read_turn_record(nlohmann::json::array()));
}

}  // namespace
}  // namespace corvandel::dot::turns
