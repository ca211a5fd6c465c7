/*
 * Reads chat records, one JSON file per chat, and derives summaries, message lists and filtered
 * rows from them. load fetches one chat by id, while summaries walks the folder, passes each
 * readable record through summarize and sorts the result for list_rows. transcript builds on
 * messages and then redacts and shortens the text. Records are read leniently: a missing member or
 * one of the wrong type becomes an empty or zero value, and only the id is required for a summary.
 */
#include "core/control/chats/chats.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/base/redact/redact.h"
#include "core/base/util/env.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::control::chats {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxChatFile = 16 * 1024 * 1024;
// Lower bound of the transcript budget: a caller asking for 10 bytes still gets 256.
constexpr std::size_t kMinBudget = 256;

// The id becomes a file name in load, so only ASCII letters, digits, hyphen and underscore pass;
// without dots and slashes it cannot name a path outside the folder.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A member of an object; nullptr for anything else or when absent.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Folds every failure into none, so that one unreadable or malformed file is left out of the
// listing instead of failing it.
std::optional<json> record_of(const fs::path& path) {
  auto read = util::read_file(path, kMaxChatFile);
  if (!read || !*read) return std::nullopt;
  auto parsed = util::parse_strict((*read)->bytes);
  if (!parsed || !text_member(*parsed, "id")) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

fs::path store_dir() { return util::app_data_dir() / "chats"; }

fs::path chats_dir() {
  // With the variable unset or empty, the store folder is used.
  if (auto folder = util::env_var("CORVANDEL_CHATS_DIR", util::EmptyVar::IsUnset)) return fs::path(*folder);
  return store_dir();
}

Result<std::optional<json>> load(const fs::path& folder, std::string_view id) {
  // Only a bad id or a failed read is an error here. An absent file and one that does not parse
  // both give an empty optional, so callers must check both layers.
  if (!valid_id(id)) return fail("invalid chat id");
  const fs::path path = folder / (std::string(id) + ".json");
  auto read = TRY(util::read_file(path, kMaxChatFile));
  if (!read) return std::optional<json>();
  auto parsed = util::parse_strict(read->bytes);
  if (!parsed) return std::optional<json>();
  return std::optional<json>(std::move(*parsed));
}

std::uint64_t timestamp(const json& record, std::string_view key) {
  const json* value = member(record, key);
  if (value == nullptr) return 0;
  // Unsigned values come first because one above the signed range would turn negative in the check
  // below and end as 0. That check serves values held as signed: 5 gives 5, -5 gives 0. Fractions
  // and strings also give 0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return 0;
}

json ChatSummary::to_json() const {
  return json{{"id", id},
              {"title", title},
              {"agent", agent},
              {"model", model},
              {"mode", mode},
              {"project", project},
              {"sessionId", util::text_or_null(session_id)},
              {"items", items},
              {"lastItem", util::text_or_null(last_item)},
              {"limited", limited},
              {"createdAt", created_at},
              {"updatedAt", updated_at}};
}

std::optional<ChatSummary> summarize(const json& record) {
  std::optional<std::string> id = text_member(record, "id");
  if (!id) return std::nullopt;
  ChatSummary summary;
  summary.id = std::move(*id);
  summary.title = text_member(record, "title").value_or("");
  summary.agent = text_member(record, "agent").value_or("");
  summary.model = text_member(record, "model").value_or("");
  summary.mode = text_member(record, "mode").value_or("");
  summary.project = text_member(record, "projectPath").value_or("");
  summary.claude_profile_id = text_member(record, "claudeProfileId").value_or("");
  // Stays absent rather than becoming empty text, unlike the members above.
  summary.session_id = text_member(record, "sessionId");
  if (const json* items = member(record, "items"); items != nullptr && items->is_array()) {
    summary.items = items->size();
    if (!items->empty()) summary.last_item = text_member(items->back(), "kind");
  }
  const json* limit = member(record, "limit");
  // Only an object counts as a limit; null or any other type leaves the chat unlimited.
  summary.limited = limit != nullptr && limit->is_object();
  summary.created_at = timestamp(record, "createdAt");
  summary.updated_at = timestamp(record, "updatedAt");
  return summary;
}

void sort_newest_first(std::vector<ChatSummary>& summaries) {
  // A record without a usable updatedAt has 0 and so sorts to the end; equal times keep their
  // given order.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated_at > b.updated_at; });
}

Result<std::vector<ChatSummary>> summaries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  // A folder that does not exist yet means no chats, not a failure.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<ChatSummary>{};
  if (ec) return fail(Error::os(ec.value()).context("read " + folder.native()));
  std::vector<ChatSummary> listed;
  // A failed increment sets ec and makes the iterator the end one, so the loop stops and the check
  // after it reports the error instead of a partial list.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    if (path.extension() != ".json") continue;
    std::optional<json> record = record_of(path);
    if (!record) continue;
    if (auto summary = summarize(*record)) listed.push_back(std::move(*summary));
  }
  if (ec) return fail(Error::os(ec.value()));
  sort_newest_first(listed);
  return listed;
}

