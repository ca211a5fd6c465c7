// Native session history: the sessions an agent tool keeps in its own
// store for a project folder, newest first with a short title, and the
// messages of one of them, so that a chat can show a session before it
// resumes it. Read only. Claude's sessions come straight from the chosen
// profile's configuration folder; the other agents' (and Claude's when that
// folder has none) from the session inventory.
//   chat_native_sessions (agent, cwd, claudeProfile?)            → [{"id","title","updatedAt"}]
//   chat_native_history  (agent, cwd, sessionId, claudeProfile?) → [{"role","text"}]
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"
#include "src/chat/turn.h"
#include "src/shell/commands.h"

namespace corvandel::chat_sessions {

template <class T>
using Outcome = tl::expected<T, std::string>;

// The chosen Claude profile's configuration folder: none when the profile
// uses Claude's default folder, or the profile's error text.
using ProfileFolder = std::function<Outcome<std::optional<std::filesystem::path>>(const chat::ClaudeProfile&)>;

struct NativeSession {
  std::string id;
  std::optional<std::string> title;
  std::uint64_t updated_at_ms = 0;
};
struct NativeMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  bool operator==(const NativeMessage&) const = default;
};
// {"id","title","updatedAt"}, title null when none.
nlohmann::ordered_json to_json(const NativeSession& session);
// {"role","text"}
nlohmann::ordered_json to_json(const NativeMessage& message);

// What the front end asks about: a chat agent id, the project folder as
// given (empty: the home folder) and the chat's Claude profile.
struct Request {
  std::string agent;
  std::string cwd;
  std::optional<chat::ClaudeProfile> claude_profile;
};

// At most 60 sessions, newest first, each id once.
Outcome<std::vector<NativeSession>> list(const Request& request, const ProfileFolder& profile_folder);
// The session's messages in order, as its handoff document keeps them
// (the last ones); the session must belong to the folder.
Outcome<std::vector<NativeMessage>> history(const Request& request, std::string_view session_id,
                                            const ProfileFolder& profile_folder);

// The folder text as a path (empty: the home folder), which must be an
// existing folder: "Project folder <path> does not exist".
Outcome<std::filesystem::path> workdir(std::string_view folder);

struct AgentTool {
  model::AgentName agent;
  model::AgentInstall install;
};
// The agent of a chat agent id with its installation; for Claude the
// profile's configuration folder, even when Claude itself is not installed.
Outcome<AgentTool> install_for(std::string_view agent_id, const std::optional<chat::ClaudeProfile>& profile,
                               const ProfileFolder& profile_folder);
// No bound on the sessions taken.
inline constexpr std::size_t kEverySession = SIZE_MAX;
// Claude's own project folder of the working folder when it holds
// sessions (only its `newest` files), else the inventory.
Outcome<std::vector<model::SessionRef>> sessions_for(const AgentTool& tool, const std::filesystem::path& workdir,
                                                     std::size_t newest = kEverySession);
// "/Users/ana/my.app" → "-Users-ana-my-app".
std::string claude_project_dir(const std::filesystem::path& workdir);
// The newest `newest` "*.jsonl" files of one Claude project folder, newest
// first, as sessions of the working folder; none when the folder cannot be
// listed. A folder of thousands costs one look at each file, and only the
// names of the files taken become sessions.
std::vector<model::SessionRef> claude_sessions(const std::filesystem::path& project_folder,
                                               const std::filesystem::path& workdir,
                                               std::size_t newest = kEverySession);
// Newest first, neighbouring duplicates of an id dropped, the first 60,
// each with its title.
std::vector<NativeSession> newest_sessions(std::vector<model::SessionRef> sessions);

// The session's own title, else a summary or custom title within the first
// 512 KiB of its JSON-lines file, else the first user prompt there.
std::optional<std::string> read_title(const model::SessionRef& session);
// A message content's text: a string, or the first "text"/"input_text"
// block of an array.
std::optional<std::string> text_of(const nlohmann::json& content);
// A prompt's first line as a title, at most 120 characters; none for
// blank text, markup ("<…") and Claude's "Caveat:" notes.
std::optional<std::string> prompt_text(std::string_view text);

void register_chat_session_commands(shell::CommandTable& table, ProfileFolder profile_folder);

}  // namespace corvandel::chat_sessions
