/*
 * Maps each job state to its stored text, its debug name and the set of states that may follow it,
 * with the numeric value of JobState as the shared index into all of these tables. Stored text
 * comes back through parse_state, and a move is judged by transition, which tests one bit in the
 * mask of the state being left. Nothing here performs a move or keeps mutable state; the caller
 * acts on the result.
 */
#include "core/jobs/state/state.h"

#include <nlohmann/json.hpp>

namespace corvandel::jobs::state {
namespace {

// Position is the enum value: "waiting_for_provider" is entry 6 because WaitingForProvider is 6. A
// state added or moved in the enum must take the same place here, in kDebugNames, kAllowed and
// kAllStates. The fixed array size does not catch a missing entry, which would compile as an empty
// string at the end.
constexpr std::array<std::string_view, kStateCount> kNames = {
    "queued",
    "admitted",
    "claimed",
    "preparing",
    "reproducing",
    "running",
    "waiting_for_provider",
    "limit_detected",
    "handing_off",
    "resumed",
    "checking",
    "evidence_generating",
    "opening_pr",
    "completed",
    "failed",
    "cancelled",
    "timed_out",
    "blocked",
};

constexpr std::array<std::string_view, kStateCount> kDebugNames = {
    "Queued",        "Admitted",   "Claimed",  "Preparing", "Reproducing",        "Running",   "WaitingForProvider",
    "LimitDetected", "HandingOff", "Resumed",  "Checking",  "EvidenceGenerating", "OpeningPr", "Completed",
    "Failed",        "Cancelled",  "TimedOut", "Blocked",
};

using enum JobState;

// One bit per allowed target, indexed by the target's value.
constexpr unsigned bits(std::initializer_list<JobState> targets) {
  // Queued is 0 and Cancelled is 15, so {Queued, Cancelled} gives 1 | 32768 = 32769.
  unsigned mask = 0;
  for (JobState target : targets) mask |= 1u << static_cast<unsigned>(target);
  return mask;
}

// Completed has an empty mask and is the one state nothing can follow. Failed, cancelled and
// timed-out jobs can only go back to queued. No row lists its own state, which is how a move to
// the same state is refused.
constexpr std::array<unsigned, kStateCount> kAllowed = {
    /* queued */ bits({Admitted, Failed, Cancelled, Blocked}),
    /* admitted */ bits({Claimed, Failed, Cancelled, Blocked}),
    /* claimed */ bits({Preparing, WaitingForProvider, OpeningPr, Failed, Cancelled, TimedOut, Blocked}),
    /* preparing */ bits({Reproducing, Failed, Cancelled, TimedOut, Blocked}),
    /* reproducing */ bits({Running, Failed, Cancelled, TimedOut, Blocked}),
    /* running */ bits({WaitingForProvider, LimitDetected, Checking, Failed, Cancelled, TimedOut, Blocked}),
    /* waiting_for_provider */ bits({Queued, Failed, Cancelled}),
    /* limit_detected */ bits({WaitingForProvider, HandingOff, Failed, Cancelled, TimedOut, Blocked}),
    /* handing_off */ bits({WaitingForProvider, Resumed, Failed, Cancelled, TimedOut, Blocked}),
    /* resumed */ bits({WaitingForProvider, LimitDetected, Checking, Failed, Cancelled, TimedOut, Blocked}),
    /* checking */ bits({EvidenceGenerating, Failed, Cancelled, TimedOut, Blocked}),
    /* evidence_generating */ bits({OpeningPr, Failed, Cancelled, TimedOut, Blocked}),
    /* opening_pr */ bits({Completed, Failed, Cancelled, TimedOut, Blocked}),
    /* completed */ bits({}),
    /* failed */ bits({Queued}),
    /* cancelled */ bits({Queued}),
    /* timed_out */ bits({Queued}),
    /* blocked */ bits({Queued, Cancelled}),
};

constexpr std::size_t index(JobState state) { return static_cast<std::size_t>(state); }

}  // namespace

const std::array<JobState, kStateCount> kAllStates = {
    Queued,        Admitted,   Claimed,  Preparing, Reproducing,        Running,   WaitingForProvider,
    LimitDetected, HandingOff, Resumed,  Checking,  EvidenceGenerating, OpeningPr, Completed,
    Failed,        Cancelled,  TimedOut, Blocked,
};

std::string_view state_name(JobState state) { return kNames[index(state)]; }

std::string_view debug_name(JobState state) { return kDebugNames[index(state)]; }

std::optional<JobState> parse_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateCount; ++i) {
    if (kNames[i] == text) return static_cast<JobState>(i);
  }
  return std::nullopt;
}

tl::expected<void, TransitionRefusal> transition(JobState from, JobState to) {
  // From Queued, bits 1, 14, 15 and 17 are set. Claimed is 2, so Queued to Claimed is refused: the
  // job has to be admitted first.
  if ((kAllowed[index(from)] & (1u << index(to))) != 0) return {};
  return tl::unexpected(TransitionRefusal{from, to});
}

void to_json(nlohmann::json& json, JobState state) { json = std::string(state_name(state)); }
void to_json(nlohmann::ordered_json& json, JobState state) { json = std::string(state_name(state)); }

}  // namespace corvandel::jobs::state
