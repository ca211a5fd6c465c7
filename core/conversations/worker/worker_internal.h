// Internal to the worker (and its tests): the turn body after a claim and
// the Codex turn loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/util/error.h"
#include "core/base/util/process.h"
#include "core/work/conversations/record.h"

namespace corvandel::workflows {
class WorkflowStore;
}

namespace corvandel::conversations::protocol {
class Protocol;
}

namespace corvandel::conversations::worker {

using namespace std::chrono_literals;

// What the turn loops need of the store: the connection and the turn they
// answer for.
struct TurnContext {
  workflows::WorkflowStore& store;
  std::string id;
  std::int64_t turn = 0;
};

// The Codex loop's clock. Fixed for a turn; tests shorten the start limit
// to meet it without waiting a minute.
struct LoopTimes {
  std::chrono::nanoseconds turn_limit = 1800s;
  std::chrono::nanoseconds start_limit = 60s;
  // More than one whole second after an interrupt, the outcome is forced.
  std::chrono::nanoseconds interrupt_grace = 2s;
  std::chrono::nanoseconds store_poll = 150ms;
  // The longest pause between passes; output from Codex ends it early.
  std::chrono::nanoseconds pause = 15ms;
};

inline constexpr const char* kTimedOutMessage = "This turn exceeded its 30-minute limit";

// Carries one Codex turn between the app-server started from `command` and
// the store until the turn ends; the protocol's record holds the outcome.
// The app-server's whole process group is killed however the loop ends.
[[nodiscard]] Result<void> drive(util::Command command, protocol::Protocol& protocol, const std::atomic<bool>& lease,
                                 TurnContext& context, const LoopTimes& times = {});

// The claimed turn from the worktree to the recorded outcome. An error is
// the failure that ended the turn, for the caller to record.
[[nodiscard]] Result<void> run_turn(Conversation& conversation, const std::filesystem::path& store_directory,
                                    TurnContext& context, const std::atomic<bool>& lease);

}  // namespace corvandel::conversations::worker
