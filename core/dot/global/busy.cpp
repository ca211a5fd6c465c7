/*
 * Words the two refusals a caller sees when no run slot is free: one after waiting in vain, one at
 * once.
 */
#include <string>

#include "core/dot/global/global.h"

namespace corvandel::dot::global {

namespace {

std::string span(std::uint64_t seconds) {
  if (seconds == 3600) return "an hour";
  // Only whole hours are told in hours: 7200 gives "2 hours", while 5400 leaves a remainder and
  // falls through to "90 minutes".
  if (seconds > 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " hours";
  if (seconds == 60) return "a minute";
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  return std::to_string(seconds / 60) + " minutes";
}

}  // namespace

std::string busy_for(std::uint64_t seconds) {
  return "Dot was busy with other tasks for " + span(seconds) + ", so this one didn't run. Send it again.";
}

std::string all_slots_taken(std::size_t count) {
  return "dot is already running " + std::to_string(count) +
         " tasks, the most this computer takes at once; poll task_status and try again when one finishes";
}

}  // namespace corvandel::dot::global
