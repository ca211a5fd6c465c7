// The brain's choice, kept for a while in this process, and the agents that
// hit a usage limit lately; and the retry on another brain after a limit.
// Nothing is written to disk: a dot worker process starts with neither.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dot/brain/brain.h"
#include "core/dot/brain/model.h"

namespace corvandel::dot::brain::cache {

// A choice is reused, and a limited agent skipped, for this long.
inline constexpr std::chrono::seconds kKeep{600};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Chooser = std::function<Result<Brain>(std::optional<AgentName> pinned, const std::optional<std::string>& requested,
                                            std::chrono::nanoseconds probe_limit,
                                            const std::vector<AgentName>& limited)>;

// The remembered choice and the limited marks, each behind its own lock;
// no lock is held while a brain is detected or runs.
class Choices {
 public:
  explicit Choices(Clock clock = std::chrono::steady_clock::now, Chooser chooser = choose_with);

  // The remembered brain while it is under 600 s old and was chosen for the
  // same pinned agent and requested model; otherwise a new choice, which is
  // remembered when a brain was pinned, a model requested or the brain is
  // free.
  [[nodiscard]] Result<Brain> choose_cached(std::optional<AgentName> pinned,
                                            const std::optional<std::string>& requested,
                                            std::chrono::nanoseconds probe_limit);
  // Skips the agent for 600 s and forgets a choice of it.
  void mark_limited(AgentName agent);
  // The agents marked less than 600 s ago, in the order they were marked.
  std::vector<AgentName> limited();

 private:
  struct Remembered {
    Brain brain;
    std::optional<AgentName> pinned;
    std::optional<std::string> requested;
    std::chrono::steady_clock::time_point at;
  };

  Clock clock_;
  Chooser chooser_;
  std::mutex choice_lock_;
  std::optional<Remembered> choice_;
  std::mutex limited_lock_;
  std::vector<std::pair<AgentName, std::chrono::steady_clock::time_point>> marks_;
};

// The process's one set of choices.
Choices& process_choices();

// process_choices().choose_cached with the requested model of the moment.
[[nodiscard]] Result<Brain> choose_cached(std::optional<AgentName> pinned, std::chrono::nanoseconds probe_limit);
void mark_limited(AgentName agent);

}  // namespace corvandel::dot::brain::cache

namespace corvandel::dot::brain {

template <class T>
struct Answered {
  T value;
  Brain brain;  // the brain that gave it
};

// Runs `task` with the brain. Without a pinned agent, a failure caused by
// Limited marks that brain limited and the task runs again on a newly
// chosen brain, until a brain answers, fails otherwise, or no untried
// brain is left (then the last Limited error is returned).
template <class T, class Task>
[[nodiscard]] Result<Answered<T>> with_fallback(cache::Choices& choices, Brain brain, std::optional<AgentName> pinned,
                                                std::chrono::nanoseconds probe_limit, Task&& task) {
  std::vector<AgentName> tried;
  while (true) {
    Result<T> value = task(brain);
    if (value) return Answered<T>{std::move(*value), std::move(brain)};
    if (pinned || value.error().template find<Limited>() == nullptr) return fail(std::move(value).error());
    choices.mark_limited(brain.agent);
    tried.push_back(brain.agent);
    Result<Brain> next = choices.choose_cached(std::nullopt, model::requested(), probe_limit);
    if (!next || std::find(tried.begin(), tried.end(), next->agent) != tried.end()) {
      return fail(std::move(value).error());
    }
    brain = std::move(*next);
  }
}

template <class T, class Task>
[[nodiscard]] Result<Answered<T>> with_fallback(Brain brain, std::optional<AgentName> pinned,
                                                std::chrono::nanoseconds probe_limit, Task&& task) {
  return with_fallback<T>(cache::process_choices(), std::move(brain), pinned, probe_limit, std::forward<Task>(task));
}

}  // namespace corvandel::dot::brain
