#include "src/chat_files/chat_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"

namespace corvandel::chat_files {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxChatFile = 16 * 1024 * 1024;
constexpr std::size_t kMaxIdLength = 128;

std::string os_text(const std::error_code& ec) { return Error::os(ec.value()).message(); }

// The loaded chat, or none when the file must be set aside.
std::optional<nlohmann::json> loadable(const fs::path& path, const std::string& id) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxChatFile) return std::nullopt;
  auto fd = util::open_fd(path.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = util::read_all(fd->get());
  if (!bytes) return std::nullopt;
  auto parsed = util::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto own_id = parsed->find("id");
  if (own_id == parsed->end() || !own_id->is_string() || own_id->get<std::string>() != id) return std::nullopt;
  return std::move(*parsed);
}

tl::expected<std::string, ChatFileError> quarantine(const fs::path& path) {
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(std::max<std::int64_t>(util::now_unix_ms(), 0));
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return tl::unexpected(ChatFileError::storage(os_text(ec)));
  return aside.string();
}

}  // namespace

bool is_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

tl::expected<fs::path, ChatFileError> ChatFiles::path_for(std::string_view id) const {
  if (!is_chat_id(id)) return tl::unexpected(ChatFileError::invalid_id());
  return folder_ / (std::string(id) + ".json");
}

tl::expected<LoadedChats, ChatFileError> ChatFiles::load() const {
  std::lock_guard lock(mutex_);
  LoadedChats loaded;
  std::error_code ec;
  fs::directory_iterator entries(folder_, ec);
  if (ec == std::errc::no_such_file_or_directory) return loaded;
  if (ec) return tl::unexpected(ChatFileError::storage(os_text(ec)));
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path path = entries->path();
    const std::string id = path.stem().string();
    if (path.extension() != ".json" || !is_chat_id(id)) continue;
    if (auto chat = loadable(path, id)) {
      loaded.chats.push_back(std::move(*chat));
      continue;
    }
    auto aside = quarantine(path);
    if (!aside) return tl::unexpected(std::move(aside).error());
    loaded.quarantined.push_back(std::move(*aside));
  }
  if (ec) return tl::unexpected(ChatFileError::storage(os_text(ec)));
  return loaded;
}

}  // namespace corvandel::chat_files
