// The coding agents dot drives, as the engine lists them ("/v0/dots"):
// whether each is installed, its version, and whether the user is signed
// in, from the agents' own discovery and sign-in checks, each bounded,
// run side by side and kept for a minute. Signing in is the user's own
// step in a terminal, which the engine names (Corvandel never signs in
// for the user).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "sidecar/answers.h"

namespace corvandel::sidecar {

// The agents a dot task may run with, in the order dot prefers them.
inline constexpr std::array<model::AgentName, 4> kDotAgents = {
    model::AgentName::Claude, model::AgentName::Codex, model::AgentName::OpenCode, model::AgentName::Copilot};

// The dot agent of the exact lower-case id, or none.
std::optional<model::AgentName> dot_agent(std::string_view id);

// One agent as its checks found it.
struct AgentCheck {
  model::AgentName agent = model::AgentName::Claude;
  std::optional<std::string> version;  // none: not installed
  std::optional<bool> signed_in;       // none: cannot be told
  std::string sign_in_detail;
};

class DotAgents {
 public:
  // {"dots": [{"id","installed","version","signed_in","sign_in_detail","install"}…]}
  Reply list();
  // {"agent","command","message"}: the command that signs the user in,
  // to run in a terminal.
  Reply sign_in(std::string_view id);

 private:
  // The checks as last made, made again when older than a minute; callers
  // at once wait for one check.
  std::vector<AgentCheck> checked();

  std::mutex mutex_;
  std::condition_variable checked_;
  bool checking_ = false;
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::vector<AgentCheck> agents_;
};

}  // namespace corvandel::sidecar
