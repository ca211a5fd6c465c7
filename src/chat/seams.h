// What chat runs call in the parts of desktop chat that land later: the
// Codex and ACP run drivers with the ACP catalogue, the Claude profile
// checks, the MCP broker configuration, the local machine session and the
// MCP servers' secret store. Each installs its functions at start-up
// (set_seams); until then the run flow refuses what needs a missing one
// with one sentence.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/agents/chat/acp_catalog.h"
#include "core/agents/chat/chat.h"
#include "core/base/secret_store/secret_store.h"
#include "core/base/util/process.h"
#include "src/shell/ipc.h"
#include "src/shell/window.h"
#include "src/chat/turn.h"

namespace corvandel::chat {

template <class T>
using Outcome = tl::expected<T, std::string>;

// One agent of the Agent Client Protocol catalogue.
using AcpEntry = acp_catalog::AcpEntry;

struct Seams {
  // The ACP catalogue's entry for a chat agent id, or none.
  std::function<std::optional<AcpEntry>(std::string_view agent_id)> acp_entry;
  // Runs a whole ACP turn with the prepared command: registers the run,
  // sends its events ("exit" last) and ends it.
  std::function<Outcome<void>(const shell::WindowPtr&, const ChatTurn&, const std::filesystem::path& cwd,
                              util::Command, shell::Channel)>
      run_acp;
  // Runs a whole Codex turn through its app server, as run_acp does.
  std::function<Outcome<void>(const shell::WindowPtr&, const ChatTurn&, const std::filesystem::path& cwd,
                              shell::Channel)>
      run_codex;
  // Interrupt the run's turn through its protocol; false when the run is
  // not one of the driver's or the request could not be sent.
  std::function<bool(const std::string& run_id)> cancel_codex;
  std::function<bool(const std::string& run_id)> cancel_acp;
  // An answer for a Codex run; none when the run is not a Codex run.
  std::function<std::optional<Outcome<void>>(const std::string& run_id, const std::string& question_id,
                                             const std::string& answer)>
      answer_codex;

  // The Claude profile's checks: its argument list before the chat's, its
  // executable, its configuration folder (created). Without them the
  // checks of claude_profile.h serve.
  std::function<Outcome<std::vector<std::string>>(const ClaudeProfile&, std::vector<std::string> chat_args)>
      claude_profile_args;
  std::function<Outcome<std::filesystem::path>(const ClaudeProfile&)> profile_executable;
  std::function<Outcome<std::optional<std::filesystem::path>>(const ClaudeProfile&)> ensure_profile_config;

  // The inline MCP configuration of a Claude turn in mode "ask".
  BrokerConfig broker_mcp_config;

  // Each output line of a run, for the local machine session.
  std::function<void(const std::string& run_id, std::string_view line)> observe_stdout;

  // Once a run driven by its command line has ended: denies the approvals
  // it still waits on (Claude's come through the broker, which has gone).
  std::function<void(const std::string& run_id)> end_run_approvals;

  // The secret store of the user's MCP servers (mcp_secrets.h).
  std::shared_ptr<secret_store::Store> mcp_secrets;
};

// Installs the seams (process-wide); empty members are missing parts.
void set_seams(Seams seams);
Seams seams();

}  // namespace corvandel::chat
