// Caps, the cost ledger and prices.
#include "core/spend/cost_cap/cost_cap.h"

#include <fmt/core.h>

#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/spend/cost_cap/cost_cap_internal.h"
#include "core/spend/cost_cap/state_files.h"
#include "core/spend/pricing/pricing.h"

namespace corvandel::cost_cap {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Keeps the spend caps and price overrides in the Corvandel home, and each project's cost ledger
// in its base folder. Stored JSON passes through strict readers. Plain lookups fall back to
// defaults, an empty list or zero when a file cannot be read, while set_caps and
// record_session_cost return errors. Both of these take a lock before they read, then rewrite the
// whole file. Ledger costs are cumulative, so day_total and record_session_cost both add them up
// through ledger_day_total.
Result<json> parse_file(const fs::path& path) {
  std::string text = TRY(state_files::read(path));
  return util::parse_strict(text);
}

// Both caps are required: a file holding just one of them fails here, and load_cap_config_at then
// uses both defaults.
Result<CapConfig> read_cap_config(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct CapConfig"));
  CapConfig config;
  config.session_cap_usd = TRY(r.required<double>("session_cap_usd"));
  config.day_cap_usd = TRY(r.required<double>("day_cap_usd"));
  return config;
}

Result<CostRecord> read_cost_record(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct CostRecord"));
  CostRecord record;
  record.date = TRY(r.required<std::string>("date"));
  record.session_id = TRY(r.required<std::string>("session_id"));
  record.cost_usd = TRY(r.required<double>("cost_usd"));
  record.ts = TRY(r.required<std::uint64_t>("ts"));
  return record;
}

// The callers treat a failure differently: ledger_day_total skips the line, record_session_cost
// refuses to add to the ledger.
Result<CostRecord> parse_cost_line(std::string_view line) {
  json value = TRY(util::parse_strict(line));
  return read_cost_record(value);
}

Result<PriceOverride> read_price_override(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct PriceOverride"));
  PriceOverride entry;
  entry.model = TRY(r.required<std::string>("model"));
  entry.input_per_mtok = TRY(r.required<double>("input_per_mtok"));
  entry.output_per_mtok = TRY(r.required<double>("output_per_mtok"));
  entry.cached_per_mtok = TRY(r.required<double>("cached_per_mtok"));
  return entry;
}

// One bad element voids the whole file.
std::vector<PriceOverride> load_price_overrides() {
  auto document = parse_file(util::corvandel_home() / "prices.json");
  if (!document) return {};
  auto overrides = util::read_json_array(*document, read_price_override);
  if (!overrides) return {};
  return std::move(*overrides);
}

// Passes each trimmed, non-blank line to visit until visit returns false. The last line needs no
// newline: in "a\n\nb" the starts are 0, 2 and 3, the blank line is skipped, and at ends at 5,
// past the size of 4.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::trim(text.substr(at, end - at));
    if (!line.empty() && !visit(line)) return;
    at = end + 1;
  }
}

// The ledger holds cumulative costs: a session's last line of the day counts.
double ledger_day_total(std::string_view ledger, std::string_view day) {
  std::map<std::string, double, std::less<>> latest;
  for_each_line(ledger, [&](std::string_view line) {
    auto record = parse_cost_line(line);
    // A later line overwrites the session's earlier one, by file order and not by ts. Lines of
    // 2.00 for s1, 1.00 for s2 and 3.50 for s1 total 4.50, not 6.50.
    if (record && record->date == day) latest[record->session_id] = record->cost_usd;
    return true;
  });
  double total = 0;
  for (const auto& [session, cost] : latest) total += cost;
  return total;
}

Result<void> validate_cap(double value) {
  // The enum value travels as the error's cause, so a caller can tell the cases apart without
  // comparing text.
  auto refuse = [](CapValueError error) { return fail(Error::with_cause(error, std::string(message(error)))); };
  // Must come first: NaN is false in both comparisons below and would pass as a valid cap.
  if (!std::isfinite(value)) return refuse(CapValueError::NotFinite);
  if (value <= 0) return refuse(CapValueError::NonPositive);
  // The limit itself is accepted: 100000 passes, 100000.01 does not.
  if (value > kMaxCapUsd) return refuse(CapValueError::TooLarge);
  return {};
}

Result<std::string> pretty_cap_config(const CapConfig& config) {
  // JSON has no form for these; nlohmann would write null.
  if (!std::isfinite(config.session_cap_usd) || !std::isfinite(config.day_cap_usd)) {
    return fail("serialize cost cap config");
  }
  ordered_json value = {{"session_cap_usd", config.session_cap_usd}, {"day_cap_usd", config.day_cap_usd}};
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<std::string> compact_cost_record(const CostRecord& record) {
  // Checked before record_session_cost takes the lock, so a refused cost never touches the ledger.
  if (!std::isfinite(record.cost_usd)) {
    return fail(Error::msg("cost must be a finite number").context("serialize cost record"));
  }
  ordered_json value = {
      {"date", record.date}, {"session_id", record.session_id}, {"cost_usd", record.cost_usd}, {"ts", record.ts}};
  return util::to_compact(value);
}

// Rounds for display only; comparisons and stored values keep full precision.
std::string money(double amount) { return fmt::format("{:.2f}", amount); }

// The caps stored at path; defaults when the file is missing or unreadable.
CapConfig load_cap_config_at(const fs::path& path) {
  auto document = parse_file(path);
  if (!document) return CapConfig{};
  auto config = read_cap_config(*document);
  return config ? *config : CapConfig{};
}

}  // namespace

