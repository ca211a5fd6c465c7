// Non-interactive command lines of the agent tools.
#include <utility>

#include "core/agents/adapters/hermes.h"
#include "core/agents/hermes_sessions/hermes_sessions.h"
#include "core/agents/runner/provider_capability.h"
#include "core/agents/runner/runner.h"
#include "core/agents/runner/runner_internal.h"

namespace corvandel::automations::runner {

using model::AgentName;

namespace {

// ssh arguments that run `hermes chat -Q -q <prompt>` on the lane's host in
// batch mode.
std::vector<std::string> hermes_ssh_args(const hermes_config::SshLane& lane, const std::string& prompt) {
  // Only the copy gets the rewritten remote command. remote_script builds its text from that copy,
  // while batch_ssh_args is given the lane as it was configured.
  hermes_config::SshLane batch = lane;
  batch.remote_command = hermes_sessions::batch_remote_command(lane.remote_command);
  const std::string script = adapters::hermes::remote_script(batch, {"chat", "-Q", "-q", prompt});
  return hermes_sessions::batch_ssh_args(lane, script);
}

}  // namespace

// The flags here and the ones probe_of looks for in the help texts belong together: a flag changed
// here alone would be launched without having been checked.
std::vector<std::string> provider_args(AgentName agent, const std::string& prompt) {
  std::vector<std::string> args;
  switch (agent) {
    case AgentName::Claude:
      args = {"-p", "--output-format", "json", "--permission-mode", "acceptEdits"};
      break;
    case AgentName::Codex:
      // The approval option stands before exec because it belongs to the top-level command, which
      // is why check_codex_approval reads the top-level help for it.
      args = {"--ask-for-approval", "never", "exec", "--json", "--sandbox", "workspace-write"};
      break;
    case AgentName::OpenCode: args = {"run", "--format", "json"}; break;
    case AgentName::Agy:
      args = {"--sandbox", "--mode", "accept-edits", "--output-format", "json", "--print"};
      break;
    case AgentName::Pi: args = {"--mode", "json", "--print"}; break;
    // -t has to stay last, since the prompt appended below becomes its value.
    case AgentName::Goose: args = {"run", "--no-session", "-q", "-t"}; break;
    case AgentName::Copilot: args = {"--output-format", "json", "-p"}; break;
    // The closing -- ends option parsing, so a prompt that begins with a dash is still read as
    // text.
    case AgentName::Muse: args = {"exec", "--json", "--"}; break;
    case AgentName::Kilo: args = {"run", "--format", "json", "--"}; break;
    case AgentName::Kimi: args = {"--output-format", "stream-json", "--prompt"}; break;
    case AgentName::Grok: args = {"--output-format", "json", "-p"}; break;
    case AgentName::Hermes: args = {"chat", "-Q", "-q"}; break;
  }
  // The prompt stays one argument, unquoted and unsplit: for Goose, "fix it" gives run,
  // --no-session, -q, -t, "fix it".
  args.push_back(prompt);
  return args;
}

// Only Hermes can fail here. Its lane is read from the file again at launch, so an edit made since
// the check takes effect, and a lane that has become invalid stops the run.
Result<std::vector<std::string>> unattended_args(AgentName agent,
                                                 const provider_capability::CheckedProvider& capability,
                                                 const std::string& prompt) {
  if (agent != AgentName::Hermes) return provider_args(agent, prompt);
  if (!capability.hermes_home) return fail(std::string(provider_capability::kNoHermesLane));
  hermes_config::SshLane lane = TRY(provider_capability::hermes_lane(*capability.hermes_home));
  return hermes_ssh_args(lane, prompt);
}

}  // namespace corvandel::automations::runner
