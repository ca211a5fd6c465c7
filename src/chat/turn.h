// A chat turn as the front end sends it, the Claude profile it may carry,
// and the events of its run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/chat/chat.h"
#include "core/agents/limits/limits.h"
#include "core/base/util/error.h"

namespace corvandel::chat {

// One way of running Claude Code: its executable, extra arguments and
// configuration folder.
struct ClaudeProfile {
  std::string id;
  std::string name;
  std::string executable_path;
  std::vector<std::string> args;
  std::optional<std::string> config_dir;
};

// camelCase keys; also an array of the values in this order, the first
// three required.
[[nodiscard]] Result<ClaudeProfile> read_claude_profile(const nlohmann::json& value);

struct ChatTurn {
  std::string run_id;
  std::string agent;
  std::string cwd;
  std::string prompt;
  std::optional<std::string> resume;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> recap;
  std::optional<ClaudeProfile> claude_profile;
  std::optional<std::string> chat_id;

  TurnArgs args() const { return TurnArgs{agent, prompt, mode, model, resume, run_id, chat_id}; }
};

// An object with camelCase keys (runId, agent, cwd and prompt required;
// others ignored), or an array of the values in field order, the first
// seven present (null for an absent optional), the last three optional.
[[nodiscard]] Result<ChatTurn> read_chat_turn(const nlohmann::json& value);

// The events of a run, as compact JSON whose first key `kind` names them.
namespace events {
std::string started(std::uint32_t pid, const std::optional<std::string>& model);
std::string line(std::string_view text);
std::string stderr_line(std::string_view text);
// Something the run tells the user beside the agent's output.
std::string notice(std::string_view text);
std::string exit(std::optional<int> code, bool cancelled, const std::optional<limits::LimitEvent>& limit);
}  // namespace events

}  // namespace corvandel::chat
