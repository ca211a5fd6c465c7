// dot's chat panel as the brain sees it: the context of one message and
// the prompt made from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvandel::dot::chat {

struct KnownProject {
  std::string name;
  std::filesystem::path path;
};

struct ChatLine {
  std::string role;
  std::string text;
};

struct RecentTask {
  std::string task;
  std::string status;
  std::string project;  // the project's name
};

// Everything the chat brain is shown for one message.
struct ChatContext {
  std::string message;
  std::vector<KnownProject> projects;
  std::vector<ChatLine> turns;  // oldest first, without the message
  std::vector<RecentTask> tasks;
  std::string memory;  // the memory index
  std::optional<std::filesystem::path> project;  // the one open in the window
};

}  // namespace corvandel::dot::chat

namespace corvandel::dot::chat::prompt {

inline constexpr std::size_t kTurnLimit = 300;

// The list lines, one per item: "- name: path", "role: text" (trimmed,
// cut at 300 bytes), "- task (project): status".
std::vector<std::string> projects(const ChatContext& context);
std::vector<std::string> turns(const ChatContext& context);
std::vector<std::string> tasks(const ChatContext& context);

// dot's persona, the answer's shape and rules, then the context as data.
std::string prompt(const ChatContext& context);

}  // namespace corvandel::dot::chat::prompt
