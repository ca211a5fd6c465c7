// One conversation turn in a worker process of its own: the role
// "--corvandel-conversation-worker <store directory> <conversation id>
// <turn>" that the background scheduler starts with a cancellation lease
// on standard input. The worker claims the queued turn, prepares the
// conversation's worktree on first use, drives the agent and records the
// outcome in the conversation store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::conversations::worker {

inline constexpr const char* kMarker = "--corvandel-conversation-worker";

// Looks at the arguments after the program name. None: not this role. A
// value: the role ran (or its command line was malformed), with this
// result. The store directory is passed on unchecked; the id must read as
// a UUID and the turn as a positive 64-bit integer.
std::optional<Result<void>> dispatch_conversation_worker(const std::vector<std::string>& args);

// Runs the turn to its recorded end. Success: the outcome is recorded, or
// there was nothing (more) to do. An error: the outcome could not be
// recorded; the scheduler then closes the turn itself.
[[nodiscard]] Result<void> worker_main(const std::filesystem::path& store_directory, const std::string& id,
                                       std::int64_t turn);

}  // namespace corvandel::conversations::worker
