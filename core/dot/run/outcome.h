// What one agent run of a dot task gives back, as the report and the turn
// records read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/limits/limits.h"
#include "core/dot/run_guard/run_guard.h"
#include "core/dot/turns/turns.h"

namespace corvandel::dot::run {

struct AgentOutput {
  turns::TurnUsage usage;
  // The strongest provider limit seen in the run's output.
  std::optional<limits::LimitEvent> limit;
  // The scrubbed standard output, and the tail of the scrubbed standard
  // error.
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> final_text;
  // "timedOut", "outputLimit" or "cancelled" when the runner stopped it.
  std::optional<std::string> stop_reason;
  // Exited normally with status 0 and was not stopped.
  bool success = false;
  // Absent when a signal ended the process or the runner stopped it.
  std::optional<std::int32_t> exit_code;

  // The run hit a usage limit for certain: a high-confidence limit event.
  bool limited() const { return limit && limit->confidence == limits::Confidence::High; }
};

// One run of the task's test command.
struct TestRun {
  std::string command;
  std::string output_tail;
  bool passed = false;
};

// The agent part of one task, which completes its report.
struct Outcome {
  AgentOutput output;
  std::optional<TestRun> test;
  std::optional<run_guard::CommitGuard> guard;
  std::size_t files_changed = 0;
  std::size_t insertions = 0;
  std::size_t deletions = 0;
  // The one fix retry after failing tests ran.
  bool retried = false;
  // The work turn, then the fix turn when there was one.
  std::vector<turns::TurnRecord> turns;
};

}  // namespace corvandel::dot::run
