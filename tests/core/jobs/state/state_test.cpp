/*
 * Checks the job state machine against a hand-written copy of its rules. One test walks every
 * ordered pair of states, 18 times 18 or 324, and compares transition() with the table from
 * allowed_moves(). The other pins the number, text form and JSON form of each state. Both spell
 * the states out as text, so a changed state or move has to be changed here too.
 */
#include "core/jobs/state/state.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel::jobs::state {
namespace {

// Every state with its allowed targets, written out by name; every pair
// not listed must be refused.
const std::map<std::string, std::set<std::string>>& allowed_moves() {
  // No state lists itself, so a move such as running -> running must be refused. Note that
  // waiting_for_provider has neither timed_out nor blocked, and that queued and admitted cannot
  // time out.
  static const std::map<std::string, std::set<std::string>> table = {
      {"queued", {"admitted", "failed", "cancelled", "blocked"}},
      {"admitted", {"claimed", "failed", "cancelled", "blocked"}},
      {"claimed", {"preparing", "waiting_for_provider", "opening_pr", "failed", "cancelled", "timed_out", "blocked"}},
      {"preparing", {"reproducing", "failed", "cancelled", "timed_out", "blocked"}},
      {"reproducing", {"running", "failed", "cancelled", "timed_out", "blocked"}},
      {"running",
       {"waiting_for_provider", "limit_detected", "checking", "failed", "cancelled", "timed_out", "blocked"}},
      {"waiting_for_provider", {"queued", "failed", "cancelled"}},
      {"limit_detected", {"waiting_for_provider", "handing_off", "failed", "cancelled", "timed_out", "blocked"}},
      {"handing_off", {"waiting_for_provider", "resumed", "failed", "cancelled", "timed_out", "blocked"}},
      {"resumed",
       {"waiting_for_provider", "limit_detected", "checking", "failed", "cancelled", "timed_out", "blocked"}},
      {"checking", {"evidence_generating", "failed", "cancelled", "timed_out", "blocked"}},
      {"evidence_generating", {"opening_pr", "failed", "cancelled", "timed_out", "blocked"}},
      {"opening_pr", {"completed", "failed", "cancelled", "timed_out", "blocked"}},
      {"completed", {}},
      {"failed", {"queued"}},
      {"cancelled", {"queued"}},
      {"timed_out", {"queued"}},
      {"blocked", {"queued", "cancelled"}},
  };
  return table;
}

TEST(JobState, EveryPairOfTheEighteenStatesFollowsTheTable) {
  // The size check catches a surplus row and the lookup below a missing one; together they tie the
  // rows to kAllStates.
  ASSERT_EQ(allowed_moves().size(), kStateCount);
  for (JobState from : kAllStates) {
    const auto row = allowed_moves().find(std::string(state_name(from)));
    ASSERT_NE(row, allowed_moves().end()) << state_name(from);
    for (JobState to : kAllStates) {
      const bool expected = row->second.count(std::string(state_name(to))) == 1;
      const auto result = transition(from, to);
      EXPECT_EQ(result.has_value(), expected) << state_name(from) << " -> " << state_name(to);
      if (!result) {
        // A refusal carries both ends of the move, so a caller can tell which pair was turned
        // down.
        EXPECT_EQ(result.error(), (TransitionRefusal{from, to}));
      }
    }
  }
}

TEST(JobState, TextFormsReadBackExactlyAndInValueOrder) {
  const char* names[] = {"queued",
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
                         "blocked"};
  for (std::size_t i = 0; i < kStateCount; ++i) {
    const JobState state = kAllStates[i];
    // The position in the list is also the enum value: waiting_for_provider stands seventh and so
    // must be 6. A state inserted in the middle shifts the ones after it.
    EXPECT_EQ(static_cast<std::size_t>(state), i);
    EXPECT_EQ(state_name(state), names[i]);
    EXPECT_EQ(parse_state(names[i]), state);
    EXPECT_EQ(nlohmann::json(state), nlohmann::json(names[i]));
  }
  // Parsing is exact: different case, a trailing space or a missing underscore gives nullopt, not
  // a near match.
  for (const char* text : {"Queued", "QUEUED", "WaitingForProvider", "queued ", "", "timedout"}) {
    EXPECT_EQ(parse_state(text), std::nullopt) << text;
  }
  // debug_name gives the enumerator's spelling, which parse_state refuses above, so the two text
  // forms are not interchangeable.
  EXPECT_EQ(debug_name(JobState::WaitingForProvider), "WaitingForProvider");
}

}  // namespace
}  // namespace corvandel::jobs::state
