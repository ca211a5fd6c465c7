// One check against the fake gh: the exact request, conditional requests,
// pages and their limits, and the typed failures the store backs off on.
#include <climits>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/automation/github_trigger/poll.h"
#include "tests/core/workspace/github/github_fixture.h"
#include "tests/support/gh_answers.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::github_trigger {
namespace {

namespace fs = std::filesystem;
using corvandel::github::testing::FakeGh;
using corvandel::github::testing::GithubProject;
using corvandel::testing::gh_call;
using corvandel::testing::gh_next_link;
using corvandel::testing::gh_page;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using nlohmann::json;

constexpr std::int64_t kJan1 = 1735689600000;  // 2025-01-01T00:00:00Z
// The first request for a cursor at kJan1. It asks from one second before the cursor, so the
// newest items already seen can come back; the store skips events it has. The colons of the time
// are percent-encoded.
constexpr const char* kFirst =
    "/repos/acme/tools/issues?state=all&sort=updated&direction=asc&per_page=100&since=2024-12-31T23%3A59%3A59Z";
// The jq filter that gh applies to each page. It cuts the title to 256 and the body to 2048
// characters, turns a missing body into an empty string and works out the truncated flag from the
// full length. GitHub lists pull requests among the issues, and they are told apart by the
// presence of one key.
constexpr const char* kProjection =
    "map({number,title:(.title[0:256]),body:((.body // \"\")[0:2048]),body_truncated:((.body // \"\" | "
    "length)>2048),html_url,author:.user.login,author_association,labels:[.labels[].name],created_at,updated_at,"
    "is_pull_request:has(\"pull_request\")})";

// Has no labels, so the expected request carries no label filter.
const GithubWatch kWatch{"origin", "acme/tools", Resource::Issue, Activity::Updated, {}};

// One item as it looks after the jq filter, not as GitHub sends it. By default it was created and
// updated after the cursor at kJan1, so it counts as new.
json item(int number, const std::string& updated = "2025-01-03T00:00:00Z") {
  return {{"number", number},
          {"title", "t"},
          {"body", "b"},
          {"body_truncated", false},
          {"html_url", "https://github.com/acme/tools/issues/" + std::to_string(number)},
          {"author", "octo"},
          {"author_association", "OWNER"},
          {"labels", json::array()},
          {"created_at", "2025-01-02T00:00:00Z"},
          {"updated_at", updated},
          {"is_pull_request", false}};
}

// The since value is no real time. The check has to follow the link as GitHub gives it and not
// build the next request itself.
std::string next_page(int n) {
  return "https://api.github.com/repos/acme/tools/issues?since=x&page=" + std::to_string(n);
}

class GithubFetch : public ::testing::Test {
 protected:
  // The cursor stands at the activation time, as for a watch that has never been checked. Tests
  // change state_ before they fetch.
  GithubFetch() {
    state_.automation_id = "a";
    state_.generation = "g";
    state_.activated_at = kJan1;
    state_.cursor_at = kJan1;
  }

  // Sets up the fake's answers and runs one whole check in this thread, with the fixture's current
  // state and cancel flag.
  Result<PollBatch> fetch_with(const std::vector<json>& answers, const GithubWatch& watch = kWatch) {
    gh_.answer_with(answers);
    return fetch(gh_.program(), root_.path(), watch, state_, cancel_);
  }

  // The fake numbers its calls by this log. After it is removed, the next call is number 0 again;
  // a test that keeps the log has to go on with number 1, as some below do.
  void forget_calls() const { fs::remove(gh_.program().parent_path() / "calls.jsonl"); }

  std::vector<std::string> endpoints() const {
    std::vector<std::string> all;
    // Argument 0 is the word api and argument 1 is the endpoint.
    for (const auto& args : gh_.argv()) all.push_back(args.at(1));
    return all;
  }

