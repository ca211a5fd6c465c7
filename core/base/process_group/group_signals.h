// Internal to the process_group module (and its tests): the shutdown
// state and the group census, which only this module acts on.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/base/process_group/process_group.h"

namespace corvandel::process_group {

namespace engine_shutdown {
// Group ids of the live groups started through spawn_engine_agent.
std::vector<int32_t> live_groups();
}  // namespace engine_shutdown

// True when every member of the group is a zombie (or there is none).
bool group_has_no_live_members(int32_t group_id);

}  // namespace corvandel::process_group
