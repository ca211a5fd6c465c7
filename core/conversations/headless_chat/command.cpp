// The command line that runs a chat's turn non-interactively.
#include <string>
#include <vector>

#include "core/agents/adapters/install.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/conversations/headless_chat/headless_chat_internal.h"

namespace corvandel::headless_chat {

namespace {

// A non-empty text member, else none.
std::optional<std::string> filled_text(const nlohmann::json& chat, std::string_view key) {
  if (!chat.is_object()) return std::nullopt;
  auto found = chat.find(key);
  // An empty string counts as absent, so the matching option is left out instead of being passed
  // with an empty value. handoff() relies on this when it stores an empty model.
  if (found == chat.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

// The pinned binary when its variable is set, else where the agent is
// installed, else its name for the PATH search.
std::string program_for(model::AgentName agent, const char* pin_variable, const char* name) {
  // A variable that is set but empty is treated as unset, so the search goes on to the installed
  // copy.
  if (auto pinned = util::env_var(pin_variable, util::EmptyVar::IsUnset)) return *pinned;
  if (auto installed = adapters::install::detect(agent)) return util::path_text(installed->path);
  return name;
}

struct AgentLine {
  std::string program;
  std::vector<std::string> args;
};

// Leaves the prompt out of the arguments: -p makes the run non-interactive, and the text arrives
// on standard input.
AgentLine claude_line(bool edit, const std::optional<std::string>& model, const std::optional<std::string>& session) {
  AgentLine line{program_for(model::AgentName::Claude, "CORVANDEL_CLAUDE_BIN", "claude"),
                 {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", edit ? "acceptEdits" : "plan"}};
  if (model) line.args.insert(line.args.end(), {"--model", *model});
  if (session) line.args.insert(line.args.end(), {"--resume", *session});
  return line;
}

AgentLine codex_line(bool edit, const std::optional<std::string>& model, const std::optional<std::string>& session) {
  AgentLine line{program_for(model::AgentName::Codex, "CORVANDEL_CODEX_BIN", "codex"),
                 {"--ask-for-approval", "never", "exec"}};
  // The order follows Codex's command line: "resume" comes directly after "exec", and the session
  // ID is positional. Editing session s1 with no model gives: exec resume --json
  // --skip-git-repo-check -c sandbox_mode="workspace-write" s1 -
  if (session) line.args.push_back("resume");
  line.args.insert(line.args.end(), {"--json", "--skip-git-repo-check", "-c",
                                     edit ? R"(sandbox_mode="workspace-write")" : R"(sandbox_mode="read-only")"});
  if (model) line.args.insert(line.args.end(), {"--model", *model});
  if (session) line.args.push_back(*session);
  // The dash tells Codex to read the prompt from standard input.
  line.args.push_back("-");
  return line;
}

}  // namespace

// Checks the chat and builds the command without starting it, which lets handoff() test a changed
// chat before it prepares anything.
Answer<util::Command> command(const nlohmann::json& chat) {
  auto agent = required(chat, "agent");
  if (!agent) return tl::unexpected(agent.error());
  auto mode = required(chat, "mode");
  if (!mode) return tl::unexpected(mode.error());
  if (*mode != "plan" && *mode != "edit") {
    return tl::unexpected(ControlError::invalid("headless chat requires plan or edit mode"));
  }
  const std::optional<std::string> session = filled_text(chat, "sessionId");
  // The ID becomes an argument of the agent's command line, so its form is checked before either
  // line is built.
  if (session && !is_plain_id(*session)) return tl::unexpected(ControlError::invalid("invalid native session id"));
  const std::optional<std::string> model = filled_text(chat, "model");

  const bool edit = *mode == "edit";
  AgentLine line;
  if (*agent == "claude") {
    line = claude_line(edit, model, session);
  } else if (*agent == "codex") {
    line = codex_line(edit, model, session);
  } else {
    return tl::unexpected(ControlError::invalid("headless chat supports codex and claude"));
  }
  auto project = required(chat, "projectPath");
  if (!project) return tl::unexpected(project.error());

  util::Command command(std::move(line.program));
  command.args(line.args).current_dir(*project);
  // The prompt goes in through stdin and the JSON events come out through stdout. Discarding
  // stderr means no unread pipe can fill up and block the agent.
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null);
  // Zero gives the child a process group of its own, so that stop() can signal the agent together
  // with the processes it started.
  command.process_group(0);
  return command;
}

}  // namespace corvandel::headless_chat
