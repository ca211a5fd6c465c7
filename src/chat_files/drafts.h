// The unsent messages of the window's chats, the registered state
// ChatDrafts: what was typed in a chat's message box and not sent, kept
// until it is sent or emptied, so that it comes back with its chat after
// the window closes. One small store, "chat-drafts.json" in the
// application's data folder: {"drafts": {"<chat id>": "<text>", ...}},
// changed one chat at a time under the lock beside it; a file that does not
// read is set aside and the drafts start again.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/chat_files/chat_files.h"

namespace corvandel::chat_files {

struct KeptDrafts {
  std::map<std::string, std::string, std::less<>> drafts;
};
// {"drafts": {"<chat id>": "<text>", ...}}
nlohmann::json to_json(const KeptDrafts& kept);

// "<application data folder>/chat-drafts.json".
std::filesystem::path drafts_file();

class ChatDrafts {
 public:
  explicit ChatDrafts(std::filesystem::path file) : file_(std::move(file)) {}

  Stored<KeptDrafts> load();
  // Keeps the chat's draft, or forgets it when the text is empty. Refused
  // for an id that is no chat id, and when the drafts would take more than
  // 16 MiB.
  Stored<void> save(std::string_view id, std::string_view text);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace corvandel::chat_files
