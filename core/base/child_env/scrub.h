// Internal to the child_env module (and its tests): the scheduler's wider
// allow-list and the program's own secret names; no other module uses them.
#pragma once

#include <string_view>

#include "core/base/child_env/child_env.h"
#include "core/base/util/process.h"

namespace corvandel::child_env {

// As restrict, with the allow-list of the background scheduler's children.
util::Command& restrict_scheduler(util::Command& command);

bool is_corvandel_secret(std::string_view name);

}  // namespace corvandel::child_env
