// The plain reading of a Claude profile that chat runs use until the
// profile checks are installed: the profile's arguments before the chat's,
// its executable ("claude" found on PATH or by install detection; "~/"
// expanded) and its configuration folder, created when missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/chat/seams.h"

namespace corvandel::chat {

Outcome<std::vector<std::string>> plain_profile_args(const ClaudeProfile& profile, std::vector<std::string> chat_args);
Outcome<std::filesystem::path> plain_profile_executable(const ClaudeProfile& profile);
Outcome<std::optional<std::filesystem::path>> plain_profile_config(const ClaudeProfile& profile);

// The executable of a chat agent id: install detection for the six chat
// agents, else the id looked up on PATH.
std::optional<std::filesystem::path> binary_for(std::string_view agent_id);

}  // namespace corvandel::chat
