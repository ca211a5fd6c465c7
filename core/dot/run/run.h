// One dot task's work in its own git worktree: the coding agent runs there
// without interaction, the commit guard checks the worktree after every
// agent turn and test run, the project's test command runs with one fix
// retry, and the change is measured for the report.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/limits/limits.h"
#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/dot/opencode/opencode.h"
#include "core/dot/run/outcome.h"
#include "core/dot/run_guard/run_guard.h"
#include "core/spend/routing/routing.h"

namespace corvandel::task_worktrees {
struct TaskWorktree;
}
namespace corvandel::source_control {
class Repository;
}

namespace corvandel::dot::run {

inline constexpr std::chrono::seconds kAgentLimit{1800};
inline constexpr std::chrono::seconds kTestLimit{900};
// Characters of test output and agent error output kept for prompts and
// reports.
inline constexpr std::size_t kTailChars = 1500;

inline constexpr std::string_view kPreamble =
    "You are already in the git worktree made for this task, on its own branch. Edit the files here in place. "
    "Do not create branches, worktrees or commits, and do not touch any other checkout. Do not run tests: "
    "Corvandel runs configured checks after your turn. Corvandel commits your work when you finish.";

// Where `execute` works: the task worktree, the commit it was made at, and
// the guard of an earlier run in it, if any. A caller that has opened the
// worktree's repository passes it, else it is opened here.
struct WorktreeContext {
  std::filesystem::path worktree;
  std::string base_head;
  std::optional<run_guard::CommitGuard> guard;
  const source_control::Repository* repository = nullptr;
};

struct DiffStats {
  std::size_t files = 0;
  std::size_t insertions = 0;
  std::size_t deletions = 0;
};

// The work turn, the tests and at most one fix turn, under the guard. Any
// error leaves the worktree as it was at that moment.
[[nodiscard]] Result<Outcome> execute(const routing::Routes& routes, const std::filesystem::path& program,
                                      const WorktreeContext& context, const std::string& prompt,
                                      const std::optional<std::string>& test_command,
                                      std::chrono::nanoseconds agent_limit);

// One agent process in the worktree with the bounded runner.
[[nodiscard]] Result<AgentOutput> run_agent(const routing::Route& route, const std::filesystem::path& program,
                                            const std::filesystem::path& worktree, const std::string& prompt,
                                            std::chrono::nanoseconds limit);

// The test command under /bin/sh -c in `folder`, with CI=1 and 900 s.
[[nodiscard]] Result<TestRun> run_tests(const std::filesystem::path& folder, const std::string& command);

// The same for a command an agent asked for, inside bubblewrap: it reads
// the whole system but writes only inside `folder` (its git folder, or a
// worktree's ".git" file, stays read-only), a private /tmp and the test
// tools' own caches; the Corvandel home (its sockets and tokens) and
// the session's runtime folder are hidden, its processes see no others,
// and it gets the allow-listed environment. Where bubblewrap is missing
// or cannot start, fails saying so and runs nothing.
[[nodiscard]] Result<TestRun> run_confined_tests(const std::filesystem::path& folder, const std::string& command);

// The agent's arguments (no program): the preamble and the prompt as its
// text, with the OpenCode launch's arguments when there is one.
std::vector<std::string> agent_args(const routing::Route& route, const std::string& prompt,
                                    const std::optional<opencode::Launch>& launch);

// The agent's program; hermes and agents that are not installed fail.
[[nodiscard]] Result<std::filesystem::path> agent_binary(model::AgentName agent);

// The agent's command line as a POSIX shell would read it.
[[nodiscard]] Result<std::string> command_line(const std::filesystem::path& program, const routing::Route& route,
                                               const std::string& prompt);

// A word of a shown command line: quoted only when it holds white space
// or a quote.
std::string shown_word(std::string_view word);

// A fresh task worktree of the project on its own branch, recorded in the
// workflow store.
[[nodiscard]] Result<task_worktrees::TaskWorktree> create_worktree(const std::filesystem::path& root,
                                                                   std::string_view subject);

// The paths changed in `checked`, the guard's latest snapshot (untracked
// included), and the insertions and deletions against the base commit.
[[nodiscard]] Result<DiffStats> diff_stats(const std::filesystem::path& worktree, const std::string& base_head,
                                           const run_guard::Snapshot& checked);

// Insertions and deletions of a `git diff --shortstat` line.
std::pair<std::size_t, std::size_t> parse_shortstat(std::string_view text);

// The prompt for the one retry after failing tests.
std::string fix_prompt(const std::string& prompt, const TestRun& failing);

// The prompt told that the program runs the tests itself.
std::string gated(const std::string& prompt, const std::optional<std::string>& test_command, model::AgentName agent);

// The route with the OpenCode endpoint's model when the lane serves it.
[[nodiscard]] Result<routing::Route> on_endpoint(const routing::Route& route);

// Trimmed, and cut to its last 1500 characters after "…" when longer.
std::string tail(std::string_view text);

// The run's usage-limit event: the strongest of standard output, unless
// standard error has one at least as strong.
std::optional<limits::LimitEvent> limit_banner(model::AgentName agent, std::string_view out, std::string_view err);

}  // namespace corvandel::dot::run
