// dot's answer to one chat message: a short friendly text and, when the
// message asks for a change, a proposal to start a task. The brain is asked
// for one JSON object, read strictly; without a brain, or when its answer
// cannot be used, a template answer takes over, so the chat always answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/util/error.h"
#include "core/dot/plan/plan.h"

namespace corvandel::dot::chat {

struct KnownProject {
  std::string name;  // the path's last component
  std::filesystem::path path;
};

struct Turn {
  std::string role;
  std::string text;
};

struct RecentTask {
  std::string task;
  std::string status;   // the first word of the task's result
  std::string project;  // the project's name
};

// What a reply is made from.
struct ChatContext {
  std::string message;  // trimmed
  std::vector<KnownProject> projects;
  std::vector<Turn> turns;  // oldest first, without the message
  std::vector<RecentTask> tasks;
  std::string memory;  // the memory index
  std::optional<std::string> project;  // the repository root chosen for this message
};

struct NoTask {
  bool operator==(const NoTask&) const = default;
};
struct TaskWithoutProject {
  bool operator==(const TaskWithoutProject&) const = default;
};
struct TaskInProject {
  std::filesystem::path project;  // one of the context's project paths
  bool operator==(const TaskInProject&) const = default;
};
using Start = std::variant<NoTask, TaskWithoutProject, TaskInProject>;

struct ChatReply {
  std::string text;  // trimmed, never empty
  Start start;

  bool operator==(const ChatReply&) const = default;
};

// Asks the brain with the chat prompt and reads its answer; any failure of
// either gives the template answer after one line on standard error.
ChatReply reply_with(const ChatContext& context, const plan::Ask& ask);
// The reply in a brain's answer: its first JSON object with `reply`,
// `action` ("task" or "none"), and `task` and `project` (string or null).
[[nodiscard]] Result<ChatReply> parse(std::string_view answer, const std::vector<KnownProject>& projects);
// The template answer for the message.
ChatReply fallback(const ChatContext& context);

}  // namespace corvandel::dot::chat

namespace corvandel::dot::chat::prompt {

inline constexpr std::size_t kTurnLimit = 300;

// The chat brain's prompt: who dot is, the answer's shape and rules, then
// the context as data.
std::string prompt(const ChatContext& context);
// One line per item: "- <name>: <path>".
std::vector<std::string> projects(const std::vector<KnownProject>& projects);
// One line per turn: "<role>: <text>", the text trimmed and cut at 300
// bytes with " …[truncated]".
std::vector<std::string> turns(const std::vector<Turn>& turns);
// One line per task: "- <task> (<project>): <status>".
std::vector<std::string> tasks(const std::vector<RecentTask>& tasks);

}  // namespace corvandel::dot::chat::prompt
