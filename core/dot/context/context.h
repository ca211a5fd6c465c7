// What dot's brain is told around a task: the project's short file tree and
// latest commits for planning, the prompt that asks for facts worth
// remembering after a task, and the reading of that answer. Also the facts
// the pipeline reads back from memory and the recording of the brain's
// turns of a task that never got a plan.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/dot/memory/memory.h"
#include "core/dot/turns/turns.h"

namespace corvandel::dot::task_log {
class TaskLog;
}  // namespace corvandel::dot::task_log

namespace corvandel::dot::context {

inline constexpr std::size_t kFileTreeLines = 120;
inline constexpr std::size_t kGitLogCommits = 15;
inline constexpr std::size_t kAgentReportLimit = 2000;
inline constexpr std::size_t kFactLimit = 3;

// The brain's answer to the memory prompt: exactly the member `facts`.
struct FactList {
  std::vector<memory::Fact> facts;
};

[[nodiscard]] Result<FactList> read_fact_list(const nlohmann::json& value);

// The project's entries two levels deep (ignore rules honoured, hidden
// names skipped), one relative path a line, folders ending in "/"; after
// 120 lines a last line "…". Never fails: unreadable entries are left out.
std::string file_tree(const std::filesystem::path& project);
// The first 15 lines of `git log --oneline --no-decorate -n 15`; empty when
// git cannot run.
std::string git_log(const std::filesystem::path& project);
// Asks the brain for at most three facts about a finished task.
std::string memory_prompt(std::string_view task, std::string_view outcome, std::string_view agent_report,
                          std::string_view project_memory);
// The first three facts of the answer's first JSON object whose keys are
// not the program's own; none when the answer holds no fact list.
std::vector<memory::Fact> parse_facts(std::string_view answer);

}  // namespace corvandel::dot::context

namespace corvandel::dot {

// The value of the project memory's first fact keyed "tests", "test
// command", "test-command" or "test_command" (any letter case); none when
// there is none or the memory cannot be read.
std::optional<std::string> recorded_test_command(const std::filesystem::path& project);
// The key's test for the above, on a memory text.
std::optional<std::string> recorded_test_command_in(std::string_view memory_text);

// Stores the brain's turns of a task whose planning failed, numbered from
// 1. A failed write is only reported on standard error: the planning error
// is what the task reports.
void record_unplanned(task_log::TaskLog& log, const std::string& job_id, const std::optional<std::string>& task_id,
                      std::vector<turns::TurnRecord> turns);

}  // namespace corvandel::dot
