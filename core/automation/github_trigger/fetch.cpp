// The requests of one check: the watch's issue list since its cursor,
// page after page through `gh api`, each run bounded and cancellable.
#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/automation/github_trigger/poll.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/url.h"
#include "core/base/workspace_process/workspace_process.h"
#include "core/workspace/github/github.h"

namespace corvandel::automations::github_trigger {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Covers the whole check, all pages together, not each request.
constexpr auto kCheckLimit = 45s;
// Ten pages of 100 items make the 1,000 named in the error below, and match the largest batch the
// store accepts.
constexpr int kPageLimit = 10;
constexpr std::size_t kTagLimit = 1024;
// The same one-minute floor as the next constant, here in milliseconds and there in the seconds of
// the header.
constexpr std::int64_t kLeastRetryMs = 60'000;
constexpr std::int64_t kLeastRetryAfterSecs = 60;

// Keeps eleven fields and cuts title and body before the output reaches us.
constexpr std::string_view kProjection =
    "map({number,title:(.title[0:256]),body:((.body // \"\")[0:2048]),body_truncated:((.body // \"\" | "
    "length)>2048),html_url,author:.user.login,author_association,labels:[.labels[].name],created_at,updated_at,"
    "is_pull_request:has(\"pull_request\")})";

constexpr std::string_view kUnreachable = "GitHub could not be reached. Check network access and gh auth status";

// An overflowing sum must have gone past the end that `b` points to, so the sign of `b` picks the
// limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Subtracting a negative number moves upwards, so the limits are chosen the other way round from
// saturating_add.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

std::int64_t saturating_thousand_times(std::int64_t value) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(value, std::int64_t{1000}, &product)) {
    return value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return product;
}

// Rounds down where C++ division rounds towards zero: -1,500 by 1,000 gives -2, not -1. A start
// time before 1970 is thus not moved later. `by` must be positive.
std::int64_t floor_div(std::int64_t value, std::int64_t by) {
  std::int64_t quotient = value / by;
  if (value % by != 0 && value < 0) --quotient;
  return quotient;
}

// A stored or received entity tag goes on a command line only when it is
// short and free of control characters.
bool is_usable_tag(std::string_view tag) { return tag.size() <= kTagLimit && !util::has_control_character(tag); }

// A value that is not a plain decimal number yields none, so callers fall back to their own
// default instead of failing the check.
std::optional<std::int64_t> header_number(const Response& answer, const std::string& name) {
  auto number = util::parse_signed_decimal(answer.header(name));
  if (!number) return std::nullopt;
  return *number;
}

bool rate_limit_used_up(const Response& answer) { return answer.header("x-ratelimit-remaining") == "0"; }

// The header counts Unix seconds. Without a usable value the result is 0, which loses in every
// max() it enters.
std::int64_t reset_at_ms(const Response& answer) {
  return saturating_thousand_times(header_number(answer, "x-ratelimit-reset").value_or(0));
}

// --include makes gh print the status and headers ahead of the body; the tag, paging link and rate
// limits are all read from there. The projection trims the body alone.
std::vector<std::string> api_args(const std::string& endpoint) {
  return {"api",
          endpoint,
          "--hostname",
          std::string(github::kGithubHost),
          "--method",
          "GET",
          "--include",
          "--header",
          "Accept: application/vnd.github+json",
          "--header",
          "X-GitHub-Api-Version: " + std::string(kApiVersion),
          "--jq",
          std::string(kProjection)};
}

// The wait is the longest of one minute, the retry-after value and the time to the limit's reset.
// A retry-after of 5 is raised to 60 seconds; with the limit used up and its reset 15 minutes
// away, the result is 900,000 ms.
PollError status_error(const Response& answer, std::int64_t now) {
  const std::uint16_t status = answer.status;
  std::int64_t retry_after = kLeastRetryMs;
  // Presence is tested apart from the number because the header may also hold a date. That does
  // not parse, but it still marks the answer as rate limited.
  const bool has_retry_after = answer.headers.contains("retry-after");
  if (auto seconds = header_number(answer, "retry-after")) {
    retry_after = saturating_thousand_times(std::max(*seconds, kLeastRetryAfterSecs));
  }
  // Negative when the reset time has already passed; the max() below then ignores it.
  const std::int64_t reset_delay = rate_limit_used_up(answer) ? saturating_sub(reset_at_ms(answer), now) : 0;
  PollError error;
  error.message = "GitHub returned HTTP " + std::to_string(status) +
                  ". Check your account, repository access, and API limits before resuming.";
  error.retry_after_ms = std::max({kLeastRetryMs, retry_after, reset_delay});
  error.rate_limited = rate_limit_used_up(answer) || status == 429 || has_retry_after;
  // Waiting does not cure these statuses, so the store pauses the watch at the first one. A 403 is
  // left out because GitHub also uses it for rate limits.
  error.permanent = status == 401 || status == 404 || status == 422;
  return error;
}

