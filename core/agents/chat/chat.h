// Desktop chat's agent command lines: which chat agent ids are agents of
// their own, where a program lies on PATH, and the argument list of a turn
// for the agents driven by their command line. Questions that agents ask
// on their output are read in questions.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/agents/model/agent_name.h"

namespace corvandel::chat {

// What the argument builder reads of a chat turn.
struct TurnArgs {
  std::string agent;
  std::string prompt;
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> resume;
  std::string run_id;
  std::optional<std::string> chat_id;
};

// The inline MCP configuration of a Claude turn in mode "ask", built from
// the run id and the chat id (the MCP broker configuration supplies it).
using BrokerConfig =
    std::function<std::string(const std::string& run_id, const std::optional<std::string>& chat_id)>;

// The six chat agents that are agents of their own: "claude", "codex",
// "opencode", "agy", "copilot", "kilo"; anything else is none.
std::optional<model::AgentName> agent_name(std::string_view agent_id);

// The first file of that name in the folders of PATH (links followed; the
// execute permission is not checked); none without PATH.
std::optional<std::filesystem::path> on_path(std::string_view name);

// The turn's argument list (without the program), or the refusal:
// "<id> does not support chat yet", the Antigravity "ask" sentence, the
// Freebuff sentence. For "claude", "opencode" and "kilo" the list ends with
// "--" and the prompt.
tl::expected<std::vector<std::string>, std::string> chat_args(const TurnArgs& turn, const BrokerConfig& broker);

}  // namespace corvandel::chat
