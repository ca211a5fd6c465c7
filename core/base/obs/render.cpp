/*
 * Turns an event into one line, either a JSON object or space-separated text. Both renderers pass
 * the free-text fields through the same redaction and cut before quoting them, and take the
 * optional fields from one shared table, so the two formats agree on content and order. Quoting
 * comes last because it escapes line feeds, which keeps an event on a single line.
 */
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/obs/log.h"
#include "core/base/obs/log_parts.h"
#include "core/base/redact/redact.h"
#include "core/base/util/text.h"

namespace corvandel::obs::log::render {

namespace {

constexpr size_t kFieldLimit = 2000;
// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kEarliestMs = -62'167'219'200'000;
constexpr std::int64_t kLatestMs = 253'402'300'799'999;

std::string timestamp(std::int64_t unix_ms) {
  using namespace std::chrono;
  // A time whose year would not fit four digits is shown as the epoch, 1970-01-01T00:00:00.000Z.
  if (unix_ms < kEarliestMs || unix_ms > kLatestMs) unix_ms = 0;
  sys_time<milliseconds> time{milliseconds{unix_ms}};
  // Rounds down, not towards zero, so the clock part is not negative before 1970: -1 ms gives
  // 1969-12-31T23:59:59.999Z.
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string json_string(std::string_view text) {
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw instead.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using OptionalFields = std::array<std::pair<std::string_view, const std::optional<std::string>*>, 9>;

// The pointers refer into the event, which must outlive the array. The array size must match the
// entries, as a spare slot would hold a null pointer that the renderers dereference. Keys go into
// the JSON unescaped.
OptionalFields optional_fields(const Event& event) {
  return {{
      {"job_id", &event.job_id()},
      {"tenant_id", &event.tenant_id()},
      {"repo", &event.repo()},
      {"provider", &event.provider()},
      {"state", &event.state()},
      {"error_category", &event.error_category()},
      {"correlation_id", &event.correlation_id()},
      {"request_id", &event.request_id()},
      {"message", &event.message()},
  }};
}

bool is_bare(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 33 || c > 126 || c == '"' || c == '=' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// Redaction sees the whole text; cutting first could leave part of a secret that no longer
// matches.
std::string clean(std::string_view text) { return util::truncate(redact::redact(text), kFieldLimit); }

std::string quoted(std::string_view text) { return is_bare(text) ? std::string(text) : json_string(text); }

std::string render_json(const Event& event) {
  std::string out = "{\"ts\":" + json_string(timestamp(event.ts()));
  out += ",\"level\":" + json_string(level_name(event.level()));
  out += ",\"component\":" + json_string(clean(event.component()));
  out += ",\"event\":" + json_string(clean(event.event()));
  for (const auto& [key, value] : optional_fields(event)) {
    if (*value) out += fmt::format(",\"{}\":{}", key, json_string(clean(**value)));
  }
  if (auto duration = event.duration_ms()) out += fmt::format(",\"duration_ms\":{}", *duration);
  out += '}';
  return out;
}

std::string render_text(const Event& event) {
  // The level is padded to five characters, so "WARN" takes the same width as "ERROR" and the
  // components line up.
  std::string out = fmt::format("{} {:<5} {} {}", timestamp(event.ts()), util::ascii_upper(level_name(event.level())),
                                render::quoted(clean(event.component())), render::quoted(clean(event.event())));
  for (const auto& [key, value] : optional_fields(event)) {
    if (*value) out += fmt::format(" {}={}", key, render::quoted(clean(**value)));
  }
  if (auto duration = event.duration_ms()) out += fmt::format(" duration_ms={}", *duration);
  return out;
}

}  // namespace corvandel::obs::log::render
