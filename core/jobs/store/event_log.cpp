/*
 * Writes one cleaned event as one row of a job's log, with the sequence number worked out inside
 * the insert.
 */
#include "core/jobs/store/event_log.h"

#include "core/base/redact/redact.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/sqlite_params.h"
#include "core/base/util/text.h"

namespace corvandel::jobs::store {
namespace {

std::optional<std::string_view> state_text(std::optional<state::JobState> state) {
  if (!state) return std::nullopt;
  return state::state_name(*state);
}

}  // namespace

std::string clean_detail(std::string_view text) {
  // Redaction comes before the cut: a secret cut at the limit might no longer be recognised, and
  // its first part would be kept.
  std::string redacted = redact::redact(text);
  std::string kept = util::first_chars(redacted, kDetailLimit);
  if (kept.size() == redacted.size()) return redacted;
  return kept + "\u2026";
}

Result<void> append_event(util::Database& db, std::string_view job_id, std::int64_t now, model::JobEventKind kind,
                          std::optional<state::JobState> from, std::optional<state::JobState> to,
                          std::string_view actor, std::string_view detail) {
  // For a job without events MAX is NULL, so COALESCE gives 0 and the first number is 1.
  return util::execute(
      db,
      "INSERT INTO job_events (job_id, seq, at_ms, kind, from_state, to_state, actor, detail) VALUES (?1, "
      "(SELECT COALESCE(MAX(seq), 0) + 1 FROM job_events WHERE job_id=?1), ?2, ?3, ?4, ?5, ?6, ?7)",
      job_id, now, model::event_kind_name(kind), state_text(from), state_text(to), actor, clean_detail(detail));
}

}  // namespace corvandel::jobs::store
