// The desktop's saved chats as tools see them: one JSON file per chat
// ("<id>.json") in the chats folder, read without the desktop, summarised
// and turned into role-and-text messages. Never writes, locks or removes
// anything; setting bad files aside is the desktop store's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"

namespace corvandel::control::chats {

// The folder the desktop's chat store keeps: "chats" in the application's
// data folder.
std::filesystem::path store_dir();
// CORVANDEL_CHATS_DIR when set and not empty (taken as it is), else
// store_dir().
std::filesystem::path chats_dir();

// One chat file's record, or none when the file is missing or not JSON.
// The id must be letters, digits, "-" and "_" ("invalid chat id"), so it
// cannot reach outside the folder.
[[nodiscard]] Result<std::optional<nlohmann::json>> load(const std::filesystem::path& folder, std::string_view id);
// A timestamp field as a count: a JSON integer of 0 or more, else 0.
std::uint64_t timestamp(const nlohmann::json& record, std::string_view key);

struct ChatSummary {
  std::string id;
  std::string title;
  std::string agent;
  std::string model;
  std::string mode;
  std::string project;  // "projectPath"
  std::string claude_profile_id;  // the window's; tools are not shown it
  std::optional<std::string> session_id;
  std::uint64_t items = 0;  // every element of "items"
  std::optional<std::string> last_item;  // the last item's "kind"
  bool limited = false;  // "limit" is an object
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  // All twelve keys, null for an absent session or last item.
  nlohmann::json to_json() const;
};

// None when the record has no text "id". A field of another JSON type
// counts as absent.
std::optional<ChatSummary> summarize(const nlohmann::json& record);

// Newest "updatedAt" first; equal ones keep their order.
void sort_newest_first(std::vector<ChatSummary>& summaries);
// The summary of every "*.json" record with a text "id", newest first;
// files over 16 MiB, unreadable or not JSON are skipped. Each file is let go
// once summarised, so that a folder of long transcripts is never held at
// once. None for a missing folder.
[[nodiscard]] Result<std::vector<ChatSummary>> summaries(const std::filesystem::path& folder);

struct Message {
  std::string role;
  std::string text;
  bool operator==(const Message&) const = default;
};
nlohmann::json to_json(const std::vector<Message>& messages);

// The items as messages, oldest first: "user" → user, "text" →
// assistant, "tool" → tool ("<label> <detail>"), "note", "error"; other
// kinds are left out. Texts as stored.
std::vector<Message> messages(const nlohmann::json& record);
// The last max(tail, 1) messages, secrets masked, cut from the newest
// backwards to a budget of max(max_bytes, 256) bytes.
std::vector<Message> transcript(const nlohmann::json& record, std::size_t tail, std::size_t max_bytes);

// The rows of a chat list: the summaries with the "status" of `status_of`,
// only those of the exact project and status when given, at most `limit`.
struct ListFilter {
  std::optional<std::string> project;
  std::optional<std::string> status;
  std::size_t limit = 20;
};
nlohmann::json list_rows(const std::vector<ChatSummary>& summaries, const ListFilter& filter,
                         const std::function<std::string(const ChatSummary&)>& status_of);

}  // namespace corvandel::control::chats
