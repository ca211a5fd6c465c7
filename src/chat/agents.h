// The window's agent picker: every chat agent, whether it is installed and
// signed in here, and why it cannot chat.
//   chat_agents (profile?: ClaudeProfile) → [ChatAgent…]
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/chat/seams.h"
#include "src/chat/turn.h"
#include "src/onboarding/onboarding.h"
#include "src/shell/app.h"
#include "src/shell/commands.h"

namespace corvandel::chat {

struct ChatAgent {
  std::string name;
  std::string label;
  bool installed = false;
  std::optional<std::string> unsupported;
  bool acp = false;
  std::optional<std::string> install;
  std::optional<std::string> version;
  onboarding::AuthState auth = onboarding::AuthState::Unknown;
};
// {"name","label","installed","unsupported","acp","install","version","auth"},
// null for what is absent.
void to_json(nlohmann::ordered_json& out, const ChatAgent& agent);

// What the machine says of a command-line chat agent: installed, its
// version (none when unread) and its sign-in.
struct NativeInstall {
  bool installed = false;
  std::optional<std::string> version;
  onboarding::AuthState auth = onboarding::AuthState::Missing;
};
NativeInstall native_install(const std::string& agent_id);

// The seven command-line agents, each probed on a blocking task of its own
// (side by side), then the ACP catalogue by a PATH lookup alone. Fails with
// the text of a probe that did not complete.
Outcome<std::vector<ChatAgent>> chat_agents(shell::App& app, const std::optional<ClaudeProfile>& profile);

void register_chat_agents(shell::CommandTable& table);

}  // namespace corvandel::chat
