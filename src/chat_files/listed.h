// The chat list's memory between starts: each chat file's summary under the
// stamp of the file it was read from, so that a list reads again only the
// files that changed since, never every transcript. A derived file in the
// cache folder: when it is missing, damaged or of another chat folder, the
// list reads every chat once and writes it anew.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/base/util/error.h"
#include "core/base/util/file_stamp.h"
#include "core/control/chats/chats.h"

namespace corvandel::chat_files {

struct ListedChat {
  util::FileStamp stamp;
  control::chats::ChatSummary summary;
};
// By chat id.
using ListedChats = std::map<std::string, ListedChat, std::less<>>;

// "$XDG_CACHE_HOME/dev.corvandel.terminal/chat-list.json".
std::filesystem::path listed_file();

// What the file keeps for the chats of `folder`; none for a missing file,
// one that does not read whole, or one kept for another folder.
ListedChats read_listed(const std::filesystem::path& file, const std::filesystem::path& folder);
// Replaces the file atomically, its folder made when missing.
[[nodiscard]] Result<void> write_listed(const std::filesystem::path& file, const std::filesystem::path& folder,
                                        const ListedChats& listed);

}  // namespace corvandel::chat_files
