/*
 * Times one model call, prices it and keeps the result as a TurnRecord that can go to JSON and
 * back. start captures the route, the role and the time on two clocks; finished or finished_with
 * then consumes that object and works out cost, kind and duration. The record leaves there without
 * job, number or gate verdict: gated and stamped fill those in, and stamped consumes the record it
 * numbers. to_json and read_turn_record must agree on keys and stored words, or saved records no
 * longer load.
 */
#include "core/dot/turns/turns.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/json_write.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/dot/run/outcome.h"
#include "core/spend/cost_cap/cost_cap.h"

namespace corvandel::dot::turns {

namespace {

// Held as 64 bits so that stamped can compare it with its 64-bit number before narrowing.
constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint32_t>::max();

// A default Cost stands for a call that could not be priced: no amount, source Unknown.
struct Cost {
  std::optional<std::int64_t> usd_micros;
  CostSource source = CostSource::Unknown;
  std::optional<std::string> price_ref;
};

// Like a saturating float-to-integer cast: NaN reads as 0.
std::int64_t saturating_int64(double value) {
  // NaN has to go first: it fails both comparisons below, and casting it to an integer is
  // undefined behaviour.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits an int64, so only values below it are clamped, unlike at the upper limit,
  // where 2^63 is already one too many.
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

double tokens(const std::optional<std::int64_t>& count) { return static_cast<double>(count.value_or(0)); }

// Prefers the tool's own cost, then an estimate from the price list, else Unknown. With prices of
// 3 for input, 0.3 for cached and 15 for output, a call with 1000 input, 200 cache write, 5000
// cache read and 500 output tokens gives 3 * 1200 + 0.3 * 5000 + 15 * 500 = 12600 micros, or
// $0.0126.
Cost cost_of(const TurnUsage& usage, const std::string& route_model) {
  if (usage.cost) return Cost{usage.cost, CostSource::Provider, std::nullopt};
  // The model the tool reported takes precedence over the routed one, as the two can differ.
  auto price = cost_cap::price_with_ref(usage.model ? *usage.model : route_model);
  if (!price) return Cost{};
  // A model whose prices are all zero costs 0 whatever the counts, so it gets an estimate of 0
  // even when the call reported no tokens.
  const bool free = price->input_per_mtok == 0 && price->output_per_mtok == 0 && price->cached_per_mtok == 0;
  // Cache reads alone say too little about a call to price it.
  if (!usage.input_tokens && !usage.output_tokens && !free) return Cost{};
  // Prices are per million tokens, so this is already in millionths of a dollar.
  const double micros =
      (price->input_per_mtok * (tokens(usage.input_tokens) + tokens(usage.cache_write_tokens)) +
       price->cached_per_mtok * tokens(usage.cache_read_tokens)) +
      price->output_per_mtok * tokens(usage.output_tokens);
  // Rounds before the cast, which would otherwise cut 0.9 micros down to 0.
  return Cost{saturating_int64(std::round(micros)), CostSource::Estimate, std::move(price->price_ref)};
}

// The route's kind wins; without one, the roles plan and memory count as plan and every other role
// as default.
std::string kind_of(const routing::Route& route, const std::string& role) {
  if (route.kind) return std::string(routing::task_kind_id(*route.kind));
  return role == "plan" || role == "memory" ? "plan" : "default";
}

// Whole milliseconds, rounded down: 1999 microseconds give 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  using namespace std::chrono;
  auto elapsed = steady_clock::now() - since;
  if (elapsed < steady_clock::duration::zero()) return 0;
  return duration_cast<milliseconds>(elapsed).count();
}

// The order of the tests decides: a high-confidence limit is reported as limit even if the run
// succeeded or timed out, and a timeout comes before the success flag. A limit of lower confidence
// is passed over.
std::string_view outcome_word(const run::AgentOutput& output) {
  if (output.limit && output.limit->confidence == limits::Confidence::High) return "limit";
  if (output.stop_reason == "timedOut") return "timeout";
  return output.success ? "done" : "failed";
}

// Finds a stored word by comparing it with what the word function gives for each value, so reading
// and writing share one spelling. A value left out of the array is refused as unknown even if the
// enum has it, so a new enumerator must be added to the arrays below.
template <class Enum, std::size_t N>
Result<Enum> read_word(const nlohmann::json& value, const std::array<Enum, N>& all,
                       std::string_view (*word)(Enum), std::string_view expected) {
  if (!value.is_string()) return fail(util::json_invalid_type(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  for (Enum each : all) {
    if (text == word(each)) return each;
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

Result<Gate> read_gate(const nlohmann::json& value) {
  constexpr std::array kAll = {Gate::Passed, Gate::Failed, Gate::NotRun};
  return read_word(value, kAll, gate_word, "one of `passed`, `failed`, `not_run`");
}

Result<CostSource> read_cost_source(const nlohmann::json& value) {
  constexpr std::array kAll = {CostSource::Provider, CostSource::Estimate, CostSource::Unknown};
  return read_word(value, kAll, cost_source_word, "one of `provider`, `estimate`, `unknown`");
}

}  // namespace

// Takes two clocks: the steady one measures the duration and is not moved by changes to the system
// time, while the Unix seconds give the calendar start.
Started::Started(routing::Route route, std::string role)
    : route_(std::move(route)),
      role_(std::move(role)),
      opened_(std::chrono::steady_clock::now()),
      started_at_(util::now_unix_secs()) {}

Started start(routing::Route route, std::string role) { return Started(std::move(route), std::move(role)); }

// Stores the outcome word as given, without checking it against the known words. It needs an
// rvalue because the role and parts of the route are moved into the record.
TurnRecord Started::finished_with(const TurnUsage& usage, std::string_view outcome) && {
  // Uses route_.model, so it has to run before that string is moved into the record below.
  Cost cost = cost_of(usage, route_.model);
  TurnRecord record;
  record.id = "trn_" + util::new_uuid_v4();
  record.role = std::move(role_);
  record.started_at = started_at_;
  record.duration_ms = elapsed_ms(opened_);
  record.engine = route_.engine;
  // Reads record.role because role_ has already been moved from.
  record.kind = kind_of(route_, record.role);
  record.tier = route_.tier;
  record.tier_reason = std::move(route_.reason);
  record.model = std::move(route_.model);
  record.model_reported = usage.model;
  record.input_tokens = usage.input_tokens;
  record.output_tokens = usage.output_tokens;
  record.cache_read_tokens = usage.cache_read_tokens;
  record.cache_write_tokens = usage.cache_write_tokens;
  record.usage_source = std::string(opencode::usage::usage_source_word(usage.source));
  record.cost_usd_micros = cost.usd_micros;
  record.cost_source = cost.source;
  record.price_ref = std::move(cost.price_ref);
  record.outcome = std::string(outcome);
  return record;
}

TurnRecord Started::finished(const run::AgentOutput& output) && {
  return std::move(*this).finished_with(output.usage, outcome_word(output));
}

// A record that is never gated keeps NotRun and no command. A second call replaces the first
// verdict.
void TurnRecord::gated(const run::TestRun& test) {
  gate = test.passed ? Gate::Passed : Gate::Failed;
  gate_command = test.command;
}

TurnRecord TurnRecord::stamped(std::string job, std::optional<std::string> task, std::uint64_t number) && {
  job_id = std::move(job);
  task_id = std::move(task);
  // Clamping comes before the cast, which would otherwise wrap 4294967296 to 0.
  seq = static_cast<std::uint32_t>(std::min(number, kMaxSeq));
  return std::move(*this);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output. A new field needs a line here and one in read_turn_record.
void to_json(nlohmann::ordered_json& out, const TurnRecord& record) {
  out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["job_id"] = record.job_id;
  out["task_id"] = util::or_null(record.task_id);
  out["seq"] = record.seq;
  out["role"] = record.role;
  out["started_at"] = record.started_at;
  out["duration_ms"] = record.duration_ms;
  out["engine"] = record.engine;
  out["kind"] = record.kind;
  out["tier"] = record.tier;
  out["tier_reason"] = record.tier_reason;
  out["model"] = record.model;
  out["model_reported"] = util::or_null(record.model_reported);
  out["input_tokens"] = util::or_null(record.input_tokens);
  out["output_tokens"] = util::or_null(record.output_tokens);
  out["cache_read_tokens"] = util::or_null(record.cache_read_tokens);
  out["cache_write_tokens"] = util::or_null(record.cache_write_tokens);
  out["usage_source"] = record.usage_source;
  out["cost_usd_micros"] = util::or_null(record.cost_usd_micros);
  out["cost_source"] = std::string(cost_source_word(record.cost_source));
  out["price_ref"] = util::or_null(record.price_ref);
  out["gate"] = std::string(gate_word(record.gate));
  out["gate_command"] = util::or_null(record.gate_command);
  out["outcome"] = record.outcome;
}

// Fields are read one by one, and the first that is missing or of the wrong type ends the read
// with its error, so no half-filled record is returned.
Result<TurnRecord> read_turn_record(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct TurnRecord"));
  TurnRecord record;
  record.id = TRY(r.required<std::string>("id"));
  record.job_id = TRY(r.required<std::string>("job_id"));
  record.task_id = TRY(r.optional<std::string>("task_id"));
  record.seq = TRY(r.required<std::uint32_t>("seq"));
  record.role = TRY(r.required<std::string>("role"));
  record.started_at = TRY(r.required<std::int64_t>("started_at"));
  record.duration_ms = TRY(r.required<std::int64_t>("duration_ms"));
  record.engine = TRY(r.required("engine", model::read_agent_name));
  record.kind = TRY(r.required<std::string>("kind"));
  record.tier = TRY(r.required("tier", routing::read_tier));
  record.tier_reason = TRY(r.required<std::string>("tier_reason"));
  record.model = TRY(r.required<std::string>("model"));
  record.model_reported = TRY(r.optional<std::string>("model_reported"));
  record.input_tokens = TRY(r.optional<std::int64_t>("input_tokens"));
  record.output_tokens = TRY(r.optional<std::int64_t>("output_tokens"));
  record.cache_read_tokens = TRY(r.optional<std::int64_t>("cache_read_tokens"));
  record.cache_write_tokens = TRY(r.optional<std::int64_t>("cache_write_tokens"));
  // Taken as any string, like outcome below, whereas cost_source and gate go through readers that
  // refuse unknown words.
  record.usage_source = TRY(r.required<std::string>("usage_source"));
  record.cost_usd_micros = TRY(r.optional<std::int64_t>("cost_usd_micros"));
  record.cost_source = TRY(r.required("cost_source", read_cost_source));
  record.price_ref = TRY(r.optional<std::string>("price_ref"));
  record.gate = TRY(r.required("gate", read_gate));
  record.gate_command = TRY(r.optional<std::string>("gate_command"));
  record.outcome = TRY(r.required<std::string>("outcome"));
  return record;
}

}  // namespace corvandel::dot::turns
