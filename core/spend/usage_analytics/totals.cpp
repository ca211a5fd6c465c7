// Each provider's totals, kept in tables of their own by triggers as the
// events change, so that the usage view reads a row per provider and
// currency rather than every event ever imported.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/spend/usage_analytics/usage_analytics.h"
#include "core/spend/usage_analytics/usage_analytics_internal.h"

namespace corvandel::usage_analytics {

namespace {

// Costs have a table of their own because one provider may have costs in several currencies. The
// `sessions` there counts only events with a known cost in that currency, so it can be lower than
// the provider's count in usage_totals. Estimated sessions are counted rather than flagged, so
// that taking away the last one brings the number back to 0.
constexpr std::string_view kTotalsTables = R"sql(
CREATE TABLE IF NOT EXISTS usage_totals (
  provider TEXT PRIMARY KEY,
  sessions INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_read_tokens INTEGER NOT NULL,
  cache_write_tokens INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS usage_cost_totals (
  provider TEXT NOT NULL,
  currency TEXT NOT NULL,
  sessions INTEGER NOT NULL,
  estimated_sessions INTEGER NOT NULL,
  amount_micros INTEGER NOT NULL,
  PRIMARY KEY(provider, currency)
);)sql";

// A row's known cost: a kind other than "unknown" with its amount and
// currency, which normalisation gives every such row.
std::string known_cost(std::string_view row) {
  // Both added and taken use this one condition, so a cost is subtracted exactly when it was
  // added. It also keeps NULL out of columns that are NOT NULL.
  return fmt::format("{0}.cost_kind<>'unknown' AND {0}.cost_currency IS NOT NULL AND {0}.cost_amount_micros IS NOT NULL",
                     row);
}

// What the row NEW adds to its provider's totals.
std::string added(std::string_view row) {
  // The first event of a provider creates its row and later ones add to it: with 2 sessions and
  // 500 input tokens stored, an event of 120 makes 3 and 620. Missing counts become 0, because
  // adding NULL would make the sum NULL. The cost insert selects no row when the cost is unknown.
  // Comparing with 'estimated' yields 0 or 1 in SQLite, which serves directly as the count.
  return fmt::format(
      "INSERT INTO usage_totals VALUES({0}.provider, 1, COALESCE({0}.input_tokens,0), COALESCE({0}.output_tokens,0), "
      "COALESCE({0}.cache_read_tokens,0), COALESCE({0}.cache_write_tokens,0)) "
      "ON CONFLICT(provider) DO UPDATE SET sessions=sessions+1, input_tokens=input_tokens+excluded.input_tokens, "
      "output_tokens=output_tokens+excluded.output_tokens, "
      "cache_read_tokens=cache_read_tokens+excluded.cache_read_tokens, "
      "cache_write_tokens=cache_write_tokens+excluded.cache_write_tokens; "
      "INSERT INTO usage_cost_totals SELECT {0}.provider, {0}.cost_currency, 1, {0}.cost_kind='estimated', "
      "{0}.cost_amount_micros WHERE {1} "
      "ON CONFLICT(provider, currency) DO UPDATE SET sessions=sessions+1, "
      "estimated_sessions=estimated_sessions+excluded.estimated_sessions, "
      "amount_micros=amount_micros+excluded.amount_micros;",
      row, known_cost(row));
}

// What the row OLD takes away; a total left without sessions goes.
std::string taken(std::string_view row) {
  // The subtraction comes before each DELETE, so the last event brings `sessions` from 1 to 0 and
  // the row is then removed. Without that, totals would go on listing a provider or currency that
  // has no events left.
  return fmt::format(
      "UPDATE usage_totals SET sessions=sessions-1, input_tokens=input_tokens-COALESCE({0}.input_tokens,0), "
      "output_tokens=output_tokens-COALESCE({0}.output_tokens,0), "
      "cache_read_tokens=cache_read_tokens-COALESCE({0}.cache_read_tokens,0), "
      "cache_write_tokens=cache_write_tokens-COALESCE({0}.cache_write_tokens,0) WHERE provider={0}.provider; "
      "DELETE FROM usage_totals WHERE provider={0}.provider AND sessions=0; "
      "UPDATE usage_cost_totals SET sessions=sessions-1, "
      "estimated_sessions=estimated_sessions-({0}.cost_kind='estimated'), "
      "amount_micros=amount_micros-{0}.cost_amount_micros "
      "WHERE provider={0}.provider AND currency={0}.cost_currency AND {1}; "
      "DELETE FROM usage_cost_totals WHERE provider={0}.provider AND sessions=0;",
      row, known_cost(row));
}

// An event the listing leaves out (excluded) counts in no total; an update
// takes the old row away and adds the new one.
std::string totals_triggers() {
  // The two update triggers test the old and the new flag separately: setting `excluded` only
  // subtracts, clearing it only adds, and an event that changes provider moves from one total to
  // the other. The result is the same whichever of the two runs first, an order SQLite does not
  // promise. A trigger already in a database is kept as it is, so changed text here takes effect
  // there only once the old trigger is dropped.
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS usage_totals_insert AFTER INSERT ON usage_events WHEN NEW.excluded=0 "
      "BEGIN {0} END;"
      "CREATE TRIGGER IF NOT EXISTS usage_totals_delete AFTER DELETE ON usage_events WHEN OLD.excluded=0 "
      "BEGIN {1} END;"
      "CREATE TRIGGER IF NOT EXISTS usage_totals_update_old AFTER UPDATE ON usage_events WHEN OLD.excluded=0 "
      "BEGIN {1} END;"
      "CREATE TRIGGER IF NOT EXISTS usage_totals_update_new AFTER UPDATE ON usage_events WHEN NEW.excluded=0 "
      "BEGIN {0} END;",
      added("NEW"), taken("OLD"));
}

// The totals of a store that had events before it had the tables.
constexpr std::string_view kFillTotals =
    "INSERT INTO usage_totals SELECT provider, count(*), SUM(COALESCE(input_tokens,0)), "
    "SUM(COALESCE(output_tokens,0)), SUM(COALESCE(cache_read_tokens,0)), SUM(COALESCE(cache_write_tokens,0)) "
    "FROM usage_events WHERE excluded=0 GROUP BY provider;"
    "INSERT INTO usage_cost_totals SELECT provider, cost_currency, count(*), SUM(cost_kind='estimated'), "
    "SUM(cost_amount_micros) FROM usage_events WHERE excluded=0 AND cost_kind<>'unknown' "
    "AND cost_currency IS NOT NULL AND cost_amount_micros IS NOT NULL GROUP BY provider, cost_currency;";

// A negative sum is shown as 0, since a plain cast would turn -1 into 18446744073709551615. Unlike
// sql_to_token, this does not fail the read.
std::uint64_t count_column(const util::Statement& row, int column) {
  const std::int64_t value = row.column_int64(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

// Must run after usage_events exists and inside the caller's transaction, so that the tables
// cannot be kept without their fill.
Result<void> keep_totals(util::Database& db) {
  bool kept = false;
  {
    // Has to be asked before the tables are created, as afterwards the answer would be yes each
    // time.
    auto table = TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='usage_totals')"));
    if (TRY(table.step()) == util::StepResult::Row) kept = table.column_int64(0) != 0;
  }
  TRY(db.exec(kTotalsTables));
  TRY(db.exec(totals_triggers()));
  // Filled only when usage_totals is new. From then on the triggers keep the totals, and a second
  // fill would clash with the provider keys already there. In an empty database it adds nothing.
  if (!kept) TRY(db.exec(kFillTotals));
  return {};
}

Result<std::vector<ProviderTotal>> UsageStore::totals() {
  std::vector<ProviderTotal> totals;
  {
    auto rows = TRY(db_.prepare(
        "SELECT provider, sessions, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens "
        "FROM usage_totals ORDER BY provider"));
    while (TRY(rows.step()) == util::StepResult::Row) {
      // The values follow the field order of ProviderTotal, ending with no costs and not
      // estimated; the second query fills those two in.
      totals.push_back({rows.column_text(0), count_column(rows, 1), count_column(rows, 2), count_column(rows, 3),
                        count_column(rows, 4), count_column(rows, 5), {}, false});
    }
  }
  auto costs = TRY(db_.prepare(
      "SELECT provider, currency, amount_micros, estimated_sessions FROM usage_cost_totals ORDER BY provider, currency"));
  while (TRY(costs.step()) == util::StepResult::Row) {
    const std::string provider = costs.column_text(0);
    // A cost row is joined to its provider by name, and one without a matching total is left out.
    // Provider and currency form the table's key, so each currency is set once per provider.
    for (ProviderTotal& total : totals) {
      if (total.provider != provider) continue;
      total.cost_micros[costs.column_text(1)] = costs.column_int64(2);
      // Stays true once any currency has an estimated session: with 0 for EUR and 2 for USD the
      // whole provider counts as estimated.
      total.estimated = total.estimated || costs.column_int64(3) > 0;
    }
  }
  return totals;
}

void to_json(nlohmann::ordered_json& json, const ProviderTotal& total) {
  json = nlohmann::ordered_json::object();
  json["provider"] = total.provider;
  json["sessions"] = total.sessions;
  json["inputTokens"] = total.input_tokens;
  json["outputTokens"] = total.output_tokens;
  json["cacheReadTokens"] = total.cache_read_tokens;
  json["cacheWriteTokens"] = total.cache_write_tokens;
  // Starts as an empty object, so a provider without known costs gives {} rather than null. An
  // amount of 1500000 stands for 1.5 units of its currency.
  nlohmann::ordered_json costs = nlohmann::ordered_json::object();
  for (const auto& [currency, micros] : total.cost_micros) costs[currency] = micros;
  json["costMicros"] = std::move(costs);
  json["estimated"] = total.estimated;
}

}  // namespace corvandel::usage_analytics
