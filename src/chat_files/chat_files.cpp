#include "src/chat_files/chat_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/file_stamp.h"
#include "core/base/util/json.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/set_aside.h"
#include "core/conversations/headless_chat/headless_chat.h"

namespace corvandel::chat_files {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxIdLength = 128;

std::string os_text(const std::error_code& ec) { return Error::os(ec.value()).message(); }

struct ChatFile {
  json chat;
  util::Sha256 digest{};
  util::FileStamp stamp;
};

// The chat in the file, or none when the file must be set aside; `read`
// tells which file that was.
std::optional<ChatFile> loadable(const fs::path& path, const std::string& id,
                                 std::optional<util::FileIdentity>& read) {
  read = util::file_identity(path);
  auto file = util::read_file(path, kMaxChatBytes);
  if (!file || !*file) return std::nullopt;
  read = util::identity_of((*file)->status);
  const std::string& bytes = (*file)->bytes;
  auto parsed = util::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto own_id = parsed->find("id");
  if (own_id == parsed->end() || !own_id->is_string() || own_id->get_ref<const std::string&>() != id) {
    return std::nullopt;
  }
  return ChatFile{std::move(*parsed), util::sha256(bytes), util::FileStamp::of((*file)->status)};
}

// The new path; none when the file changed since it was read (a run
// wrote it meanwhile), which then stays for the next list.
Stored<std::optional<std::string>> quarantine(const fs::path& path, const std::optional<util::FileIdentity>& read) {
  auto aside = util::set_aside(path, read, "not a chat file this version can read");
  if (!aside) return tl::unexpected(ChatFileError::storage(aside.error().full_message()));
  if (!*aside) return std::optional<std::string>();
  util::notice(util::set_aside_notice(**aside));
  return std::optional<std::string>((*aside)->moved_to.string());
}

// Whether the chat file is missing or holds exactly what the window last
// opened or saved.
Stored<bool> unchanged_since_seen(const fs::path& path, const util::Sha256* seen) {
  auto read = util::read_file(path, kMaxChatBytes);
  // No chat the window saw was larger than a chat may be.
  if (!read && util::refused_as(read.error(), util::FileRefusal::TooLarge)) return false;
  if (!read) return tl::unexpected(ChatFileError::storage(read.error().full_message()));
  if (!*read) return true;
  return seen != nullptr && util::same_digest(util::sha256((*read)->bytes), *seen);
}

// The summary an earlier list kept for the file at the path, while the
// file is still the one it was read from. A rewrite in place that keeps the
// size within one tick of the file system's clock goes unseen; the store's
// writers all replace the file.
const control::chats::ChatSummary* still_listed(const ListedChats& listed, const std::string& id,
                                               const fs::path& path) {
  auto known = listed.find(id);
  if (known == listed.end()) return nullptr;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return nullptr;
  return util::FileStamp::of(status) == known->second.stamp ? &known->second.summary : nullptr;
}

json window_list_entry(const control::chats::ChatSummary& chat) {
  return json{{"id", chat.id},
              {"title", chat.title},
              {"agent", chat.agent},
              {"model", chat.model},
              {"mode", chat.mode},
              {"projectPath", chat.project},
              {"claudeProfileId", chat.claude_profile_id},
              {"createdAt", chat.created_at},
              {"updatedAt", chat.updated_at},
              {"limited", chat.limited}};
}

Stored<void> write_atomically(const fs::path& target, std::string_view bytes) {
  auto written = util::replace_store_file(target, ".chat-", bytes, "Missing chat directory");
  if (!written) return tl::unexpected(ChatFileError::storage(written.error().message()));
  return {};
}

}  // namespace

ChatFileError ChatFileError::storage(std::string_view detail) { return {"Cannot store chat: " + std::string(detail)}; }
ChatFileError ChatFileError::invalid_chat(std::string_view reason) {
  return {"Cannot save chat: " + std::string(reason)};
}
ChatFileError ChatFileError::invalid_id() { return {"Cannot save chat: invalid chat id"}; }
ChatFileError ChatFileError::too_large(std::uint64_t bytes) {
  return {"Cannot save chat: " + std::to_string(bytes) + " bytes exceeds the " + std::to_string(kMaxChatBytes) +
          "-byte limit"};
}
ChatFileError ChatFileError::run_is_writing() {
  return storage("a run outside this window is still writing this chat; save again when it ends");
}
ChatFileError ChatFileError::changed_on_disk() { return storage("this chat changed on disk; reload it before saving"); }

json to_json(const LoadedChats& loaded) {
  json chats = json::array();
  for (const control::chats::ChatSummary& chat : loaded.chats) chats.push_back(window_list_entry(chat));
  return json{{"chats", std::move(chats)}, {"quarantined", loaded.quarantined}};
}

json to_json(const OpenedChat& opened) {
  return json{{"chat", opened.chat.value_or(json(nullptr))}, {"quarantined", util::text_or_null(opened.quarantined)}};
}

bool is_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Stored<fs::path> ChatFiles::path_for(std::string_view id) const {
  if (!is_chat_id(id)) return tl::unexpected(ChatFileError::invalid_id());
  return folder_ / (std::string(id) + ".json");
}