std::string_view message(CapValueError error) {
  switch (error) {
    case CapValueError::NotFinite:
      return "cap must be a finite number";
    case CapValueError::NonPositive:
      return "cap must be greater than $0";
    case CapValueError::TooLarge:
      return "cap must be at most $100,000";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

fs::path cap_config_path() { return util::corvandel_home() / "cost_cap.json"; }

CapConfig load_cap_config() { return load_cap_config_at(cap_config_path()); }

Result<CapConfig> set_caps(std::optional<double> session_cap, std::optional<double> day_cap) {
  // Both caps are checked before the lock and the read, so a bad day cap leaves the file unchanged
  // even when the session cap is good.
  if (session_cap) TRY(validate_cap(*session_cap));
  if (day_cap) TRY(validate_cap(*day_cap));
  const fs::path path = cap_config_path();
  // A window sets one cap: the other is kept as the file holds it now.
  const util::UniqueFd turn = TRY(host::lock_beside(path));
  // Read only once the lock is held, or a cap just stored by another process could be overwritten
  // with its old value. With 15 and 40 stored, setting the session cap to 20 writes 20 and 40.
  CapConfig config = load_cap_config_at(path);
  if (session_cap) config.session_cap_usd = *session_cap;
  if (day_cap) config.day_cap_usd = *day_cap;
  std::string text = TRY(pretty_cap_config(config));
  TRY_CONTEXT(util::write_nofollow_atomic(path, text), "write " + util::path_text(path));
  return config;
}

// The day changes at midnight UTC, whatever the local time zone.
std::string today() {
  std::time_t now = static_cast<std::time_t>(util::now_unix_secs_unsigned());
  std::tm day{};
  if (::gmtime_r(&now, &day) == nullptr) return "unknown";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d", &day) == 0) return "unknown";
  return text;
}

double day_total(const fs::path& base, std::string_view day) {
  auto text = state_files::read_state(base, state_files::kLedgerName);
  // Any read failure counts as zero spend here, unlike in record_session_cost.
  return text ? ledger_day_total(*text, day) : 0;
}

Result<double> record_session_cost(const fs::path& base, std::string_view session_id, double cost_usd) {
  // cost_usd is the session's whole spend so far, not an increment. The date is fixed here and
  // used again for the returned total, so a call that crosses midnight stays on one day.
  CostRecord record{today(), std::string(session_id), cost_usd, util::now_unix_secs_unsigned()};
  std::string line = TRY(compact_cost_record(record));

  fs::path path = state_files::ledger_path(base);
  state_files::StateLock lock(base);
  std::string existing;
  if (auto text = state_files::read_state(base, state_files::kLedgerName)) {
    existing = std::move(*text);
  } else if (!state_files::is_not_found(text.error())) {
    return fail(std::move(text).error().context("read cost ledger " + util::path_text(path)));
  }

  // A ledger with a line we cannot read refuses new lines until it is
  // repaired, rather than burying the damage.
  std::optional<Error> corrupt;
  for_each_line(existing, [&](std::string_view existing_line) {
    auto parsed = parse_cost_line(existing_line);
    if (!parsed) corrupt = std::move(parsed).error();
    // Stops at the first bad line, so the reported error is that line's.
    return parsed.has_value();
  });
  if (corrupt) return fail(std::move(*corrupt).context("corrupt cost ledger at " + util::path_text(path)));

  // Without this newline the new record would join an unterminated last line, and neither could be
  // parsed.
  if (!existing.empty() && existing.back() != '\n') existing += '\n';
  existing += line;
  existing += '\n';
  TRY_CONTEXT(state_files::write_state(base, state_files::kLedgerName, existing), "write " + util::path_text(path));
  // What was just written, under the lock: the file need not be read again.
  return ledger_day_total(existing, record.date);
}

std::optional<PriceQuote> price_with_ref(std::string_view model) {
  std::string name = util::ascii_lower(model);
  for (const PriceOverride& entry : load_price_overrides()) {
    // The first match in file order wins, not the longest. For "model-x-mini", an entry "model-x"
    // listed before "model-x-mini" sets the price, so narrower names belong first.
    if (name.find(util::ascii_lower(entry.model)) != std::string::npos) {
      return PriceQuote{entry.input_per_mtok, entry.output_per_mtok, entry.cached_per_mtok,
                        "$CORVANDEL_HOME/prices.json:" + entry.model};
    }
  }
  if (const pricing::Row* row = pricing::find(name)) {
    return PriceQuote{row->input, row->output, row->cache_read, "prices.json@" + row->as_of + ":" + row->model};
  }
  return std::nullopt;
}

std::string PauseEvent::message() const {
  // The day cap takes precedence for both the amount and the wording, and cap_usd must hold the
  // matching cap. A day_usd of 41.239 against 40 reads "Stopped at $41.24 — today cap is $40.00".
  double spent = over_day_cap ? day_usd : session_usd;
  const char* scope = over_day_cap ? "today" : "session";
  return "Stopped at $" + money(spent) + " — " + scope + " cap is $" + money(cap_usd) + ". Raise the cap to resume.";
}

}  // namespace corvandel::cost_cap
