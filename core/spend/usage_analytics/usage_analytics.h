// The usage analytics store: a local SQLite database of token-usage events,
// one row per agent session (or other usage source). Every event is
// normalised before it is written; a row's key comes from its source and
// session id, so writing the same pair again replaces the row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::usage_analytics {

// How a cost figure was arrived at; "actual", "estimated", "unknown" in
// JSON and in the database.
enum class ClassifiedCost { Actual, Estimated, Unknown };

// One usage event, in the column order of `usage_events`.
struct UsageEvent {
  std::string id;
  std::string project_path;
  std::optional<std::string> chat_id;
  std::string session_id;
  std::optional<std::string> corvandel_session_id;
  std::optional<std::string> run_id;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> profile_id;
  std::int64_t occurred_at_unix = 0;  // Unix seconds, UTC
  std::string source;                 // imported rows begin "native:"
  std::string parser_version;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  ClassifiedCost cost_kind = ClassifiedCost::Unknown;
  std::optional<std::int64_t> cost_amount_micros;
  std::optional<std::string> cost_currency;
  std::optional<std::string> cost_source;

  bool operator==(const UsageEvent&) const = default;
};

// camelCase keys in declaration order; absent values are null.
void to_json(nlohmann::ordered_json& json, const UsageEvent& event);

// The selection of a listing; every bound is optional.
struct UsageFilter {
  std::optional<std::int64_t> from_unix;   // inclusive
  std::optional<std::int64_t> until_unix;  // exclusive
  std::optional<std::filesystem::path> project_path;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool include_excluded = false;
};

// One provider's usage over the events a listing shows (those not
// excluded).
struct ProviderTotal {
  std::string provider;
  std::uint64_t sessions = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  // The known costs by currency, in millionths.
  std::map<std::string, std::int64_t> cost_micros;
  // One of those costs was estimated.
  bool estimated = false;

  bool operator==(const ProviderTotal&) const = default;
};

// camelCase keys in declaration order.
void to_json(nlohmann::ordered_json& json, const ProviderTotal& total);

// Tells whether a store's rows may have changed: it changes whenever the
// store writes, and whenever another connection commits to the file.
struct StoreVersion {
  std::uint64_t store = 0;  // which open store
  std::uint64_t own_writes = 0;
  std::int64_t others = 0;  // SQLite's data_version

  bool operator==(const StoreVersion&) const = default;
};

// One connection to the database file (with the statements of the write
// path kept prepared); not for use from two threads at once.
class UsageStore {
 public:
  // Creates the private folder, the private file and the schema when
  // missing. The folder and the file must not be symbolic links.
  [[nodiscard]] static Result<UsageStore> open(const std::filesystem::path& path);

  // True when the event's source and session id had no row yet, false when
  // their row was replaced (keeping its `excluded` flag).
  [[nodiscard]] Result<bool> upsert_event(UsageEvent event);

  // Upserts the events as upsert_event does, all in one write transaction,
  // replacing each event by its normalised form: per event whether it was
  // inserted, or none when normalisation refused it (nothing is written for
  // it). Any database failure undoes the whole batch and fails it.
  [[nodiscard]] Result<std::vector<std::optional<bool>>> upsert_events(std::vector<UsageEvent>& events);

  [[nodiscard]] Result<StoreVersion> version();

  // The matching events, oldest first (then by source and session id).
  [[nodiscard]] Result<std::vector<UsageEvent>> list(const UsageFilter& filter);
  [[nodiscard]] Result<std::vector<UsageEvent>> list_events(const UsageFilter& filter);

  // The newest events a listing shows, newest first, at most `limit`.
  [[nodiscard]] Result<std::vector<UsageEvent>> newest(std::size_t limit);
  // Each provider's totals, in name order, as the store keeps them while
  // its events change: nothing reads the events themselves.
  [[nodiscard]] Result<std::vector<ProviderTotal>> totals();

  // Deletes every row whose source begins with the prefix; the number
  // deleted. Each source's rows go in a statement of their own, so a
  // failure keeps the deletions made before it.
  [[nodiscard]] Result<std::uint64_t> delete_source_prefix(std::string_view prefix);

 private:
  UsageStore(util::Database db, std::uint64_t instance) : db_(std::move(db)), instance_(instance) {}
  // The statement in the slot, prepared on first use, reset and unbound.
  Result<util::Statement*> prepared(std::optional<util::Statement>& slot, std::string_view sql);
  // The upsert of one normalised event, inside the caller's transaction;
  // true when the row is new.
  Result<bool> write_normalized(const UsageEvent& event);

  util::Database db_;
  std::uint64_t instance_;
  std::uint64_t writes_ = 0;
  std::optional<util::Statement> upsert_statement_;
};

}  // namespace corvandel::usage_analytics
