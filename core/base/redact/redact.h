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

// The masked text.
std::string redact(std::string_view text);
// The masked text and what was masked. Never fails; any text is accepted.
std::pair<std::string, RedactionReport> redact_with_report(std::string_view text);

}  // namespace corvandel::redact