// The endpoint of a next-page link, which must stay on the repository's
// issue list on the API host.
Result<std::string> next_endpoint(const std::string& link, const GithubWatch& watch) {
  // Host and path are checked, then the host is dropped: the result, such as
  // "/repos/o/r/issues?page=2", goes back to gh with the fixed host name. Letter case is ignored
  // because GitHub treats repository names that way.
  const util::Url url = TRY(util::parse_url(link));
  const std::string list = "/repos/" + watch.repository + "/issues";
  if (!util::is_https_on(url, github::kGithubApiHost, util::QueryRule::Allowed) ||
      util::ascii_lower(url.path) != util::ascii_lower(list)) {
    return fail("GitHub pagination moved outside the reviewed repository");
  }
  return url.path + "?" + url.query.value_or("");
}

// What a check learns from every answer: the poll interval and the rate
// limit.
void note_limits(const Response& answer, PollBatch& batch) {
  if (auto seconds = header_number(answer, "x-poll-interval")) {
    const std::int64_t interval = saturating_thousand_times(std::max<std::int64_t>(*seconds, 0));
    batch.poll_interval_ms = std::max(batch.poll_interval_ms, interval);
  }
  if (rate_limit_used_up(answer)) {
    // At least a minute ahead, even when the reset time is missing or already past.
    batch.not_before = std::max({batch.not_before, reset_at_ms(answer), saturating_add(runner::now(), 60'000)});
  }
}

// Serves a single check. It keeps references to its arguments, which must outlive it, and its time
// limit starts at construction, so an object must not be kept for a second run.
class Check {
 public:
  Check(const std::filesystem::path& gh, const std::filesystem::path& root, const GithubWatch& watch,
        const PollState& state, const std::atomic<bool>& cancel)
      : gh_(gh), root_(root), watch_(watch), state_(state), cancel_(cancel) {}

  Result<PollBatch> run() {
    TRY(watch_.validate());
    const std::string first = TRY(first_page_endpoint(watch_, state_.cursor_at));
    PollBatch batch;
    // Starting from the stored cursor means that an empty page, or one with older items, cannot
    // move it back.
    batch.cursor_at = state_.cursor_at;
    std::string endpoint = first;
    for (int page = 0;; ++page) {
      const Response answer = TRY(ask(endpoint, page == 0));
      note_limits(answer, batch);
      // Accepted on the first page alone, as later requests carry no tag. It is tested before the
      // exit code, so a 304 counts as success however gh exited.
      if (page == 0 && answer.status == 304) return not_modified(std::move(batch));
      // A 200 is not enough: gh can still fail after it, for instance while applying the
      // projection, and the output may then be incomplete.
      if (answer.status != 200 || !last_exit_clean_) return fail(status_error(answer, runner::now()).to_error());
      const nlohmann::json items = TRY_CONTEXT(util::parse_strict(answer.body), "GitHub returned an invalid item list");
      Page read = TRY(parse_items(watch_, state_, items));
      std::move(read.events.begin(), read.events.end(), std::back_inserter(batch.events));
      batch.cursor_at = std::max(batch.cursor_at, read.cursor);

      const std::optional<std::string> link = next_link(answer.header("link"));
      if (!link) return complete(std::move(batch), answer, page == 0 ? std::optional(first) : std::nullopt);
      endpoint = TRY(next_endpoint(*link, watch_));
      const std::int64_t now = runner::now();
      // Reached when more pages remain. The events read so far are discarded, so the next check
      // starts over from the old cursor. If the limit runs out on the last page, the batch is
      // complete and has already been returned, carrying the hold with it.
      if (batch.not_before > now) {
        return fail(PollError{"GitHub's primary rate limit was reached during pagination. The watch cursor was kept.",
                              saturating_sub(batch.not_before, now), true, false}
                        .to_error());
      }
      // `page` counts from 0, so this is the tenth page, and it still names a next one. Exactly
      // 1,000 items without a further link are accepted.
      if (page == kPageLimit - 1) {
        return fail(
            "GitHub has more than 1,000 changed items in this watch window. Narrow the labels or reset the watch; "
            "its cursor was not advanced");
      }
    }
  }

 private:
  Result<Response> ask(const std::string& endpoint, bool first_page) {
    if (cancel_.load(std::memory_order_acquire)) return fail("GitHub check was cancelled");
    const auto spent = Clock::now() - start_;
    // Also guarantees a positive time limit for the process below: after 30 seconds spent, the
    // next page gets the remaining 15.
    if (spent >= kCheckLimit) return fail("GitHub check exceeded 45 seconds");
    util::Command command = workspace_process::command(gh_.string(), root_);
    command.args(api_args(endpoint));
    // A tag is valid for one exact request. The endpoint text contains the start time and labels,
    // so once either changes the tag is left out and a full answer is fetched.
    if (first_page && state_.etag && state_.etag_endpoint && *state_.etag_endpoint == endpoint) {
      if (!is_usable_tag(*state_.etag)) return fail("GitHub cache validator is invalid");
      command.args({"--header", "If-None-Match: " + *state_.etag});
    }
    const runner::Captured captured = TRY(runner::run_process_with_input(
        std::move(command), std::nullopt, kCheckLimit - spent, cancel_, runner::no_progress()));
    if (captured.stop_reason) return fail("GitHub check was cancelled or exceeded its time/output limit");
    if (!util::is_valid_utf8(captured.out)) {
      return fail(Error::msg("GitHub output was not UTF-8").context(std::string(kUnreachable)));
    }
    // Only recorded here, because the HTTP status in the output explains a failure better than the
    // exit code; run() judges the two together.
    last_exit_clean_ = captured.exit_code == 0;
    return TRY_CONTEXT(response(captured.out), std::string(kUnreachable));
  }

  // The store overwrites its tag with the one in the batch, so the old tag and endpoint are copied
  // back in; left empty, the next check could not be conditional. The poll interval and rate limit
  // noted from this answer stay.
  PollBatch not_modified(PollBatch batch) const {
    batch.events.clear();
    batch.etag = state_.etag;
    batch.etag_endpoint = state_.etag_endpoint;
    batch.cursor_at = state_.cursor_at;
    return batch;
  }

  // A window read in one page keeps the answer's tag for a conditional
  // request next time; a longer one keeps none.
  static PollBatch complete(PollBatch batch, const Response& answer, std::optional<std::string> first) {
    // The tag describes the first page alone. For a longer window an unchanged first page would
    // say nothing about the pages after it.
    if (first) {
      auto tag = answer.headers.find("etag");
      if (tag != answer.headers.end() && is_usable_tag(tag->second)) batch.etag = tag->second;
      batch.etag_endpoint = std::move(first);
    }
    return batch;
  }

  const std::filesystem::path& gh_;
  const std::filesystem::path& root_;
  const GithubWatch& watch_;
  const PollState& state_;
  const std::atomic<bool>& cancel_;
  const Clock::time_point start_ = Clock::now();
  // Set by each ask() that gets as far as reading output, and valid for the answer that call
  // returned.
  bool last_exit_clean_ = false;
};

}  // namespace

// Starts one second before the cursor and rounds down, so items updated within the same second are
// not missed: 1,700,000,005,500 ms becomes 1,700,000,004 s. The repeats this brings are dropped by
// their event key in the store.
Result<std::string> first_page_endpoint(const GithubWatch& watch, std::int64_t cursor_at) {
  const std::int64_t since_secs = floor_div(saturating_sub(cursor_at, 1000), 1000);
  auto since = util::format_rfc3339_unix_secs(since_secs);
  if (!since) return fail("GitHub cursor is invalid");
  // Oldest first matters: when the store's queue fills up part way through a batch, the earlier
  // events are the ones kept.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"state", "all"}, {"sort", "updated"}, {"direction", "asc"}, {"per_page", "100"}, {"since", *since}};
  if (!watch.labels.empty()) {
    std::string labels;
    for (const std::string& label : watch.labels) labels += (labels.empty() ? "" : ",") + label;
    pairs.emplace_back("labels", std::move(labels));
  }
  const std::string address = "https://" + std::string(github::kGithubApiHost) + "/repos/" + watch.repository +
                              "/issues?" + util::form_query(pairs);
  // Parsing the address and putting it together again gives the same path-and-query form as
  // next_endpoint. This text is stored beside the tag and compared later, so a change in how it is
  // built makes stored tags go unused once.
  const util::Url url = TRY(util::parse_url(address));
  return url.path + "?" + url.query.value_or("");
}

Result<PollBatch> fetch(const std::filesystem::path& gh, const std::filesystem::path& root, const GithubWatch& watch,
                        const PollState& state, const std::atomic<bool>& cancel) {
  return Check(gh, root, watch, state, cancel).run();
}

// Refuses before any request when the workspace now points at another repository, so a cursor kept
// for one is not applied to the other.
Result<PollBatch> poll_items(const github::GithubClient& client, const GithubWatch& watch, const PollState& state,
                             const std::atomic<bool>& cancel) {
  if (util::ascii_lower(client.target()) != util::ascii_lower(watch.repository)) {
    return fail("The GitHub remote changed. Review and save the watch again");
  }
  return fetch(client.gh_path(), client.root(), watch, state, cancel);
}

}  // namespace corvandel::automations::github_trigger
