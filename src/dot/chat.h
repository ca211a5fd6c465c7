// dot's chat in the window: one message answered (and, when it asks for a
// change, a dot task started or queued), and the stored history.
//   dot_chat     (message, project?) → {user, dot}
//   dot_chat_log (limit? = 60)       → DotChatTurn[], oldest first
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/dot/chat/chat.h"
#include "core/dot/chat_log/chat_log.h"
#include "src/shell/commands.h"

namespace corvandel::desktop_dot::chat {

struct DotChatTurn {
  std::string id;
  std::int64_t ts = 0;
  std::string role;
  std::string text;
  std::string project;
  std::string project_name;
  std::optional<std::string> task_id;

  bool operator==(const DotChatTurn&) const = default;
};

struct DotChatReply {
  DotChatTurn user;
  DotChatTurn dot;
};

void to_json(nlohmann::ordered_json& out, const DotChatTurn& turn);
void to_json(nlohmann::ordered_json& out, const DotChatReply& reply);

DotChatTurn to_wire(const dot::chat_log::ChatTurn& turn);

tl::expected<DotChatReply, std::string> converse(const std::string& message, const std::optional<std::string>& project);
tl::expected<std::vector<DotChatTurn>, std::string> history(std::int64_t limit);

// Writes the error to standard error; the text the window shows.
std::string unreadable(const Error& error);

namespace decide {

// What the user chose: nothing, a repository root, or a folder outside any
// repository.
struct NoProject {};
struct Chosen {
  std::filesystem::path root;
};
struct NotRepository {};
using Choice = std::variant<NoProject, Chosen, NotRepository>;

struct ReplyOnly {
  bool operator==(const ReplyOnly&) const = default;
};
struct RefuseNotRepository {
  bool operator==(const RefuseNotRepository&) const = default;
};
struct StartTask {
  std::string task;
  std::optional<std::filesystem::path> project;
  bool operator==(const StartTask&) const = default;
};
using Decision = std::variant<ReplyOnly, RefuseNotRepository, StartTask>;

Decision decide(const std::string& message, const Choice& choice, const dot::chat::Start& proposal);
// "I couldn't start that one: <reason>." with the last plain phrase of the
// error's first line, never a path.
std::string could_not_start(std::string_view error);

}  // namespace decide

void register_chat_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_dot::chat
