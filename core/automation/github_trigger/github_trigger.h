// The GitHub side of automation definitions and runs: the trigger with its
// watch, the event that queues a run, and a watch's poll state as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::automations::github_trigger {

enum class Resource { Issue, PullRequest };
enum class Activity { Opened, Updated };

// "issue", "pullRequest".
std::string_view resource_word(Resource resource);
// "opened", "updated".
std::string_view activity_word(Activity activity);

struct GithubWatch {
  // A configured git remote of the project.
  std::string remote;
  // owner/name.
  std::string repository;
  Resource resource = Resource::Issue;
  Activity activity = Activity::Opened;
  // Labels an item must carry; none means any.
  std::vector<std::string> labels;

  // The first broken rule's message: remote, then repository, then labels.
  [[nodiscard]] Result<void> validate() const;
  // Four lines for the review, for a watch that validates.
  std::string description() const;

  bool operator==(const GithubWatch&) const = default;
};

// When an automation runs: on its interval, or once per GitHub event its
// watch finds. The default is the interval.
struct Trigger {
  struct Interval {
    bool operator==(const Interval&) const = default;
  };
  struct Github {
    GithubWatch watch;
    bool operator==(const Github&) const = default;
  };

  std::variant<Interval, Github> value;

  // The watch of a GitHub trigger, else nullptr.
  const GithubWatch* watch() const;
  bool operator==(const Trigger&) const = default;
};

// One accepted GitHub item for one watch.
struct GithubEvent {
  // Lower-case repository, number and a time: identity within the watch.
  std::string key;
  std::string repository;
  Resource resource = Resource::Issue;
  Activity activity = Activity::Opened;
  std::uint64_t number = 0;
  std::string title;
  std::string body;
  bool body_truncated = false;
  std::string url;
  std::string author;
  std::vector<std::string> labels;
  // Unix milliseconds.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const GithubEvent&) const = default;
};

// A GitHub watch's durable poll state.
struct PollState {
  std::string automation_id;
  // The current watch generation, a UUID.
  std::string generation;
  // Unix milliseconds.
  std::int64_t activated_at = 0;
  std::int64_t cursor_at = 0;
  std::optional<std::int64_t> last_checked_at;
  std::optional<std::string> error;
  std::uint32_t failures = 0;
  std::uint32_t pending = 0;
  std::optional<std::string> etag;
  std::optional<std::string> etag_endpoint;

  bool operator==(const PollState&) const = default;
};

// The result of a successful check of a watch.
struct PollBatch {
  // Accepted items of all pages, in page order.
  std::vector<GithubEvent> events;
  // The entity tag for the next conditional request and the first-page
  // endpoint it answers: only for a check that fit in one page.
  std::optional<std::string> etag;
  std::optional<std::string> etag_endpoint;
  // The new cursor, Unix milliseconds: the latest update seen, never less
  // than the cursor the check started from.
  std::int64_t cursor_at = 0;
  // The largest poll interval GitHub asked for; 0 when none.
  std::int64_t poll_interval_ms = 0;
  // 0, or the time before which GitHub must not be asked again.
  std::int64_t not_before = 0;

  bool operator==(const PollBatch&) const = default;
};

// A check's failure as GitHub reported it, carried as the typed cause of
// an Error so that the store can back off, rate-limit or pause.
struct PollError {
  std::string message;
  // The least delay before GitHub may be asked again.
  std::int64_t retry_after_ms = 0;
  // Every watch backs off, not only this one.
  bool rate_limited = false;
  // Retrying cannot cure it: the watch pauses.
  bool permanent = false;

  // An Error whose message is `message` and whose cause is this record.
  Error to_error() const;
  bool operator==(const PollError&) const = default;
};

// Writers: every key in declaration order, null for an absent value; a
// trigger writes "kind" first.
void to_json(nlohmann::ordered_json& out, const GithubWatch& watch);
void to_json(nlohmann::ordered_json& out, const Trigger& trigger);
void to_json(nlohmann::ordered_json& out, const GithubEvent& event);
void to_json(nlohmann::ordered_json& out, const PollState& state);
[[nodiscard]] std::string to_compact_json(const GithubEvent& event);
[[nodiscard]] std::string to_compact_json(const PollState& state);

// Readers. A watch needs all five keys and refuses others; a trigger needs
// "kind", and a GitHub one "watch" and nothing else; an event needs all its
// keys and skips others; a poll state needs its required keys, reads a
// missing optional one as absent and skips others.
[[nodiscard]] Result<GithubWatch> read_github_watch(const nlohmann::json& value);
[[nodiscard]] Result<Trigger> read_trigger(const nlohmann::json& value);
[[nodiscard]] Result<GithubEvent> read_github_event(const nlohmann::json& value);
[[nodiscard]] Result<PollState> read_poll_state(const nlohmann::json& value);
// A whole text holding one record; a key given twice is refused.
[[nodiscard]] Result<GithubEvent> parse_github_event(std::string_view text);
[[nodiscard]] Result<PollState> parse_poll_state(std::string_view text);

}  // namespace corvandel::automations::github_trigger
