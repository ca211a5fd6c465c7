#include "sidecar/reply_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/uuid.h"

namespace corvandel::sidecar {

namespace {

namespace fs = std::filesystem;
namespace remote_control = remote::control;

constexpr const char* kFolderName = "remote-helper";
// A record holds one reply, which stays below the 1 MiB a reply may have.
constexpr std::size_t kMaxReplyRecordBytes = 2 * 1024 * 1024;

std::string record_bytes(std::string_view digest, const std::optional<remote_control::RemoteReply>& reply) {
  nlohmann::ordered_json record;
  record["digest"] = std::string(digest);
  record["reply"] = reply ? remote_control::reply_to_json(*reply) : nlohmann::ordered_json(nullptr);
  return util::to_compact(record);
}

Result<StoredRequest> read_reply_record(std::string_view bytes) {
  nlohmann::json value = TRY(util::parse_strict(bytes));
  auto r = TRY(util::ObjectReader::open(value, "a stored remote reply"));
  StoredRequest stored;
  stored.digest = TRY(r.required<std::string>("digest"));
  stored.reply = TRY(r.optional("reply", remote_control::read_reply_value));
  TRY(r.finish_deny_unknown());
  return stored;
}

// The file's bytes; none when nothing has the name. A link or any other
// kind of file is refused, never followed.
Result<std::optional<std::string>> read_record_file(const fs::path& path) {
  auto read = TRY(util::read_file(path, kMaxReplyRecordBytes, util::Links::Refuse));
  if (!read) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

}  // namespace

Result<ReplyStore> ReplyStore::open(const fs::path& home) {
  fs::path folder = home / kFolderName;
  TRY_CONTEXT(util::create_private_directories(folder), "creating " + util::path_text(folder));
  struct stat info = TRY_CONTEXT(util::own_metadata(folder), "reading " + util::path_text(folder));
  if (!S_ISDIR(info.st_mode)) return fail(util::path_text(folder) + " is not a folder");
  return ReplyStore(std::move(folder));
}

Result<fs::path> ReplyStore::record_path(std::string_view request_id) const {
  // The canonical form names the file, so every written form of one UUID
  // finds the same record and no text of the caller's reaches the path.
  auto uuid = util::Uuid::parse_any_form(request_id);
  if (!uuid) return fail("Invalid request identity");
  return folder_ / (uuid->to_string() + ".json");
}

Result<std::optional<StoredRequest>> ReplyStore::find(std::string_view request_id) const {
  fs::path path = TRY(record_path(request_id));
  const std::string context = "reading the stored reply " + util::path_text(path);
  std::optional<std::string> bytes = TRY(read_record_file(path));
  if (!bytes) return std::optional<StoredRequest>();
  return std::optional<StoredRequest>(TRY_CONTEXT(read_reply_record(*bytes), context));
}

Result<bool> ReplyStore::claim(std::string_view request_id, std::string_view digest) const {
  fs::path path = TRY(record_path(request_id));
  // Exactly one of two helpers with the same identity wins the claim.
  return with_context(util::create_private_once(path, record_bytes(digest, std::nullopt)),
                      "recording request " + std::string(request_id));
}

Result<void> ReplyStore::finish(std::string_view request_id, std::string_view digest,
                                const remote_control::RemoteReply& reply) const {
  fs::path path = TRY(record_path(request_id));
  return with_context(util::write_nofollow_atomic(path, record_bytes(digest, reply)),
                      "storing the reply of request " + std::string(request_id));
}

}  // namespace corvandel::sidecar
