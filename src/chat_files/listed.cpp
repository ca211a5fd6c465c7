/*
 * Keeps chat summaries as one compact JSON document and reads them back whole or not at all.
 * write_listed turns each map entry into a stamp array and a summary object; read_listed sends the
 * text down through read_document, read_entries and read_entry, where TRY passes the first failure
 * straight up. At the top that failure becomes an empty map, so a caller sees no difference
 * between a refused file and an empty one. Writers and readers mirror each other key for key, and
 * have to change together.
 */
#include "src/chat_files/listed.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/product.h"
#include "core/base/util/read_file.h"

namespace corvandel::chat_files {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// read_document refuses a file with another number, so a change to the stored layout needs a new
// value here.
constexpr std::uint64_t kListedVersion = 1;

// The five numbers have no keys: read_stamp takes them by position, so their order here is part of
// the format.
json stamp_json(const util::FileStamp& stamp) {
  return json::array({static_cast<std::uint64_t>(stamp.device), static_cast<std::uint64_t>(stamp.inode),
                      static_cast<std::int64_t>(stamp.size), stamp.modified_ns, stamp.changed_ns});
}

Result<util::FileStamp> read_stamp(const json& value) {
  // Checked before the indexing below, because operator[] on a const JSON array does no bounds
  // check of its own.
  if (!value.is_array() || value.size() != 5) return fail("expected a stamp of five numbers");
  util::FileStamp stamp;
  stamp.device = static_cast<dev_t>(TRY(util::read_json_value<std::uint64_t>(value[0])));
  stamp.inode = static_cast<ino_t>(TRY(util::read_json_value<std::uint64_t>(value[1])));
  stamp.size = static_cast<off_t>(TRY(util::read_json_value<std::int64_t>(value[2])));
  stamp.modified_ns = TRY(util::read_json_value<std::int64_t>(value[3]));
  stamp.changed_ns = TRY(util::read_json_value<std::int64_t>(value[4]));
  return stamp;
}

json summary_json(const control::chats::ChatSummary& summary) {
  json kept = summary.to_json();
  // Set on top of what to_json gives, so that the key read_summary requires is there whatever
  // to_json itself writes.
  kept["claudeProfileId"] = summary.claude_profile_id;
  return kept;
}

// Only sessionId and lastItem may be absent. A summary that lacks another key fails, and the whole
// document with it.
Result<control::chats::ChatSummary> read_summary(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct ChatSummary"));
  control::chats::ChatSummary summary;
  summary.id = TRY(reader.required<std::string>("id"));
  summary.title = TRY(reader.required<std::string>("title"));
  summary.agent = TRY(reader.required<std::string>("agent"));
  summary.model = TRY(reader.required<std::string>("model"));
  summary.mode = TRY(reader.required<std::string>("mode"));
  summary.project = TRY(reader.required<std::string>("project"));
  summary.claude_profile_id = TRY(reader.required<std::string>("claudeProfileId"));
  summary.session_id = TRY(reader.optional<std::string>("sessionId"));
  summary.items = TRY(reader.required<std::uint64_t>("items"));
  summary.last_item = TRY(reader.optional<std::string>("lastItem"));
  summary.limited = TRY(reader.required<bool>("limited"));
  summary.created_at = TRY(reader.required<std::uint64_t>("createdAt"));
  summary.updated_at = TRY(reader.required<std::uint64_t>("updatedAt"));
  return summary;
}

Result<ListedChat> read_entry(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct ListedChat"));
  util::FileStamp stamp = TRY(reader.required("stamp", read_stamp));
  control::chats::ChatSummary summary = TRY(reader.required("summary", read_summary));
  return ListedChat{stamp, std::move(summary)};
}

Result<ListedChats> read_entries(const json& chats) {
  if (!chats.is_object()) return fail(util::json_invalid_type(chats, "a map"));
  ListedChats listed;
  for (const auto& [id, value] : chats.items()) {
    ListedChat entry = TRY(read_entry(value));
    // The id is stored twice, as map key and inside the summary. An entry under "a" whose summary
    // says "b" refuses the document.
    if (entry.summary.id != id) return fail("a summary under another id");
    listed.emplace(id, std::move(entry));
  }
  return listed;
}

Result<ListedChats> read_document(std::string_view text, const fs::path& folder) {
  const json document = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(document, "struct ListedChats"));
  if (TRY(reader.required<std::uint64_t>("version")) != kListedVersion) return fail("another version");
  // Compared as exact text, so "/chats" and "/chats/" count as two folders.
  if (TRY(reader.required<std::string>("folder")) != folder.native()) return fail("another folder");
  return reader.required("chats", read_entries);
}

}  // namespace

fs::path listed_file() {
  return util::xdg_dir("XDG_CACHE_HOME", ".cache") / std::string(util::kAppIdentifier) / "chat-list.json";
}

ListedChats read_listed(const fs::path& file, const fs::path& folder) {
  auto read = util::read_file(file, util::kStoreFileLimit);
  // Two things can be empty here, the result and the value it holds; both give an empty list.
  if (!read || !*read) return {};
  auto listed = read_document((*read)->bytes, folder);
  return listed ? std::move(*listed) : ListedChats{};
}

Result<void> write_listed(const fs::path& file, const fs::path& folder, const ListedChats& listed) {
  // Starts as an object rather than null, so that an empty list is written as {} and passes the
  // is_object test in read_entries.
  json chats = json::object();
  for (const auto& [id, entry] : listed) {
    chats[id] = json{{"stamp", stamp_json(entry.stamp)}, {"summary", summary_json(entry.summary)}};
  }
  const json document{{"version", kListedVersion}, {"folder", folder.native()}, {"chats", std::move(chats)}};
  return util::replace_store_file(file, ".chat-list-", util::to_compact(document), "Missing cache folder");
}

}  // namespace corvandel::chat_files
