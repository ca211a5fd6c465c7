/*
 * Runs search requests given as JSON so that a newer one stops the older one with the same key,
 * and turns results back into JSON. Under the lock a request compares generations, raises the
 * older search's flag and stores its own; the search then runs outside the lock, which lets the
 * next request in to cancel it. Entries stay after their search ends, so late requests are still
 * refused.
 */
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/workspace/workspace_search/workspace_search.h"

namespace corvandel::workspace_search {
namespace {

bool flag(const nlohmann::json& params, const char* key) {
  const auto found = params.find(key);
  return found != params.end() && found->is_boolean() && found->get<bool>();
}

// A non-negative integer; anything else counts as 0.
std::uint64_t generation_of(const nlohmann::json& params) {
  const auto found = params.find("generation");
  if (found == params.end() || !found->is_number_integer()) return 0;
  // Tested before the signed read, so that values above the signed 64-bit maximum keep their size
  // instead of turning negative and counting as 0.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const std::int64_t value = found->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::string client_of(const nlohmann::json& params) {
  const auto found = params.find("client");
  return found != params.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Result<SearchResults> SearchTable::search(const fs::path& root, const nlohmann::json& params) {
  const nlohmann::json& object = params.is_object() ? params : nlohmann::json::object();
  const bool content = flag(object, "content");
  const std::uint64_t generation = generation_of(object);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard guard(lock_);
    Key key{root.string(), content, client_of(object)};
    const auto found = searches_.find(key);
    if (found != searches_.end()) {
      // An equal generation is refused as well: with 7 stored, 6 and 7 fail and 8 goes ahead.
      if (found->second.generation >= generation) return fail("Search cancelled");
      found->second.cancel->store(true, std::memory_order_release);
    } else {
      make_room();
    }
    // This drops the table's share of the older flag; the search still running holds its own. It
    // happens before the query is checked, so a request without one also cancels its predecessor.
    searches_[std::move(key)] = Search{cancel, generation, ++used_};
  }
  const auto query = object.find("query");
  if (query == object.end() || !query->is_string()) return fail("params.query is required");
  return search_cancellable(root, query->get_ref<const std::string&>(), content, flag(object, "case_sensitive"),
                            [&cancel] { return cancel->load(std::memory_order_acquire); });
}

void SearchTable::make_room() {
  // The caller holds the lock. The flag of the erased entry is not raised, so a search still
  // running under it goes on.
  if (searches_.size() < kSearchEntryLimit) return;
  auto oldest = searches_.begin();
  for (auto entry = searches_.begin(); entry != searches_.end(); ++entry) {
    if (entry->second.last_used < oldest->second.last_used) oldest = entry;
  }
  searches_.erase(oldest);
}

void to_json(nlohmann::ordered_json& out, const SearchMatch& match) {
  out = nlohmann::ordered_json::object();
  out["path"] = match.path;
  out["line"] = match.line ? nlohmann::ordered_json(*match.line) : nullptr;
  out["column"] = match.column ? nlohmann::ordered_json(*match.column) : nullptr;
  out["text"] = match.text;
}

void to_json(nlohmann::ordered_json& out, const SearchResults& results) {
  out = nlohmann::ordered_json::object();
  out["matches"] = results.matches;
  out["truncated"] = results.truncated;
  out["scanned"] = results.scanned;
  out["skipped"] = results.skipped;
}

}  // namespace corvandel::workspace_search
