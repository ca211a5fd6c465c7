// Finding text in a project for the search panel: file paths that contain
// the query, or lines of text files that do. The walk follows the
// project's ignore rules, skips dependency and build folders, and stops at
// fixed limits with a partial result marked truncated.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::workspace_search {

namespace fs = std::filesystem;

inline constexpr std::size_t kQueryLimit = 512;
inline constexpr std::uint64_t kEntryLimit = 20000;
inline constexpr std::size_t kMatchLimit = 300;
inline constexpr std::uint64_t kContentLimit = 32 * 1024 * 1024;
inline constexpr std::uint64_t kFileLimit = 1024 * 1024;
inline constexpr unsigned kDepthLimit = 40;
inline constexpr std::size_t kLineTextLimit = 300;  // code points
inline constexpr auto kTimeLimit = std::chrono::seconds(3);
// Entries (project, kind and client) the search table keeps.
inline constexpr std::size_t kSearchEntryLimit = 256;

struct SearchMatch {
  std::string path;                   // relative to the project, "/" separated
  std::optional<std::uint64_t> line;    // 1-based; none for a path match
  std::optional<std::uint64_t> column;  // 1-based, in UTF-16 code units
  std::string text;                   // the line's first 300 characters
};

struct SearchResults {
  std::vector<SearchMatch> matches;  // by path, path matches first, then by line
  bool truncated = false;
  std::uint64_t scanned = 0;
  std::uint64_t skipped = 0;
};

void to_json(nlohmann::ordered_json& out, const SearchMatch& match);
void to_json(nlohmann::ordered_json& out, const SearchResults& results);

using IsCancelled = std::function<bool()>;

// Fails with "Search cancelled" once `is_cancelled` reports true (checked
// before each entry and each line), "project directory is unavailable" and
// "search text is limited to 512 bytes". Case-insensitive searches compare
// both sides in full Unicode lower case.
[[nodiscard]] Result<SearchResults> search_cancellable(const fs::path& root, std::string_view query, bool content,
                                                       bool case_sensitive, const IsCancelled& is_cancelled);

// The searches of the machine endpoint's "files.search": per project root,
// kind (names or contents) and client the highest generation seen, so that
// a newer search stops the older one and a late older request never runs.
// A client is one search box of one page load, named by params.client:
// each counts its own generations, so a reload or a clock that moved never
// leaves a client below what another one sent. Requests without a client
// share one count.
class SearchTable {
 public:
  // Reads `content`, `generation`, `client`, `query` and `case_sensitive`
  // from the request's params; fails with the walk's message, "Search
  // cancelled" for a superseded or stale request, or "params.query is
  // required".
  [[nodiscard]] Result<SearchResults> search(const fs::path& root, const nlohmann::json& params);

 private:
  struct Key {
    std::string root;
    bool content = false;
    std::string client;
    auto operator<=>(const Key&) const = default;
  };
  struct Search {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t generation = 0;
    std::uint64_t last_used = 0;  // the table's own count of searches
  };
  // Forgets the least recently used entry once there are too many: every
  // page load brings new clients, and a forgotten one only loses its guard
  // against its own late requests.
  void make_room();

  std::mutex lock_;
  std::map<Key, Search> searches_;
  std::uint64_t used_ = 0;
};

}  // namespace corvandel::workspace_search
