// One check of a GitHub watch: the poll worker process, the request it
// sends through gh page by page, and the readers of gh's answer and of
// each page of items. The worker keeps nothing between checks; cursor,
// entity tag and back-off live in the watch's poll state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/automation/github_trigger/github_trigger.h"
#include "core/base/util/error.h"

namespace corvandel::github {
class GithubClient;
}

namespace corvandel::automations::github_trigger {

// The GitHub API version every request asks for.
inline constexpr std::string_view kApiVersion = "2026-03-10";

// The whole check of the watch of `automation_id` in the poll worker
// process: it runs only while the automation still has `version`, the
// watch `generation`, is enabled and due; a cancelled check (standard
// input closed) records nothing.
[[nodiscard]] Result<void> worker_main(const std::filesystem::path& store_directory, std::string_view automation_id,
                                       std::int64_t version, std::string_view generation);

// The check through the client's gh, once the remote still names the
// watched repository.
[[nodiscard]] Result<PollBatch> poll_items(const github::GithubClient& client, const GithubWatch& watch,
                                           const PollState& state, const std::atomic<bool>& cancel);

// Every page of the watch's window since the state's cursor, at most ten
// and 45 s in all. A failure keeps nothing of earlier pages.
[[nodiscard]] Result<PollBatch> fetch(const std::filesystem::path& gh, const std::filesystem::path& root,
                                      const GithubWatch& watch, const PollState& state,
                                      const std::atomic<bool>& cancel);

// The first page's endpoint (path and query) of a check of `watch` from
// `cursor_at`; fails with "GitHub cursor is invalid" for a cursor outside
// the calendar.
[[nodiscard]] Result<std::string> first_page_endpoint(const GithubWatch& watch, std::int64_t cursor_at);

// One answer of `gh api --include`.
struct Response {
  std::uint16_t status = 0;
  // Names in ASCII lower case; of two equal names the later line wins.
  std::map<std::string, std::string> headers;
  std::string body;

  // The header's value, or empty text.
  std::string_view header(const std::string& name) const;
};
// The last header block of the output and the body after it.
[[nodiscard]] Result<Response> response(std::string_view output);

// The target of the first `rel="next"` part of a `link` header.
std::optional<std::string> next_link(std::string_view link);

// One page of items read for a watch.
struct Page {
  std::vector<GithubEvent> events;
  // The largest of the state's cursor and every item's update time.
  std::int64_t cursor = 0;
};
[[nodiscard]] Result<Page> parse_items(const GithubWatch& watch, const PollState& state, const nlohmann::json& items);

// The item's RFC 3339 time `member` (any offset) in UTC milliseconds.
[[nodiscard]] Result<std::int64_t> stamp(const nlohmann::json& item, std::string_view member);

}  // namespace corvandel::automations::github_trigger
