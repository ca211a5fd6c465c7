// The window's chat store, the registered state ChatFiles: one JSON file
// per chat ("<id>.json") in the chats folder of the application's data
// folder. The front end owns a chat's content; the store checks only the
// id, the size and that a file is JSON whose "id" is its name, writes each
// file compactly with sorted keys through a rename, and sets aside (renames
// to "<file>.corrupt-<ms>") the files it cannot load, so that a broken file
// never blocks the others and is never overwritten.
//
// A list holds each chat's summary, never its transcript, which is read
// when the chat is opened; summaries are kept (listed.h) under the stamp of
// the file they were read from, so a list reads only the files that
// changed.
//
// Headless chat runs write the same files from outside the window. A window
// save never overwrites their writes: it takes the chat's "<id>.lock" the
// way a run does, without waiting, and refuses a file that changed since
// the window last opened or saved it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/util/digest.h"
#include "core/control/chats/chats.h"
#include "src/chat_files/listed.h"

namespace corvandel::chat_files {

// Bytes of one chat file, when saving and when loading.
inline constexpr std::uint64_t kMaxChatBytes = 16 * 1024 * 1024;

// The store's failure; `text` is what the commands answer.
struct ChatFileError {
  std::string text;

  // "Cannot store chat: <detail>"
  static ChatFileError storage(std::string_view detail);
  // "Cannot save chat: <reason>"
  static ChatFileError invalid_chat(std::string_view reason);
  static ChatFileError invalid_id();
  static ChatFileError too_large(std::uint64_t bytes);
  // A headless run holds the chat's lock.
  static ChatFileError run_is_writing();
  // The file is not what the window last opened or saved.
  static ChatFileError changed_on_disk();
};

template <class T>
using Stored = tl::expected<T, ChatFileError>;

struct LoadedChats {
  // The summary of each chat, in the folder's listing order.
  std::vector<control::chats::ChatSummary> chats;
  // The new paths of the files set aside by this list.
  std::vector<std::string> quarantined;
};
// {"chats": [...], "quarantined": [...]}, each chat what the window's lists
// show of it and what a new chat takes from the one before: "id", "title",
// "agent", "model", "mode", "projectPath", "claudeProfileId", "createdAt",
// "updatedAt" and "limited". Never its items.
nlohmann::json to_json(const LoadedChats& loaded);

struct OpenedChat {
  // The record as parsed; none when no readable chat has the id.
  std::optional<nlohmann::json> chat;
  // The new path of the chat's file when this open set it aside.
  std::optional<std::string> quarantined;
};
// {"chat": <record or null>, "quarantined": <path or null>}
nlohmann::json to_json(const OpenedChat& opened);

// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_chat_id(std::string_view id);

// Who reads: the window, whose later saves are checked against what it
// opened and who clears the locks of chats that are gone, or the tools of
// the control plane, who only read.
enum class Reader { Window, Tools };

class ChatFiles {
 public:
  // Without a file for the summaries, they are kept for this process only.
  explicit ChatFiles(std::filesystem::path folder, std::filesystem::path listed_file = {})
      : folder_(std::move(folder)), listed_file_(std::move(listed_file)) {}

  const std::filesystem::path& folder() const { return folder_; }
  // "<folder>/<id>.json" for a chat id.
  Stored<std::filesystem::path> path_for(std::string_view id) const;
  // The summary of every "<id>.json" whose name is a chat id: a file read
  // when it is JSON of at most 16 MiB whose "id" is its name, else set
  // aside; one unchanged since an earlier list is not read again. A missing
  // folder holds no chats; a failure to list it or to set a file aside
  // fails the whole list.
  Stored<LoadedChats> list(Reader reader);
  // One chat's record, read and set aside as a list does; the window's
  // later saves of it are checked against what this read. An invalid id is
  // refused.
  Stored<OpenedChat> open(std::string_view id, Reader reader);
  // Writes the chat object whole. Refused before anything is touched when
  // it is not an object with a text "id" that is a chat id, or when its
  // compact form exceeds 16 MiB; refused while a run holds the chat's lock,
  // and when its file changed since the window last opened or saved it.
  Stored<void> save(const nlohmann::json& chat);
  // Removes the chat's file, with its lock and run record unless a run
  // holds the lock; a file already gone is no failure. A window's list
  // removes the locks of chats that are gone.
  Stored<void> remove(std::string_view id);

 private:
  void keep_listed(ListedChats listed, bool read_any);
  void forget_orphan_locks(const std::vector<std::string>& locked);

  std::filesystem::path folder_;
  std::filesystem::path listed_file_;
  std::mutex mutex_;
  // The digest of each chat file as the window last opened or saved it.
  std::map<std::string, util::Sha256, std::less<>> seen_;
  // The summaries of the last list; read from listed_file_ at the first.
  ListedChats listed_;
  bool listed_read_ = false;
};

}  // namespace corvandel::chat_files
