// Arguments and the files beside each chat: the chat itself, its run record
// and its lock.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/host/host.h"
#include "core/base/util/json.h"
#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/conversations/headless_chat/headless_chat.h"
#include "core/conversations/headless_chat/headless_chat_internal.h"
#include "core/base/util/paths.h"

namespace corvandel::headless_chat {

namespace fs = std::filesystem;
using control::protocol::ErrorCode;

namespace {

constexpr std::size_t kMaxPlainId = 128;
constexpr int kLockAttempts = 8;

// Whether the path names the open file.
bool names_file(const fs::path& path, int fd) {
  // lstat does not follow a symbolic link, so a link put at the name never passes for the file it
  // points to. Device and inode are compared together because an inode number is unique only
  // within one device. A missing path gives false, which makes try_lock_chat open the name again.
  struct stat at_path {};
  struct stat opened {};
  return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &opened) == 0 && at_path.st_dev == opened.st_dev &&
         at_path.st_ino == opened.st_ino;
}

Answer<void> write_file(const fs::path& path, const nlohmann::json& value) {
  auto written = util::write_nofollow_atomic(path, util::to_compact(value));
  if (!written) return tl::unexpected(internal(written.error()));
  return {};
}

// Lets try_lock_chat tell a lock someone else holds, a normal answer, from a lock call that
// failed.
bool is_would_block(const Error& error) {
  const IoError* cause = error.io_error();
  return cause != nullptr && cause->kind == IoKind::WouldBlock;
}

}  // namespace

Answer<std::string> required(const nlohmann::json& object, std::string_view key) {
  if (object.is_object()) {
    auto found = object.find(key);
    if (found != object.end() && found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      if (!util::trim_unicode(text).empty()) return text;
    }
  }
  return tl::unexpected(ControlError::invalid(std::string(key) + " is required"));
}

ControlError internal(const Error& error) {
  // A carried ControlError keeps its own code, so a specific refusal is not flattened into
  // "internal" on its way up.
  if (const ControlError* carried = error.find<ControlError>()) return *carried;
  return {ErrorCode::Internal, error.message()};
}

ControlError busy() { return {ErrorCode::Busy, "chat already has a running turn"}; }

std::int64_t now() { return std::max<std::int64_t>(util::now_unix_ms(), 0); }

bool has_id_characters(std::string_view id) {
  // The empty check is needed because all_of is true for an empty range. Spelled-out ranges keep
  // the result independent of the locale.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// With no "/" or "." allowed, an id cannot leave the chats folder or bring its own suffix: "../x"
// fails at its first character.
bool is_plain_id(std::string_view id) { return id.size() <= kMaxPlainId && has_id_characters(id); }

fs::path chat_file(const fs::path& folder, std::string_view id, std::string_view suffix) {
  return folder / (std::string(id) + std::string(suffix));
}

// The file name comes from the chat's own "id", so a change to that field would send the write to
// another chat's file. No lock is taken here: launch and change_chat call it with the table's
// mutex held.
Answer<void> save(const fs::path& folder, const nlohmann::json& chat) {
  auto id = required(chat, "id");
  if (!id) return tl::unexpected(id.error());
  if (!is_plain_id(*id)) return tl::unexpected(ControlError::invalid("invalid chat id"));
  return write_file(chat_file(folder, *id, ".json"), chat);
}

// Written twice in a run's life: launch stores the group id with "running", then finish_run
// replaces the whole record with the outcome.
Answer<void> record(const fs::path& folder, std::string_view id, const nlohmann::json& run) {
  return write_file(chat_file(folder, id, ".run"), run);
}

Result<std::optional<util::UniqueFd>> try_lock_chat(const fs::path& folder, std::string_view id) {
  TRY(util::create_private_directories(folder));
  const fs::path path = chat_file(folder, id, ".lock");
  for (int attempt = 0;; ++attempt) {
    util::UniqueFd opened = TRY(util::open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (auto locked = host::lock(opened.get(), true); !locked) {
      // Held elsewhere is a success with an empty optional, so callers can tell it from an error.
      if (is_would_block(locked.error())) return std::optional<util::UniqueFd>();
      return fail(std::move(locked).error());
    }
    // A lock file removed with its chat between the open and the lock
    // locks nothing anyone else sees: take the file now at the name.
    if (names_file(path, opened.get()) || attempt == kLockAttempts) {
      return std::optional<util::UniqueFd>(std::move(opened));
    }
  }
}

Result<bool> forget_chat_files(const fs::path& folder, std::string_view id) {
  std::optional<util::UniqueFd> held = TRY(try_lock_chat(folder, id));
  if (!held) return false;
  // The names go while the lock is still held. Anyone who opened the old lock file and locks it
  // later finds in names_file that the name has moved on, and opens a fresh one.
  for (const char* suffix : {".run", ".lock"}) (void)::unlink(chat_file(folder, id, suffix).c_str());
  return true;
}

Answer<util::UniqueFd> lock_chat(const fs::path& folder, std::string_view id) {
  auto locked = try_lock_chat(folder, id);
  if (!locked) return tl::unexpected(internal(locked.error()));
  if (!*locked) return tl::unexpected(busy());
  return std::move(**locked);
}

}  // namespace corvandel::headless_chat
