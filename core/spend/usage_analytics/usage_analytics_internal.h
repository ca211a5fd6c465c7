// Internal to the usage_analytics module (and its tests): the cost-kind
// words, the normalisation of one event, and the import's log discovery.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/spend/usage_analytics/usage_analytics.h"

namespace corvandel::usage_analytics {

// The JSON and database words of a cost kind.
std::string_view cost_kind_text(ClassifiedCost kind);
std::optional<ClassifiedCost> cost_kind_from_text(std::string_view text);

// The event as it is stored: fields validated, the project path made
// canonical and the id derived from source and session id.
[[nodiscard]] Result<UsageEvent> normalize_event(UsageEvent event);

// SHA-256 over the length-prefixed source and session id, as 64 lower-case
// hexadecimal characters.
std::string stable_event_id(std::string_view source, std::string_view session_id);

// realpath(3), with the operating system's error.
Result<std::string> canonical_text(const std::string& path);
bool is_directory(const std::string& path);

// Creates the tables of each provider's totals and the triggers that keep
// them as events change, filling them once from the events already there;
// inside the caller's write transaction.
[[nodiscard]] Result<void> keep_totals(util::Database& db);

// Non-blank, at most `max_bytes`, no control characters; the error names
// the label.
[[nodiscard]] Result<void> validate_text(std::string_view label, std::string_view value, std::size_t max_bytes);

}  // namespace corvandel::usage_analytics

namespace corvandel::usage_analytics::import {

// One log file found for import.
struct Discovered {
  std::string provider;        // "claude" or "codex"
  std::filesystem::path path;  // as the walk found it
  std::string cwd;             // the working folder the log names, untrimmed
};

// The "*.jsonl" files at most five levels below the root (links not
// followed) that name a working folder in their first 64 lines, sorted by
// path.
std::vector<Discovered> discover(std::string_view provider, const std::filesystem::path& root);

}  // namespace corvandel::usage_analytics::import
