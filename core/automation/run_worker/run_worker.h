// The worker processes the background scheduler starts: one automation
// run ("--corvandel-automation-worker <store directory> <run id>"), one
// GitHub watch check ("--corvandel-github-poll <store directory>
// <automation id> <version> <generation>") or one conversation turn
// ("--corvandel-conversation-worker ..."). Each has its standard input as
// the cancellation lease. The run worker executes the run's agent or
// command in a fresh worktree (or the project folder when the automation
// says so) under its time limit, records output and result, and posts a
// summary to the automation's relay channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::workflows {
class WorkflowStore;
}

namespace corvandel::automations {
struct AutomationRun;
}

namespace corvandel::automations::runner {

inline constexpr const char* kAutomationWorkerMarker = "--corvandel-automation-worker";
inline constexpr const char* kGithubPollMarker = "--corvandel-github-poll";

// Looks at the arguments after the program name. None: none of the three
// worker lines. A value: the role ran (or its command line was malformed)
// with this result. The store directory is passed on unchecked; ids must
// read as UUIDs and numbers as signed 64-bit integers.
std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args);

// Runs one queued run to its recorded end, then posts the summary of a
// run that executed. Fails only when the store cannot be opened, the run
// cannot be started or the final record cannot be written; every other
// problem is the run's recorded error.
[[nodiscard]] Result<void> worker_main(const std::filesystem::path& store_directory, const std::string& run_id);

// Performs the started run and fills `run` (status, output, worktree
// fields, changes); the summary post is left to the caller. An error is
// the run's error; whatever was made stays.
[[nodiscard]] Result<void> execute(const std::filesystem::path& store_directory, workflows::WorkflowStore& store,
                                   AutomationRun& run, const std::atomic<bool>& cancel);

// Posts the run's summary to its automation's "postTo" channels. Never
// fails: problems go to standard error, one line each.
void post_run_summary(const AutomationRun& run, const std::atomic<bool>& cancel);

}  // namespace corvandel::automations::runner
