// `corvandel mcp --broker <run id> --client <name> [--chat <chat id>]`:
// the MCP server (JSON-RPC, one message per line on standard input and
// output) that Claude Code starts for a desktop chat in mode "ask". Its one
// tool, permission_prompt, asks the desktop through the control socket's
// request_approval with the run and chat ids and answers Claude Code's
// permission prompt with the user's allow or deny. Whatever keeps the
// desktop from deciding (not running, refused, gone) is a deny.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvandel::sidecar {

struct BrokerArgs {
  std::string run_id;
  std::optional<std::string> chat_id;
};

// The arguments after "mcp", each option once with its value and
// "--broker" required; none for anything else. "--client" only names who
// started the broker: the desktop tells requests apart by run and chat.
std::optional<BrokerArgs> read_broker_args(std::span<const std::string_view> args);

// Serves standard input until it ends; the exit status.
int run_broker(const BrokerArgs& broker);

}  // namespace corvandel::sidecar
