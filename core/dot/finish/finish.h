// The three steps that close a dot task: its receipt in the project's
// handoff ledger, the facts the brain proposes for the project memory, and
// the task's row in dot's task log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/dot/report/report.h"
#include "core/dot/task_log/task_log.h"
#include "core/dot/turns/turns.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::finish {

inline constexpr std::size_t kTaskLineTaskLimit = 160;
inline constexpr std::size_t kProjectMemoryLines = 50;
inline constexpr std::chrono::seconds kMemoryCallLimit{180};

// A brain call recorded as a turn: its answer (or why there is none) and
// the turn to store whatever the answer.
struct Asked {
  Result<std::string> answer;
  turns::TurnRecord turn;
};

// Asks the brain one prompt: the project folder, the prompt, the time
// limit, the turn's role and the task kind to route it with. The pipeline
// passes its brain's ask_turn.
using Ask = std::function<Asked(const std::filesystem::path& project, std::string_view prompt,
                                std::chrono::nanoseconds limit, std::string role,
                                std::optional<routing::TaskKind> kind)>;

// Appends the task's receipt ("acked", or "failed" with the one-line
// summary) to the project's ledger; gives the receipt's id.
[[nodiscard]] Result<std::string> write_receipt(const report::Report& report, const std::filesystem::path& project,
                                                std::string_view base_commit);

// Asks the brain for facts about the task and merges them into the project
// memory. Gives the brain's turn when it was asked; never fails.
std::optional<turns::TurnRecord> remember(const Ask& ask, const std::filesystem::path& project,
                                          const report::Report& report, std::optional<routing::TaskKind> kind);

// The task's row for the task log, with the given result.
task_log::TaskLine task_line(const report::Report& report, std::string_view result);

}  // namespace corvandel::dot::finish
