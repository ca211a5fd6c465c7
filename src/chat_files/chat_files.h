// The window's chat store, the registered state ChatFiles: one JSON file
// per chat ("<id>.json") in the chats folder of the application's data
// folder. For now it loads: every valid chat file, setting aside (renaming
// to "<file>.corrupt-<ms>") those it cannot load so that a broken file
// never blocks the others and is never overwritten.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace corvandel::chat_files {

// The store's failure; `text` is what callers show.
struct ChatFileError {
  std::string text;
  // "Cannot store chat: <detail>"
  static ChatFileError storage(const std::string& detail) { return {"Cannot store chat: " + detail}; }
  static ChatFileError invalid_id() { return {"Cannot save chat: invalid chat id"}; }
};

struct LoadedChats {
  // The chat records as parsed, in the folder's listing order.
  std::vector<nlohmann::json> chats;
  // The new paths of the files set aside by this load.
  std::vector<std::string> quarantined;
};

// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_chat_id(std::string_view id);

class ChatFiles {
 public:
  explicit ChatFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }
  // "<folder>/<id>.json" for a chat id.
  tl::expected<std::filesystem::path, ChatFileError> path_for(std::string_view id) const;
  // Every "<id>.json" whose name is a chat id: loaded when it is JSON of at
  // most 16 MiB whose "id" is its name, else set aside. A missing folder
  // holds no chats; a failure to list it or to set a file aside fails the
  // whole load.
  tl::expected<LoadedChats, ChatFileError> load() const;

 private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
};

}  // namespace corvandel::chat_files
