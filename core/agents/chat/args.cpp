/*
 * Turns a chat turn into the argument list of the agent's command line. chat_args picks a builder
 * by agent id; the builder translates the mode into that program's own flags, adds model and
 * session when they are given, and places the prompt. Values travel as list elements, without
 * shell quoting. agent_name and on_path are separate lookups that share no state with the
 * builders.
 */
#include <sys/stat.h>

#include <utility>

#include "core/agents/chat/chat.h"
#include "core/base/util/env.h"

namespace corvandel::chat {

namespace {

using model::AgentName;
using Args = std::vector<std::string>;

enum class Mode { Default, Ask, Plan, Full };

// An absent mode compares unequal to each word and so ends as Default, as does unknown text. Case
// counts: "Plan" gives Default.
Mode mode_of(const std::optional<std::string>& mode) {
  if (mode == "ask") return Mode::Ask;
  if (mode == "plan") return Mode::Plan;
  if (mode == "full") return Mode::Full;
  return Mode::Default;
}

// A text that is present and not empty.
const std::string* given(const std::optional<std::string>& text) {
  // The pointer reaches into the optional itself, so it is good only while the turn lives.
  return text && !text->empty() ? &*text : nullptr;
}

Args claude_args(const TurnArgs& turn, const BrokerConfig& broker) {
  const Mode mode = mode_of(turn.mode);
  Args args = {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode"};
  // The list so far ends with "--permission-mode", so each case must push that flag's value before
  // anything else.
  switch (mode) {
    case Mode::Ask: args.push_back("default"); break;
    case Mode::Plan: args.push_back("plan"); break;
    case Mode::Full: args.push_back("bypassPermissions"); break;
    case Mode::Default:
      args.insert(args.end(), {"auto", "--allowedTools", "Edit,Write,MultiEdit,NotebookEdit"});
      break;
  }
  if (mode == Mode::Ask) {
    // The broker is asked in this mode alone. Calling an empty std::function would throw, so
    // without a broker the configuration is an empty text.
    args.insert(args.end(), {"--permission-prompt-tool", "mcp__corvandel__permission_prompt", "--mcp-config",
                             broker ? broker(turn.run_id, turn.chat_id) : std::string()});
  }
  if (const std::string* model = given(turn.model)) args.insert(args.end(), {"--model", *model});
  if (const std::string* session = given(turn.resume)) args.insert(args.end(), {"--resume", *session});
  // "--" ends the options, so a prompt such as "-v" is taken as text and not as a flag.
  args.insert(args.end(), {"--", turn.prompt});
  return args;
}

// OpenCode and Kilo Code take the same list.
Args opencode_args(const TurnArgs& turn) {
  Args args = {"run", "--format", "json"};
  // Plan is the one mode that changes this list; Ask, Full and Default give the same arguments.
  if (mode_of(turn.mode) == Mode::Plan) args.insert(args.end(), {"--agent", "plan"});
  if (const std::string* model = given(turn.model)) args.insert(args.end(), {"-m", *model});
  if (const std::string* session = given(turn.resume)) args.insert(args.end(), {"-s", *session});
  args.insert(args.end(), {"--", turn.prompt});
  return args;
}

tl::expected<Args, std::string> agy_args(const TurnArgs& turn) {
  const Mode mode = mode_of(turn.mode);
  if (mode == Mode::Ask) {
    return tl::unexpected(std::string(
        "Antigravity's CLI does not expose an Ask me permission channel yet. Choose another agent for Ask me, or "
        "explicitly select a different mode."));
  }
  // The prompt has to stay directly behind "-p", whose value it is; this list has no "--" at its
  // end.
  Args args = {"-p", turn.prompt, "--output-format", "json"};
  if (mode == Mode::Plan) args.insert(args.end(), {"--mode", "plan"});
  if (mode == Mode::Full) args.push_back("--dangerously-skip-permissions");
  if (mode == Mode::Default) args.insert(args.end(), {"--mode", "accept-edits"});
  if (const std::string* model = given(turn.model)) args.insert(args.end(), {"--model", *model});
  if (const std::string* session = given(turn.resume)) args.insert(args.end(), {"--conversation", *session});
  return args;
}

Args copilot_args(const TurnArgs& turn) {
  const Mode mode = mode_of(turn.mode);
  if (mode == Mode::Ask) {
    // The ACP driver sends the prompt; a session is not resumed here.
    Args args = {"--acp"};
    if (const std::string* model = given(turn.model)) args.insert(args.end(), {"--model", *model});
    return args;
  }
  // Joined with "=" into one element, so that a prompt starting with a dash stays part of the
  // value: "-x" becomes "--prompt=-x". The session below is joined the same way.
  Args args = {"--prompt=" + turn.prompt, "--output-format", "json"};
  if (mode == Mode::Plan) args.insert(args.end(), {"--mode", "plan"});
  if (mode == Mode::Full) args.insert(args.end(), {"--allow-all-tools", "--allow-all-paths"});
  if (mode == Mode::Default) args.push_back("--allow-all-tools");
  if (const std::string* model = given(turn.model)) args.insert(args.end(), {"--model", *model});
  if (const std::string* session = given(turn.resume)) args.push_back("--resume=" + *session);
  return args;
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<AgentName> agent_name(std::string_view agent_id) {
  if (agent_id == "claude") return AgentName::Claude;
  if (agent_id == "codex") return AgentName::Codex;
  if (agent_id == "opencode") return AgentName::OpenCode;
  if (agent_id == "agy") return AgentName::Agy;
  if (agent_id == "copilot") return AgentName::Copilot;
  if (agent_id == "kilo") return AgentName::Kilo;
  return std::nullopt;
}

std::optional<std::filesystem::path> on_path(std::string_view name) {
  std::optional<std::string> path = util::env_var("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // "<=" lets an empty last piece count. For "/bin:" (5 characters) the first round ends at 4 and
  // start becomes 5; the second finds no colon and tries the empty folder, which leaves the bare
  // name, relative to the current folder. Then start is 6 and the loop ends.
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::filesystem::path candidate = std::filesystem::path(path->substr(start, end - start)) / name;
    if (names_regular_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

tl::expected<std::vector<std::string>, std::string> chat_args(const TurnArgs& turn, const BrokerConfig& broker) {
  // An id that agent_name knows is not always served here: "codex" matches no branch and gets the
  // refusal at the end.
  if (turn.agent == "claude") return claude_args(turn, broker);
  if (turn.agent == "opencode" || turn.agent == "kilo") return opencode_args(turn);
  if (turn.agent == "agy") return agy_args(turn);
  if (turn.agent == "copilot") return copilot_args(turn);
  if (turn.agent == "freebuff") {
    return tl::unexpected(std::string("Freebuff has no non-interactive mode yet, so it cannot run chats."));
  }
  return tl::unexpected(std::string(turn.agent + " does not support chat yet"));
}

}  // namespace corvandel::chat
