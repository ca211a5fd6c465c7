/*
 * Remembers the last brain choice and the agents that lately hit a limit, so that repeated
 * questions need not probe the tools again. choose_cached answers from memory or passes the
 * limited agents to the chooser, and mark_limited feeds that list. The free functions do the same
 * on one shared Choices.
 */
#include "core/dot/brain/cache.h"

namespace corvandel::dot::brain::cache {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

bool still_fresh(TimePoint then, TimePoint now) {
  // The cast drops fractions: 599.9 s is still fresh, 600 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) < kKeep;
}

}  // namespace

Choices::Choices(Clock clock, Chooser chooser) : clock_(std::move(clock)), chooser_(std::move(chooser)) {}

Result<Brain> Choices::choose_cached(std::optional<AgentName> pinned, const std::optional<std::string>& requested,
                                     std::chrono::nanoseconds probe_limit) {
  const TimePoint now = clock_();
  {
    // The block frees the lock before the slow chooser runs. Two callers may therefore choose at
    // once, and the later one to finish is remembered.
    std::lock_guard held(choice_lock_);
    if (choice_ && still_fresh(choice_->at, now) && choice_->pinned == pinned && choice_->requested == requested) {
      return choice_->brain;
    }
  }
  Brain brain = TRY(chooser_(pinned, requested, probe_limit, limited()));
  // A brain found with a routed model is detected again at every use, so
  // that a change of the routing settings is seen at once.
  if (pinned || requested || brain.free) {
    std::lock_guard held(choice_lock_);
    choice_ = Remembered{brain, pinned, requested, now};
  }
  return brain;
}

void Choices::mark_limited(AgentName agent) {
  const TimePoint now = clock_();
  {
    std::lock_guard held(limited_lock_);
    // Dropping the old mark keeps one per agent and restarts its 600 s.
    std::erase_if(marks_, [&](const auto& mark) { return mark.first == agent; });
    marks_.emplace_back(agent, now);
  }
  std::lock_guard held(choice_lock_);
  // Needed because a remembered choice is returned without a look at the marks.
  if (choice_ && choice_->brain.agent == agent) choice_.reset();
}

std::vector<AgentName> Choices::limited() {
  const TimePoint now = clock_();
  std::lock_guard held(limited_lock_);
  std::erase_if(marks_, [&](const auto& mark) { return !still_fresh(mark.second, now); });
  std::vector<AgentName> agents;
  for (const auto& mark : marks_) agents.push_back(mark.first);
  return agents;
}

Choices& process_choices() {
  static Choices choices;
  return choices;
}

Result<Brain> choose_cached(std::optional<AgentName> pinned, std::chrono::nanoseconds probe_limit) {
  return process_choices().choose_cached(pinned, model::requested(), probe_limit);
}

void mark_limited(AgentName agent) { process_choices().mark_limited(agent); }

}  // namespace corvandel::dot::brain::cache
