// Masks secrets in free text before it is logged, stored, shown or sent:
// well-known token shapes, private-key blocks, secret assignments and flags,
// authorisation and cookie headers, credentials in URLs and query strings,
// registry tokens and upper-case environment lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::util {
class Match;
class Regex;
}  // namespace corvandel::util

namespace corvandel::redact {

// How many secrets were masked under each label. A label is present only
// when at least one replacement was made under it.
struct RedactionReport {
  std::map<std::string, std::uint64_t> counts;  // labels in ascending byte order

  bool empty() const { return counts.empty(); }
  std::uint64_t count(const std::string& label) const;
  void add(const std::string& label, std::uint64_t count);
  bool operator==(const RedactionReport&) const = default;
};

// A JSON object of label to count, keys sorted.
void to_json(nlohmann::json& json, const RedactionReport& report);
// Reads the same form; throws nlohmann's type_error on any other shape.
void from_json(const nlohmann::json& json, RedactionReport& report);

// The masked text.
std::string redact(std::string_view text);
// The masked text and what was masked. Never fails; any text is accepted.
std::pair<std::string, RedactionReport> redact_with_report(std::string_view text);

// Keeps capture group 1 (a key or flag with its separator) and masks group
// 2 (the value), keeping the value's opening quote style around the mask.
std::string replace_secret(const util::Match& match);

using SecretRule = std::string (*)(const util::Match&);
// A template such as "$1[REDACTED]" (capture references as "$N"), or a rule
// that builds the replacement from the match.
using Replacement = std::variant<std::string_view, SecretRule>;

// One redaction step: replaces every non-overlapping match of `pattern` in
// `text` and adds the number of matches to `report` under `label`.
std::string apply(RedactionReport& report, std::string_view label, const util::Regex& pattern,
                  std::string_view text, const Replacement& replacement);

}  // namespace corvandel::redact