Stored<LoadedChats> ChatFiles::list(Reader reader) {
  std::lock_guard lock(mutex_);
  if (!listed_read_ && !listed_file_.empty()) listed_ = read_listed(listed_file_, folder_);
  listed_read_ = true;
  LoadedChats loaded;
  ListedChats listed;
  bool read_any = false;
  std::error_code ec;
  fs::directory_iterator entries(folder_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(ChatFileError::storage(os_text(ec)));
  std::vector<std::string> locked;
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path path = entries->path();
    std::string id = path.stem().string();
    if (path.extension() == ".lock" && is_chat_id(id)) locked.push_back(std::move(id));
    if (path.extension() != ".json" || !is_chat_id(id)) continue;
    if (const auto* known = still_listed(listed_, id, path)) {
      loaded.chats.push_back(*known);
      listed.insert(listed_.extract(id));
      continue;
    }
    std::optional<util::FileIdentity> read;
    if (auto file = loadable(path, id, read)) {
      control::chats::ChatSummary summary = *control::chats::summarize(file->chat);
      loaded.chats.push_back(summary);
      listed.insert_or_assign(std::move(id), ListedChat{file->stamp, std::move(summary)});
      read_any = true;
      continue;
    }
    auto aside = quarantine(path, read);
    if (!aside) return tl::unexpected(std::move(aside).error());
    if (*aside) loaded.quarantined.push_back(std::move(**aside));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(ChatFileError::storage(os_text(ec)));
  keep_listed(std::move(listed), read_any);
  if (reader == Reader::Window) forget_orphan_locks(locked);
  return loaded;
}

// The summaries are written again only when this list read a chat or found
// one gone; failing to keep them costs the next start a longer list.
void ChatFiles::keep_listed(ListedChats listed, bool read_any) {
  const bool changed = read_any || !listed_.empty();
  listed_ = std::move(listed);
  if (!changed || listed_file_.empty()) return;
  if (auto written = write_listed(listed_file_, folder_, listed_); !written) {
    util::notice("could not keep the chat list's summaries: " + written.error().full_message());
  }
}

Stored<OpenedChat> ChatFiles::open(std::string_view id, Reader reader) {
  auto path = path_for(id);
  if (!path) return tl::unexpected(std::move(path).error());
  std::lock_guard lock(mutex_);
  OpenedChat opened;
  std::optional<util::FileIdentity> read;
  if (auto file = loadable(*path, std::string(id), read)) {
    if (reader == Reader::Window) seen_.insert_or_assign(std::string(id), file->digest);
    opened.chat = std::move(file->chat);
    return opened;
  }
  auto aside = quarantine(*path, read);
  if (!aside) return tl::unexpected(std::move(aside).error());
  opened.quarantined = std::move(*aside);
  return opened;
}

// Locks left by chats that no longer exist (or by a removal while a run
// held the lock).
void ChatFiles::forget_orphan_locks(const std::vector<std::string>& locked) {
  for (const std::string& id : locked) {
    std::error_code ec;
    if (fs::exists(folder_ / (id + ".json"), ec) || ec) continue;
    (void)headless_chat::forget_chat_files(folder_, id);
  }
}

Stored<void> ChatFiles::save(const json& chat) {
  if (!chat.is_object()) return tl::unexpected(ChatFileError::invalid_chat("expected an object"));
  auto id_member = chat.find("id");
  if (id_member == chat.end() || !id_member->is_string()) {
    return tl::unexpected(ChatFileError::invalid_chat("missing id"));
  }
  const std::string& id = id_member->get_ref<const std::string&>();
  auto path = path_for(id);
  if (!path) return tl::unexpected(std::move(path).error());
  const std::string bytes = util::to_compact(chat);
  if (bytes.size() > kMaxChatBytes) return tl::unexpected(ChatFileError::too_large(bytes.size()));

  std::lock_guard lock(mutex_);
  // Held until the new file is in place, so no run starts writing between
  // the check and the rename.
  auto run_lock = headless_chat::try_lock_chat(folder_, id);
  if (!run_lock) return tl::unexpected(ChatFileError::storage(run_lock.error().message()));
  if (!*run_lock) return tl::unexpected(ChatFileError::run_is_writing());
  auto seen = seen_.find(id);
  auto unchanged = unchanged_since_seen(*path, seen == seen_.end() ? nullptr : &seen->second);
  if (!unchanged) return tl::unexpected(std::move(unchanged).error());
  if (!*unchanged) return tl::unexpected(ChatFileError::changed_on_disk());
  if (auto written = write_atomically(*path, bytes); !written) return written;
  seen_.insert_or_assign(id, util::sha256(bytes));
  return {};
}

Stored<void> ChatFiles::remove(std::string_view id) {
  auto path = path_for(id);
  if (!path) return tl::unexpected(std::move(path).error());
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return tl::unexpected(ChatFileError::storage(os_text(ec)));
  if (auto seen = seen_.find(id); seen != seen_.end()) seen_.erase(seen);
  // The lock goes with its chat; one a run holds goes at a later load.
  (void)headless_chat::forget_chat_files(folder_, id);
  return {};
}

}  // namespace corvandel::chat_files
