/*
 * Turns the output of a failed brain run into a detail text and a verdict on whether a usage limit
 * ended it. reported_error looks for an error in the tool's JSON. failure_at prefers that over
 * standard error and the last output line, then runs a LimitDetector over the reported error and
 * standard error; a hit replaces the detail with a sentence made of provider, phrase and reset
 * time.
 */
#include "core/dot/brain/failure.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <ctime>

#include "core/agents/limits/limits.h"
#include "core/base/util/text.h"
#include "core/dot/agent_output/agent_output.h"

namespace corvandel::dot::brain::failure {

namespace {

using corvandel::model::AgentName;
using agent_output::member;
using nlohmann::json;

std::optional<json> json_object(std::string_view text) {
  auto value = agent_output::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The whole output as one object, else its last line that is one.
std::optional<json> last_object(std::string_view output) {
  // The whole text goes first because an object printed over several lines would not parse line by
  // line. After that the search runs from the end, so with one event per line the latest object
  // wins.
  if (auto whole = json_object(util::trim_unicode(output))) return whole;
  auto lines = agent_output::lines(output);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto object = json_object(util::trim_unicode(*line))) return object;
  }
  return std::nullopt;
}

// One sign is enough: is_error true, a subtype starting with "error", a non-null error member, or
// type "error". Members of another shape are passed over, so "is_error": "true" as a string does
// not count.
bool reports_error(const json& object) {
  const json* is_error = member(&object, "is_error");
  const json* subtype = member(&object, "subtype");
  const json* error = member(&object, "error");
  const json* type = member(&object, "type");
  return (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
         (subtype != nullptr && subtype->is_string() && subtype->get_ref<const std::string&>().starts_with("error")) ||
         (error != nullptr && !error->is_null()) || (type != nullptr && type->is_string() && *type == "error");
}

// Makes a readable last resort of the subtype: "error_max_turns" becomes "error max turns".
std::string subtype_words(const json& object) {
  const json* subtype = member(&object, "subtype");
  if (subtype == nullptr || !subtype->is_string()) return {};
  std::string words = subtype->get<std::string>();
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  return words;
}

std::optional<std::string> non_blank(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> last_non_blank_line(std::string_view output) {
  auto lines = agent_output::lines(output);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto text = non_blank(*line)) return text;
  }
  return std::nullopt;
}

std::string provider_name(AgentName agent) {
  // Capitalizing the id "opencode" would give "Opencode", so this name is spelled out.
  if (agent == AgentName::OpenCode) return "OpenCode";
  std::string name(corvandel::model::id(agent));
  // In ASCII a capital lies 32 below its small letter: 'c' is 99 and 'C' is 67, so "claude"
  // becomes "Claude".
  if (!name.empty() && name.front() >= 'a' && name.front() <= 'z') name.front() = static_cast<char>(name.front() - 32);
  return name;
}

std::string_view phrase(limits::LimitKind kind) {
  switch (kind) {
    case limits::LimitKind::UsageLimit: return "hit its usage limit";
    case limits::LimitKind::RateLimit: return "is rate limited";
    case limits::LimitKind::QuotaExhausted: return "used up its quota";
    case limits::LimitKind::ContextFull: return "ran out of context";
    case limits::LimitKind::AuthExpired: break;
  }
  return "needs you to sign in again";
}

// A full context or an expired sign-in is told in plain words too but stays an ordinary failure,
// so with_fallback does not try another brain for it.
bool is_limit(limits::LimitKind kind) {
  return kind == limits::LimitKind::UsageLimit || kind == limits::LimitKind::RateLimit ||
         kind == limits::LimitKind::QuotaExhausted;
}

// "resets at 14:05" today, "resets Tue 09:30" on another day, local time.
std::optional<std::string> reset_words(std::uint64_t reset, std::int64_t now) {
  // A reset time that has passed is left out. One above INT64_MAX turns negative in the cast, and
  // the second test refuses it even when now is negative as well.
  if (static_cast<std::int64_t>(reset) <= now || reset > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const time_t reset_time = static_cast<time_t>(reset);
  const time_t now_time = static_cast<time_t>(now);
  struct tm at {};
  struct tm today {};
  if (::localtime_r(&reset_time, &at) == nullptr || ::localtime_r(&now_time, &today) == nullptr) return std::nullopt;
  // The year is compared too, because tm_yday repeats each year.
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  std::array<char, 32> text{};
  const char* format = same_day ? "resets at %H:%M" : "resets %a %H:%M";
  if (std::strftime(text.data(), text.size(), format, &at) == 0) return std::nullopt;
  return std::string(text.data());
}

}  // namespace

std::optional<std::string> reported_error(std::string_view output) {
  auto object = last_object(output);
  if (!object || !reports_error(*object)) return std::nullopt;
  const json* error = member(&*object, "error");
  // Ordered by preference. `error` may be an object with a message or a plain string, so both
  // forms are tried; blank or non-string candidates are skipped.
  for (const json* candidate : {member(&*object, "result"), member(error, "message"), error,
                                member(&*object, "message")}) {
    if (auto text = agent_output::non_empty_text(candidate)) return text;
  }
  // May be an empty string, which still means that an error was reported: run_tool tests only for
  // a value, and failure_at looks elsewhere for the detail.
  return subtype_words(*object);
}

Failure failure_at(AgentName agent, std::string_view err, std::string_view out, bool exited_normally, int exit_code,
                   std::int64_t now_unix) {
  const std::optional<std::string> reported = reported_error(out);
  std::optional<std::string> detail = reported ? non_blank(*reported) : std::nullopt;
  if (!detail) detail = non_blank(err);
  if (!detail) detail = last_non_blank_line(out);
  if (!detail) {
    detail = exited_normally ? "no output, exit status " + std::to_string(exit_code) : "no output, stopped by a signal";
  }

  limits::LimitDetector detector(agent);
  // Ordinary output is deliberately not part of this text: an answer that merely talks about rate
  // limits must not be taken for one.
  const std::string watched = std::string(err) + "\n" + reported.value_or(std::string()) + "\n";
  // The detector takes unsigned time, so a clock before 1970 is held to 0 instead of wrapping to a
  // huge value.
  auto event = detector.feed_at(watched, now_unix < 0 ? 0 : static_cast<std::uint64_t>(now_unix));
  if (!event) return Failure{util::truncate(*detail, kDetailLimit), false};

  // Gives, for example, "Claude hit its usage limit, resets at 14:05"; without a usable reset time
  // the part from the comma on is missing.
  std::string told = provider_name(agent) + " " + std::string(phrase(event->kind));
  if (event->resets_at_unix) {
    if (auto reset = reset_words(*event->resets_at_unix, now_unix)) told += ", " + *reset;
  }
  return Failure{std::move(told), is_limit(event->kind)};
}

Failure failure(AgentName agent, std::string_view err, std::string_view out, bool exited_normally, int exit_code) {
  return failure_at(agent, err, out, exited_normally, exit_code, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace corvandel::dot::brain::failure
