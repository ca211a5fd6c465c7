// dot's chat log: the messages between the user and dot in the desktop's
// dot panel, one row each in the dot_chat table of the dot database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/dot/storage/storage.h"

namespace corvandel::dot::chat_log {

// Longest message kept, in Unicode scalar values.
inline constexpr std::size_t kMaxTextChars = 2000;

// The first kMaxTextChars characters of the text. Invalid UTF-8 is first
// decoded with each bad sequence as U+FFFD, so what is stored is always
// valid text and the count is of real characters.
std::string cut_text(std::string_view text);

struct ChatTurn {
  std::string id;       // random UUID
  std::int64_t ts = 0;  // Unix seconds
  std::string role;     // "user" or "dot" from the desktop
  std::string project;
  std::string text;
  std::optional<std::string> task_id;

  // A new message now, with a fresh id, its text cut and no task id.
  static ChatTurn make(std::string_view role, std::string_view project, std::string_view text);

  bool operator==(const ChatTurn&) const = default;
};

class ChatLog {
 public:
  // dot.sqlite3 in the dot home, which is created when missing.
  [[nodiscard]] static Result<ChatLog> open_default();
  [[nodiscard]] static Result<ChatLog> open(const std::filesystem::path& path);

  // Inserts or replaces the message by id, then refreshes the backups.
  [[nodiscard]] Result<void> record(const ChatTurn& turn);
  // The latest `limit` messages in the order written; a negative limit
  // gives them all.
  [[nodiscard]] Result<std::vector<ChatTurn>> recent(std::int64_t limit);

  const std::filesystem::path& path() const { return path_; }

 private:
  ChatLog(std::filesystem::path path, storage::OpenDatabase database)
      : path_(std::move(path)), database_(std::move(database)) {}

  std::filesystem::path path_;
  storage::OpenDatabase database_;
};

}  // namespace corvandel::dot::chat_log
