// The agents desktop chat runs over the Agent Client Protocol: a fixed
// table of programs, each reached under the chat agent id "acp:" followed
// by its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvandel::chat::acp_catalog {

struct AcpEntry {
  std::string name;
  std::string label;
  // The program (looked up on PATH) and its fixed arguments.
  std::vector<std::string> command;
  // Added to the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::string install_hint;
};

// Every entry, in the order the agent picker lists them.
const std::vector<AcpEntry>& entries();

// The entry of a chat agent id ("acp:" and a name, case kept), or none.
std::optional<AcpEntry> entry(std::string_view agent_id);

}  // namespace corvandel::chat::acp_catalog
