// The eighteen states of a maintenance job and the rule that says which
// state may follow which. Pure values: the job store consults the rule when
// a leased job moves on and when a parked or finished job is retried.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace corvandel::jobs::state {

// In value order; the order is part of the type.
enum class JobState {
  Queued,
  Admitted,
  Claimed,
  Preparing,
  Reproducing,
  Running,
  WaitingForProvider,
  LimitDetected,
  HandingOff,
  Resumed,
  Checking,
  EvidenceGenerating,
  OpeningPr,
  Completed,
  Failed,
  Cancelled,
  TimedOut,
  Blocked,
};

inline constexpr std::size_t kStateCount = 18;
extern const std::array<JobState, kStateCount> kAllStates;

// The text form that is stored, carried in JSON and shown ("waiting_for_provider").
std::string_view state_name(JobState state);
// The state of an exact text form (case included), or none.
std::optional<JobState> parse_state(std::string_view text);
// The variant name ("WaitingForProvider"), for debugging output only.
std::string_view debug_name(JobState state);

// A refused move, carrying the requested pair unchanged.
struct TransitionRefusal {
  JobState from;
  JobState to;
  bool operator==(const TransitionRefusal&) const = default;
};

// Success when `to` may follow `from`; every move of a state to itself is refused.
tl::expected<void, TransitionRefusal> transition(JobState from, JobState to);

// A JSON string holding the text form.
void to_json(nlohmann::json& json, JobState state);
void to_json(nlohmann::ordered_json& json, JobState state);

}  // namespace corvandel::jobs::state
