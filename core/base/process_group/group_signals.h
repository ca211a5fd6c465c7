// Internal to the process_group module (and its tests): signalling and
// stopping whole groups, and the shutdown state, which only this module
// acts on.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/process.h"

namespace corvandel::process_group {

namespace engine_shutdown {
bool has_begun();
// Group ids of the live groups started through spawn_engine_agent.
std::vector<int32_t> live_groups();
}  // namespace engine_shutdown

// killpg; a vanished group, or a refused one with only zombies left, is done.
Result<void> signal(int32_t group_id, int signo);

// True when every member of the group is a zombie (or there is none).
bool group_has_no_live_members(int32_t group_id);

}  // namespace corvandel::process_group
