/*
 * Maps tiers and task kinds to the fixed words that configuration keys and values use, and parses
 * tier words back by comparing against tier_name, so both directions share one spelling.
 */
#include "core/routing/routing.h"

#include "core/util/text.h"

namespace corvandel::routing {

std::string_view tier_name(Tier tier) {
  switch (tier) {
    case Tier::Cheap: return "cheap";
    case Tier::Medium: return "medium";
    case Tier::Strong: return "strong";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "medium";
}

std::optional<Tier> parse_tier(std::string_view text) {
  std::string_view word = util::trim_unicode(text);
  for (Tier tier : ALL_TIERS) {
    if (word == tier_name(tier)) return tier;
  }
  return std::nullopt;
}

// Resolved::routing appends this id to "routing.kinds.", so changing a word changes the key it
// looks up.
std::string_view task_kind_id(TaskKind kind) {
  switch (kind) {
    case TaskKind::Implementation: return "implementation";
    case TaskKind::Refactor: return "refactor";
    case TaskKind::Tests: return "tests";
    case TaskKind::Docs: return "docs";
    case TaskKind::Debugging: return "debugging";
    case TaskKind::Architecture: return "architecture";
    case TaskKind::SecurityReview: return "security-review";
    case TaskKind::FinalReview: return "final-review";
    case TaskKind::RepeatedFailure: return "repeated-failure";
  }
  return "implementation";
}

}  // namespace corvandel::routing
