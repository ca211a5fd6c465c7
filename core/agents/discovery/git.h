// Quick read-only git queries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/discovery/discovery.h"

namespace corvandel::util {

// git reading `args` in `folder` (source_control/read_only.h), with a 5 s
// limit; none when it could not run or timed out. A non-zero exit code is
// returned for the caller to test.
std::optional<CommandOutput> git_output(const std::filesystem::path& folder,
                                        const std::vector<std::string>& args);

}  // namespace corvandel::util
