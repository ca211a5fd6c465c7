/*
 * Stores unsent messages as one JSON map from chat id to text, with no copy held in memory between
 * calls. Both load and save go through read_drafts, which reads and checks the file each time; a
 * save then changes one entry and replaces the whole file. The mutex orders calls on one
 * ChatDrafts object, while a save also holds the lock beside the file from before its read until
 * it returns.
 */
#include "src/chat_files/drafts.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/set_aside.h"

namespace corvandel::chat_files {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One bad entry fails the whole map: a key such as "a b" is refused because a chat id has no
// spaces, and read_drafts then sets the file aside.
Result<std::map<std::string, std::string, std::less<>>> read_texts(const json& value) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, "a map"));
  std::map<std::string, std::string, std::less<>> texts;
  for (const auto& [id, text] : value.items()) {
    if (!is_chat_id(id)) return fail("a draft under an invalid chat id");
    texts.emplace(id, TRY(util::read_json_value<std::string>(text)));
  }
  return texts;
}

Result<KeptDrafts> parse_drafts(std::string_view bytes) {
  const json document = TRY(util::parse_strict(bytes));
  auto reader = TRY(util::ObjectReader::open(document, "struct KeptDrafts"));
  return KeptDrafts{TRY(reader.required("drafts", read_texts))};
}

ChatFileError draft_error(std::string_view detail) {
  return {"Cannot keep the unsent message: " + std::string(detail)};
}

// A file that is not the drafts' (damaged, too large, not a regular file)
// is set aside and the drafts start again; one that cannot be read for
// another reason fails.
Stored<KeptDrafts> read_drafts(const fs::path& file) {
  // Taken before the read because a refused read returns no status to identify the file by. When
  // bytes were read but do not parse, the identity of the file actually read replaces it.
  std::optional<util::FileIdentity> seen = util::file_identity(file);
  auto read = util::read_file(file, util::kStoreFileLimit);
  Error damage = Error::msg("");
  if (read && !*read) return KeptDrafts{};
  if (read) {
    auto parsed = parse_drafts((*read)->bytes);
    if (parsed) return std::move(*parsed);
    damage = std::move(parsed).error();
    seen = util::identity_of((*read)->status);
  } else if (util::refused_as(read.error(), util::FileRefusal::TooLarge) ||
             util::refused_as(read.error(), util::FileRefusal::NotRegular)) {
    damage = std::move(read).error();
  } else {
    // Starting again from empty here would let the next save replace drafts that are only
    // unreadable for now.
    return tl::unexpected(draft_error(read.error().full_message()));
  }
  auto aside = util::set_aside(file, seen, damage.full_message());
  if (!aside) return tl::unexpected(draft_error(aside.error().full_message()));
  if (*aside) util::notice(util::set_aside_notice(**aside, "the unsent messages start again"));
  return KeptDrafts{};
}

}  // namespace

json to_json(const KeptDrafts& kept) { return json{{"drafts", kept.drafts}}; }

fs::path drafts_file() { return util::app_data_dir() / "chat-drafts.json"; }

Stored<KeptDrafts> ChatDrafts::load() {
  std::lock_guard lock(mutex_);
  return read_drafts(file_);
}

Stored<void> ChatDrafts::save(std::string_view id, std::string_view text) {
  // An invalid id must not reach the file, since read_texts would then reject every draft in it.
  if (!is_chat_id(id)) return tl::unexpected(draft_error("invalid chat id"));
  std::lock_guard lock(mutex_);
  // Windows of other processes change other chats' drafts in turn.
  auto turn = host::lock_beside(file_);
  if (!turn) return tl::unexpected(draft_error(turn.error().full_message()));
  auto kept = read_drafts(file_);
  if (!kept) return tl::unexpected(std::move(kept).error());
  if (text.empty()) {
    auto found = kept->drafts.find(id);
    // Clearing a draft that was never kept leaves the file unwritten.
    if (found == kept->drafts.end()) return {};
    kept->drafts.erase(found);
  } else {
    kept->drafts.insert_or_assign(std::string(id), std::string(text));
  }
  const std::string bytes = util::to_compact(to_json(*kept));
  // The limit covers the whole document, not one text, and is the one read_drafts applies: a
  // larger file would be set aside at the next read, and every chat's draft with it.
  if (bytes.size() > util::kStoreFileLimit) {
    return tl::unexpected(draft_error("the unsent messages would take more than " +
                                      std::to_string(util::kStoreFileLimit) + " bytes"));
  }
  auto written = util::replace_store_file(file_, ".chat-drafts-", bytes, "Missing data folder");
  if (!written) return tl::unexpected(draft_error(written.error().full_message()));
  return {};
}

}  // namespace corvandel::chat_files