json to_json(const std::vector<Message>& list) {
  json array = json::array();
  for (const Message& message : list) array.push_back(json{{"role", message.role}, {"text", message.text}});
  return array;
}

std::vector<Message> messages(const json& record) {
  std::vector<Message> list;
  const json* items = member(record, "items");
  if (items == nullptr || !items->is_array()) return list;
  for (const json& item : *items) {
    std::optional<std::string> kind = text_member(item, "kind");
    if (!kind) continue;
    const std::string text = text_member(item, "text").value_or("");
    if (*kind == "user") {
      list.push_back({"user", text});
    } else if (*kind == "text") {
      list.push_back({"assistant", text});
    } else if (*kind == "tool") {
      // Label "Edit" and detail "a.cpp" give "Edit a.cpp"; the space is there even when either is
      // missing.
      list.push_back({"tool", text_member(item, "label").value_or("") + " " + text_member(item, "detail").value_or("")});
    } else if (*kind == "note" || *kind == "error") {
      // These keep their kind as the role; items of kinds not named here are skipped.
      list.push_back({*kind, text});
    }
  }
  return list;
}

std::vector<Message> transcript(const json& record, std::size_t tail, std::size_t max_bytes) {
  std::vector<Message> all = messages(record);
  // A tail of 0 still keeps one message. Of 10 messages a tail of 3 keeps the last 3, and an empty
  // chat keeps none.
  const std::size_t keep = std::min(all.size(), std::max<std::size_t>(tail, 1));
  std::vector<Message> kept(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
  // Redacted before the cut below, as a secret cut in half might no longer be recognised.
  for (Message& message : kept) message.text = redact::redact(message.text);
  std::size_t budget = std::max(max_bytes, kMinBudget);
  // Spends the budget from the newest message back, so older ones are cut first. With 1000 bytes,
  // a newest message of 700 leaves 300, and one of 500 before it is cut with that budget. Messages
  // further back stay in the list but are cut with what remains, down to 0.
  for (auto message = kept.rbegin(); message != kept.rend(); ++message) {
    if (message->text.size() > budget) message->text = util::truncate(message->text, budget);
    // The min keeps the unsigned budget from wrapping round should the cut text be longer than
    // what is left.
    budget -= std::min(budget, message->text.size());
  }
  return kept;
}

json list_rows(const std::vector<ChatSummary>& summaries, const ListFilter& filter,
               const std::function<std::string(const ChatSummary&)>& status_of) {
  json rows = json::array();
  for (const ChatSummary& summary : summaries) {
    // Counts the rows kept, not the chats looked at, so filtered chats use up no places; a limit
    // of 0 gives an empty array.
    if (rows.size() >= filter.limit) break;
    if (filter.project && summary.project != *filter.project) continue;
    json row = summary.to_json();
    // Asked only for chats that pass the project filter, and before the status filter, which
    // compares the answer.
    row["status"] = status_of(summary);
    if (filter.status && row["status"] != *filter.status) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvandel::control::chats
