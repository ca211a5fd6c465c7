// The slash-command catalogue of the chat input: Claude's custom commands
// (markdown files under "commands", three folder levels) and skills
// (folders under "skills" holding a SKILL.md), from the user's Claude
// configuration folder and the project's ".claude" folder, each with a
// one-line description from its file. Read again on every request.
//   chat_slash_catalog (cwd, claudeProfile?) → [{"name","description","kind"}]
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/chat_sessions/chat_sessions.h"
#include "src/shell/commands.h"

namespace corvandel::chat_slash {

struct SlashEntry {
  std::string name;         // without the slash
  std::string description;  // at most 160 characters
  std::string kind;         // "command" or "skill"
  bool operator==(const SlashEntry&) const = default;
};
nlohmann::ordered_json to_json(const SlashEntry& entry);

// The entries of the configuration folder, then of the project's
// ".claude", one per name (a project's over the user's, a skill over a
// command of the same folder), sorted by name in byte order.
std::vector<SlashEntry> catalog(const std::filesystem::path& config_folder,
                                const std::optional<std::filesystem::path>& project);
// Appends the "*.md" files of the folder as commands, reading `levels`
// further levels of subfolders.
void markdown_commands(const std::filesystem::path& folder, int levels, std::vector<SlashEntry>& entries);
// The front matter's "description:", else the first line with text (its
// leading "#" removed), within the first 40 lines; cut to 160 characters.
std::string description_of(const std::filesystem::path& file);

void register_chat_slash_command(shell::CommandTable& table, chat_sessions::ProfileFolder profile_folder);

}  // namespace corvandel::chat_slash
