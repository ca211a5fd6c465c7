/*
 * Converts limit events and their enum values to JSON, back from JSON, and to diagnostic text.
 * Three constant tables pair each enum value with its two spellings, so the writer and the reader
 * share one set of JSON strings. Writing looks a value up with names_of and reading goes through
 * read_variant; the first field that cannot be read makes the whole event fail.
 */
#include <array>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agents/limits/limits.h"
#include "core/agents/limits/limits_internal.h"
#include "core/base/util/json_read.h"
#include "core/base/util/text.h"

namespace corvandel::limits {

namespace {

// Both views refer to string literals in the tables below, so what json_name and debug_name return
// stays valid for the whole run.
template <class Enum>
struct Names {
  Enum value;
  std::string_view json;
  std::string_view debug;
};

// A new LimitKind value needs a row here and a larger count. Without the row, names_of would give
// it the first row's names and read_variant would refuse its string.
constexpr std::array<Names<LimitKind>, 5> kKinds{{
    {LimitKind::UsageLimit, "usage_limit", "UsageLimit"},
    {LimitKind::RateLimit, "rate_limit", "RateLimit"},
    {LimitKind::QuotaExhausted, "quota_exhausted", "QuotaExhausted"},
    {LimitKind::ContextFull, "context_full", "ContextFull"},
    {LimitKind::AuthExpired, "auth_expired", "AuthExpired"},
}};

constexpr std::array<Names<LimitSource>, 3> kSources{{
    {LimitSource::PtyPattern, "pty_pattern", "PtyPattern"},
    {LimitSource::ExitCode, "exit_code", "ExitCode"},
    {LimitSource::UsageSnapshot, "usage_snapshot", "UsageSnapshot"},
}};

constexpr std::array<Names<Confidence>, 2> kConfidences{{
    {Confidence::Medium, "medium", "Medium"},
    {Confidence::High, "high", "High"},
}};

// Linear search by value. A value that has no row gets the first row's names instead of an error,
// so the table must not be empty.
template <class Enum, std::size_t N>
const Names<Enum>& names_of(const std::array<Names<Enum>, N>& table, Enum value) {
  for (const auto& names : table) {
    if (names.value == value) return names;
  }
  return table.front();
}

// On failure the message lists the accepted strings in table order. With kConfidences, the text
// "High" gives: unknown variant `High`, expected one of `medium`, `high`.
template <class Enum, std::size_t N>
Result<Enum> read_variant(const std::array<Names<Enum>, N>& table, const nlohmann::json& value) {
  // Built before the checks because both error messages use it.
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "one of " : ", ", table[i].json);
  }
  // Must come before get_ref, which throws when the JSON value is not a string.
  if (!value.is_string()) return fail(util::json_invalid_type(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& names : table) {
    if (names.json == text) return names.value;
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// Exactly one of the JSON strings; any other text, other capitals
// included, fails.
Result<LimitKind> read_limit_kind(const nlohmann::json& value) { return read_variant(kKinds, value); }
Result<LimitSource> read_limit_source(const nlohmann::json& value) { return read_variant(kSources, value); }
Result<Confidence> read_confidence(const nlohmann::json& value) { return read_variant(kConfidences, value); }

}  // namespace

std::string_view json_name(LimitKind kind) { return names_of(kKinds, kind).json; }
std::string_view json_name(LimitSource source) { return names_of(kSources, source).json; }
std::string_view json_name(Confidence confidence) { return names_of(kConfidences, confidence).json; }
std::string_view debug_name(LimitKind kind) { return names_of(kKinds, kind).debug; }
std::string_view debug_name(LimitSource source) { return names_of(kSources, source).debug; }
std::string_view debug_name(Confidence confidence) { return names_of(kConfidences, confidence).debug; }

std::ostream& operator<<(std::ostream& out, LimitKind kind) { return out << debug_name(kind); }
std::ostream& operator<<(std::ostream& out, LimitSource source) { return out << debug_name(source); }
std::ostream& operator<<(std::ostream& out, Confidence confidence) { return out << debug_name(confidence); }

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the output.
void to_json(nlohmann::ordered_json& out, const LimitEvent& event) {
  out = nlohmann::ordered_json::object();
  out["agent"] = std::string(model::id(event.agent));
  out["kind"] = std::string(json_name(event.kind));
  out["source"] = std::string(json_name(event.source));
  out["confidence"] = std::string(json_name(event.confidence));
  out["resetsAtUnix"] = event.resets_at_unix ? nlohmann::ordered_json(*event.resets_at_unix) : nullptr;
  out["matched"] = event.matched;
  out["detectedAtUnix"] = event.detected_at_unix;
}

void to_json(nlohmann::ordered_json& out, const std::optional<LimitEvent>& event) {
  if (event) {
    to_json(out, *event);
  } else {
    out = nullptr;
  }
}

// When several fields are bad, the error is that of the first one read here, whatever the order of
// the keys in the JSON.
Result<LimitEvent> read_limit_event(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct LimitEvent"));
  LimitEvent event;
  event.agent = TRY(r.required("agent", model::read_agent_name));
  event.kind = TRY(r.required("kind", read_limit_kind));
  event.source = TRY(r.required("source", read_limit_source));
  event.confidence = TRY(r.required("confidence", read_confidence));
  event.resets_at_unix = TRY(r.optional<std::uint64_t>("resetsAtUnix"));
  event.matched = TRY(r.required<std::string>("matched"));
  event.detected_at_unix = TRY(r.required<std::uint64_t>("detectedAtUnix"));
  return event;
}

// Only a JSON null gives an empty optional. Any other value must read as a complete event, so a
// damaged record is an error and is not mistaken for an absent one.
Result<std::optional<LimitEvent>> read_optional_limit_event(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<LimitEvent>();
  return std::optional<LimitEvent>(TRY(read_limit_event(value)));
}

// A present reset time prints as Some(1700000000), an absent one as None.
std::ostream& operator<<(std::ostream& out, const LimitEvent& event) {
  out << "LimitEvent { agent: " << model::debug_name(event.agent) << ", kind: " << event.kind
      << ", source: " << event.source << ", confidence: " << event.confidence << ", resets_at_unix: ";
  if (event.resets_at_unix) {
    out << "Some(" << *event.resets_at_unix << ")";
  } else {
    out << "None";
  }
  return out << ", matched: " << util::debug_quoted(event.matched) << ", detected_at_unix: " << event.detected_at_unix
             << " }";
}

}  // namespace corvandel::limits