  FakeGh gh_;
  TempDir root_;
  PollState state_;
  // Atomic because one test sets it while a check runs in another thread.
  std::atomic<bool> cancel_{false};
};

TEST_F(GithubFetch, SendsTheRequestInTheFixedEnvironmentWithTheTagOfItsOwnEndpoint) {
  // Set in the parent so that the test can see them missing from the environment gh gets. GH_HOST
  // and GIT_DIR, for example, would point gh at another host or repository.
  ScopedEnv host("GH_HOST", "evil.example");
  ScopedEnv git_dir("GIT_DIR", "/elsewhere");
  ScopedEnv debug("GH_DEBUG_API", "1");
  state_.etag = "\"abc\"";
  // The tag goes along only if its endpoint is exactly the one about to be requested.
  state_.etag_endpoint = kFirst;
  auto batch = fetch_with({gh_call(0, gh_page(200, {"ETag: W/\"new\""}, json::array({item(7)})))});
  ASSERT_TRUE(batch) << batch.error().full_message();

  const std::vector<json> calls = gh_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The whole command line is compared, order included. It has 13 arguments, and the If-None-Match
  // header adds two.
  EXPECT_EQ(calls[0]["args"],
            json({"api", kFirst, "--hostname", "github.com", "--method", "GET", "--include", "--header",
                  "Accept: application/vnd.github+json", "--header", "X-GitHub-Api-Version: 2026-03-10", "--jq",
                  kProjection, "--header", "If-None-Match: \"abc\""}));
  // Compared with the canonical path, because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(fs::path(calls[0]["cwd"].get<std::string>()), fs::canonical(root_.path()));
  const json& env = calls[0]["env"];
  for (const char* gone : {"GH_HOST", "GIT_DIR", "GH_DEBUG_API"}) EXPECT_FALSE(env.contains(gone)) << gone;
  EXPECT_EQ(env.value("GIT_TERMINAL_PROMPT", ""), "0");
  EXPECT_EQ(env.value("GH_PROMPT_DISABLED", ""), "1");
  EXPECT_EQ(env.value("GH_PAGER", ""), "cat");
  EXPECT_EQ(env.value("LC_ALL", ""), "C");

  ASSERT_EQ(batch->events.size(), 1u);
  EXPECT_EQ(batch->events[0].number, 7u);
  EXPECT_EQ(batch->etag, "W/\"new\"");
  EXPECT_EQ(batch->etag_endpoint, kFirst);
  // 2025-01-03, the update time of the only item returned.
  EXPECT_EQ(batch->cursor_at, 1735862400000);
  // Without the matching headers, both values are 0, which means no wish from GitHub.
  EXPECT_EQ(batch->poll_interval_ms, 0);
  EXPECT_EQ(batch->not_before, 0);

  // A tag stored for another endpoint (the cursor moved) is not sent.
  state_.etag_endpoint = std::string(kFirst) + "&labels=ui";
  // Numbered 1 since the log still holds the first call.
  ASSERT_TRUE(fetch_with({gh_call(1, gh_page(200, {}))}));
  // Without the tag header the two extra arguments are missing.
  EXPECT_EQ(gh_.argv().at(1).size(), 13u);
}

TEST_F(GithubFetch, NotModifiedKeepsTheStoredTagAndCursorWhateverGhExitsWith) {
  state_.etag = "\"abc\"";
  state_.cursor_at = kJan1 + 5;
  // Built from the moved cursor, or the tag would count as belonging to another endpoint and would
  // not be sent.
  state_.etag_endpoint = *first_page_endpoint(kWatch, state_.cursor_at);
  // The exit code of 1 and the item in the body must both be ignored: status 304 alone decides.
  auto batch = fetch_with({gh_call(0, gh_page(304, {"X-Poll-Interval: 900"}, json::array({item(1)})), 1)});
  ASSERT_TRUE(batch) << batch.error().full_message();
  EXPECT_TRUE(batch->events.empty());
  EXPECT_EQ(batch->etag, state_.etag);
  EXPECT_EQ(batch->etag_endpoint, state_.etag_endpoint);
  EXPECT_EQ(batch->cursor_at, kJan1 + 5);
  // The header is in seconds, the batch in milliseconds: 900 becomes 900'000.
  EXPECT_EQ(batch->poll_interval_ms, 900'000);
}

TEST_F(GithubFetch, FailedAnswersCarryTheirBackOff) {
  // In whole seconds, as the header has it, one hour ahead.
  const std::int64_t reset = runner::now() / 1000 + 3600;
  // The status decides whether an error is permanent: 401, 404 and 422 are, 403 and 503 are not. A
  // 403 counts as a rate limit only when no requests remain. The wait is never under a minute, so
  // Retry-After: 30 gives 60'000 and 120 gives 120'000, and a Retry-After written as a date also
  // ends up at one minute.
  struct Case {
    std::vector<json> answers;
    int status;
    bool permanent;
    bool rate_limited;
    std::int64_t retry_after_ms;  // -1: an hour from the call
  } cases[] = {
      {{gh_call(0, gh_page(404, {}))}, 404, true, false, 60'000},
      {{gh_call(0, gh_page(401, {}), 1)}, 401, true, false, 60'000},
      {{gh_call(0, gh_page(422, {}))}, 422, true, false, 60'000},
      {{gh_call(0, gh_page(403, {"X-RateLimit-Remaining: 0", "X-RateLimit-Reset: " + std::to_string(reset)}))},
       403,
       false,
       true,
       -1},
      {{gh_call(0, gh_page(403, {"X-RateLimit-Remaining: 10"}))}, 403, false, false, 60'000},
      {{gh_call(0, gh_page(429, {}))}, 429, false, true, 60'000},
      {{gh_call(0, gh_page(503, {"Retry-After: 30"}))}, 503, false, true, 60'000},
      {{gh_call(0, gh_page(503, {"Retry-After: 120"}))}, 503, false, true, 120'000},
      {{gh_call(0, gh_page(503, {"Retry-After: Wed, 21 Oct 2026 07:28:00 GMT"}))}, 503, false, true, 60'000},
      // A 200 from a gh that failed is no answer to trust.
      {{gh_call(0, gh_page(200, {}, json::array({item(1)})), 1)}, 200, false, false, 60'000},
      // Only the first page can be "not modified".
      {{gh_call(0, gh_page(200, {gh_next_link(next_page(2))})), gh_call(1, gh_page(304, {}))},
       304,
       false,
       false,
       60'000},
  };
  for (const Case& c : cases) {
    // The answers of each case are numbered from 0 again.
    forget_calls();
    const std::int64_t before = runner::now();
    auto batch = fetch_with(c.answers);
    const std::int64_t after = runner::now();
    ASSERT_FALSE(batch) << c.status;
    EXPECT_EQ(batch.error().full_message(), "GitHub returned HTTP " + std::to_string(c.status) +
                                                ". Check your account, repository access, and API limits before "
                                                "resuming.");
    const PollError* error = batch.error().find<PollError>();
    ASSERT_NE(error, nullptr) << c.status;
    // The typed error carries the same text as the plain one, so a caller may use either.
    EXPECT_EQ(error->message, batch.error().message());
    EXPECT_EQ(error->permanent, c.permanent) << c.status;
    EXPECT_EQ(error->rate_limited, c.rate_limited) << c.status;
    if (c.retry_after_ms >= 0) {
      EXPECT_EQ(error->retry_after_ms, c.retry_after_ms) << c.status;
    } else {
      // The wait was worked out at some moment between the two clock readings. A later moment
      // leaves a shorter wait, so the reading after the call gives the lower bound and the one
      // before it the upper.
      EXPECT_GE(error->retry_after_ms, reset * 1000 - after);
      EXPECT_LE(error->retry_after_ms, reset * 1000 - before);
    }
  }
}

TEST_F(GithubFetch, ReadsEveryPageInOrderAndKeepsNoTagAfterSeveral) {
  // Host and repository differ in upper and lower case from the watch, and the link must still be
  // accepted.
  const std::string second = "https://API.github.com/repos/Acme/Tools/issues?since=x&page=2";
  auto batch = fetch_with({
      gh_call(0, gh_page(200, {"ETag: \"one\"", "X-Poll-Interval: 60", gh_next_link(second)},
                         json::array({item(1, "2025-01-05T00:00:00Z"), item(2)}))),
      gh_call(1, gh_page(200, {"X-Poll-Interval: 90", gh_next_link(next_page(3))}, json::array({item(3)}))),
      gh_call(2, gh_page(200, {"ETag: \"three\""}, json::array({item(4, "2025-01-04T00:00:00Z")}))),
  });
  ASSERT_TRUE(batch) << batch.error().full_message();
  // Only the path and query of a link are handed to gh, with their spelling kept.
  EXPECT_EQ(endpoints(), (std::vector<std::string>{kFirst, "/repos/Acme/Tools/issues?since=x&page=2",
                                                   "/repos/acme/tools/issues?since=x&page=3"}));
  std::vector<std::uint64_t> numbers;
  for (const GithubEvent& event : batch->events) numbers.push_back(event.number);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // The latest update among all pages. It stands on the first page, so taking the last item's
  // time, January 4, would be too early.
  EXPECT_EQ(batch->cursor_at, 1736035200000);  // 2025-01-05
  // The third page names no interval and does not undo the 90 seconds of the second.
  EXPECT_EQ(batch->poll_interval_ms, 90'000);
  // A tag covers one page only. If the first page's tag were kept, an unchanged first page would
  // hide changes on the later ones.
  EXPECT_EQ(batch->etag, std::nullopt);
  EXPECT_EQ(batch->etag_endpoint, std::nullopt);
}

TEST_F(GithubFetch, TenPagesAtMost) {
  std::vector<json> answers;
  int number = 0;
  for (int n = 0; n < 10; ++n) {
    json items = json::array();
    for (int i = 0; i < 100; ++i) items.push_back(item(++number));
    // Call n returns page n + 1, so its link leads to page n + 2. Only the tenth page has no link,
    // and it has a tag instead.
    answers.push_back(gh_call(n, gh_page(200,
                                         n < 9 ? std::vector<std::string>{gh_next_link(next_page(n + 2))}
                                               : std::vector<std::string>{"ETag: \"last\""},
                                         items)));
  }
  auto batch = fetch_with(answers);
  ASSERT_TRUE(batch) << batch.error().full_message();
  // Ten pages of a hundred items are exactly the limit and still succeed.
  EXPECT_EQ(batch->events.size(), 1000u);
  EXPECT_EQ(batch->etag, std::nullopt);

  forget_calls();
  // The tenth page now points to an eleventh. The whole check fails, since a shortened list would
  // move the cursor past items never read.
  answers.back() = gh_call(9, gh_page(200, {gh_next_link(next_page(11))}));
  batch = fetch_with(answers);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().full_message(),
            "GitHub has more than 1,000 changed items in this watch window. Narrow the labels or reset the watch; its "
            "cursor was not advanced");
  // The limit is applied before page 11 is requested.
  EXPECT_EQ(gh_.calls().size(), 10u);
}

TEST_F(GithubFetch, NextPagesMustStayOnTheRepositoryIssueList) {
  // The links differ from an allowed one in the repository, host, scheme, port, login part,
  // fragment or path, where both a path with dot segments and one below the issue list are
  // refused. The last link has no host at all and already fails when it is parsed.
  struct Case {
    std::string link;
    std::string message;
  } cases[] = {
      {"https://api.github.com/repos/acme/other/issues?page=2",
       "GitHub pagination moved outside the reviewed repository"},
      {"https://github.com/repos/acme/tools/issues?page=2", "GitHub pagination moved outside the reviewed repository"},
      {"http://api.github.com/repos/acme/tools/issues?page=2",
       "GitHub pagination moved outside the reviewed repository"},
      {"https://api.github.com:444/repos/acme/tools/issues?page=2",
       "GitHub pagination moved outside the reviewed repository"},
      {"https://x:y@api.github.com/repos/acme/tools/issues?page=2",
       "GitHub pagination moved outside the reviewed repository"},
      {"https://api.github.com/repos/acme/tools/issues?page=2#f",
       "GitHub pagination moved outside the reviewed repository"},
      {"https://api.github.com/repos/acme/tools/issues/../../other/issues?page=2",
       "GitHub pagination moved outside the reviewed repository"},
      {"https://api.github.com/repos/acme/tools/issues/1/comments",
       "GitHub pagination moved outside the reviewed repository"},
      {"/repos/acme/tools/issues?page=2", "relative URL without a base"},
  };
  for (const Case& c : cases) {
    forget_calls();
    // A second answer is ready, so a single call in the log shows that the link was refused and
    // not that the fake had nothing more to say.
    auto batch = fetch_with(
        {gh_call(0, gh_page(200, {gh_next_link(c.link)}, json::array({item(1)}))), gh_call(1, gh_page(200, {}))});
    ASSERT_FALSE(batch) << c.link;
    EXPECT_EQ(batch.error().full_message(), c.message) << c.link;
    EXPECT_EQ(gh_.calls().size(), 1u) << c.link;
  }
}

TEST_F(GithubFetch, RateLimitBetweenPagesKeepsTheCursor) {
  // An hour ahead, so the expected wait is about 3'600'000 ms. The check below leaves ten minutes
  // of slack.
  const std::int64_t reset = runner::now() / 1000 + 3600;
  auto batch =
      fetch_with({gh_call(0, gh_page(200,
                                     {"X-RateLimit-Remaining: 0", "X-RateLimit-Reset: " + std::to_string(reset),
                                      gh_next_link(next_page(2))},
                                     json::array({item(1)}))),
                  gh_call(1, gh_page(200, {}))});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().full_message(),
            "GitHub's primary rate limit was reached during pagination. The watch cursor was kept.");
  const PollError* error = batch.error().find<PollError>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->rate_limited);
  EXPECT_FALSE(error->permanent);
  EXPECT_GT(error->retry_after_ms, 3'000'000);
  // The second page is not requested once the first says that no requests remain.
  EXPECT_EQ(gh_.calls().size(), 1u);

  // Used up on the last page: the batch carries the time to wait.
  auto last = fetch_with({gh_call(1, gh_page(200, {"X-RateLimit-Remaining: 0", "X-RateLimit-Reset: 5"}))});
  ASSERT_TRUE(last) << last.error().full_message();
  EXPECT_GT(last->not_before, runner::now() - 1000);
}

TEST_F(GithubFetch, RefusesUnusableTagsOutputAndItems) {
  // The answer comes from a file because the byte \xff is not valid UTF-8 and could not be part of
  // a JSON string.
  const std::string raw = (root_ / "raw.txt").string();
  corvandel::testing::write_file(raw, "HTTP/2.0 200 OK\r\n\r\n[\"\xff\"]");
  struct Case {
    const char* what;
    std::optional<std::string> stored_tag;
    json answer;
    std::string message;
    // 0 means the check gave up before gh was started, as it does for a stored tag it cannot send.
    std::size_t calls;
  } cases[] = {
      {"stored tag with a line feed", "\"a\"\nX-Evil: 1", gh_call(0, gh_page(200, {})),
       "GitHub cache validator is invalid", 0},
      {"stored tag too long", std::string(1025, 't'), gh_call(0, gh_page(200, {})), "GitHub cache validator is invalid",
       0},
      {"not UTF-8",
       std::nullopt,
       {{"args", {"api"}}, {"stdoutFile", raw}},
       "GitHub could not be reached. Check network access and gh auth status: GitHub output was not UTF-8",
       1},
      {"no headers", std::nullopt, gh_call(0, "[]"),
       "GitHub could not be reached. Check network access and gh auth status: GitHub returned no HTTP response "
       "headers",
       1},
      {"gh failed without output", std::nullopt, gh_call(0, "", 1),
       "GitHub could not be reached. Check network access and gh auth status: GitHub returned no HTTP response "
       "headers",
       1},
      {"body not an array", std::nullopt, gh_call(0, gh_page(200, {}, json::object())),
       "GitHub returned an unexpected issue list", 1},
  };
  for (const Case& c : cases) {
    forget_calls();
    state_.etag = c.stored_tag;
    // The tag has to belong to the endpoint about to be requested, or it would be ignored and
    // never examined.
    state_.etag_endpoint = kFirst;
    auto batch = fetch_with({c.answer});
    ASSERT_FALSE(batch) << c.what;
    EXPECT_EQ(batch.error().full_message(), c.message) << c.what;
    EXPECT_EQ(gh_.calls().size(), c.calls) << c.what;
  }
  state_.etag.reset();
  forget_calls();
  // The header block ends properly, with plain line feeds, so it is the cut-off body that fails.
  auto invalid_json = fetch_with({gh_call(0, "HTTP/2.0 200 OK\n\n[1,")});
  ASSERT_FALSE(invalid_json);
  // Only the outermost message is compared here.
  EXPECT_EQ(invalid_json.error().message(), "GitHub returned an invalid item list");

  // A received tag that could not go on a command line is not kept.
  for (const std::string& tag : {std::string(1025, 't'), std::string("\"a\"\x7f")}) {
    // This answer has no call number, so it serves both rounds without clearing the log. The check
    // itself succeeds and only the tag is dropped.
    auto batch = fetch_with({{{"args", {"api"}}, {"stdout", gh_page(200, {"ETag: " + tag})}}});
    ASSERT_TRUE(batch) << batch.error().full_message();
    EXPECT_EQ(batch->etag, std::nullopt);
  }

  // Nothing asks GitHub for an invalid watch or after a cancel.
  forget_calls();
  GithubWatch invalid = kWatch;
  // Has no owner part, so the watch is refused before a request is made.
  invalid.repository = "acme";
  EXPECT_EQ(fetch_with({gh_call(0, gh_page(200, {}))}, invalid).error().full_message(),
            "Choose a GitHub repository as owner/name");
  cancel_ = true;
  EXPECT_EQ(fetch_with({gh_call(0, gh_page(200, {}))}).error().full_message(), "GitHub check was cancelled");
  // The log was cleared before both attempts, so this covers the invalid watch as well as the
  // cancel.
  EXPECT_TRUE(gh_.calls().empty());
}

TEST_F(GithubFetch, CancelStopsASlowGhAndLeavesNoProcess) {
  // The fake leaves its process id here while it sleeps, which tells the test that gh is really
  // running.
  const fs::path pid_file = gh_.program().parent_path() / "sleeping.pid";
  gh_.answer_with({{{"args", {"api"}}, {"sleep", 3600}, {"stdout", gh_page(200, {})}}});
  // Empty until the thread stores its result.
  std::optional<Result<PollBatch>> batch;
  std::thread check([&] { batch = fetch(gh_.program(), root_.path(), kWatch, state_, cancel_); });
  // The file can exist for a moment before the number is in it, so its size is checked too;
  // std::stoi throws on an empty string.
  corvandel::testing::wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
  const pid_t pid = std::stoi(corvandel::testing::read_file(pid_file));
  cancel_ = true;
  // The result may be read only after the thread has ended. The fake would sleep for an hour, so a
  // quick return shows that the cancel ended it.
  check.join();
  ASSERT_FALSE(*batch);
  // A cancel during the call has a different message from one that was set before gh started.
  EXPECT_EQ(batch->error().full_message(), "GitHub check was cancelled or exceeded its time/output limit");
  EXPECT_FALSE(corvandel::testing::process_alive(pid));
}

TEST(GithubPollItems, TheRemoteMustStillNameTheWatchedRepository) {
  FakeGh gh;
  GithubProject project;  // origin: owner/name
  gh.answer_with({{{"args", {"api"}}, {"stdout", gh_page(200, {})}}});
  const auto client = corvandel::github::testing::client_for(project.root());
  PollState state;
  state.activated_at = state.cursor_at = kJan1;
  std::atomic<bool> cancel{false};
  // The watch was saved for another repository than the one origin names now.
  GithubWatch watch{"origin", "owner/other", Resource::Issue, Activity::Updated, {}};
  auto moved = poll_items(client, watch, state, cancel);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().full_message(), "The GitHub remote changed. Review and save the watch again");
  // The remote is compared first, so nothing is asked about either repository.
  EXPECT_TRUE(gh.calls().empty());

  // Repository names are compared without regard to case, so this still matches owner/name.
  watch.repository = "Owner/Name";
  auto same = poll_items(client, watch, state, cancel);
  ASSERT_TRUE(same) << same.error().full_message();
  ASSERT_EQ(gh.calls().size(), 1u);
  EXPECT_EQ(fs::path(gh.calls()[0]["cwd"].get<std::string>()), fs::canonical(project.root()));
  // The request uses the spelling of the watch, not that of the remote.
  EXPECT_TRUE(gh.argv()[0][1].starts_with("/repos/Owner/Name/issues?"));
}

}  // namespace
}  // namespace corvandel::automations::github_trigger
