// The readers of one check: gh's answer with its header blocks, the next
// page link, the request's first endpoint, and a page of items as a watch
// sees it.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/github_trigger/poll.h"

namespace corvandel::automations::github_trigger {
namespace {

using nlohmann::json;

// These four instants work together in the item tests: activation at new year, the sample item
// created on kJan2 and updated on kJan3, and kDec31 as a cursor that lies before the activation.
constexpr std::int64_t kNewYear2025Ms = 1735689600000;   // 2025-01-01T00:00:00Z
constexpr std::int64_t kJan2 = 1735787045000;   // 2025-01-02T03:04:05Z
constexpr std::int64_t kJan3 = 1735862400000;   // 2025-01-03T00:00:00Z
constexpr std::int64_t kDec31 = 1735603200000;  // 2024-12-31T00:00:00Z

TEST(GithubResponse, ReadsTheLastHeaderBlockAndItsBody) {
  // Header names come back in lower case and values without surrounding spaces. A name ends at the
  // first colon, so `A: b:c` gives `b:c`, and a line without a colon is skipped. The status may
  // stand without a reason phrase and with a plus sign. CRLF turns into LF in the body as well. A
  // body that is just `HTTP` stays a body rather than opening another block.
  struct Case {
    std::string output;
    std::uint16_t status;
    std::map<std::string, std::string> headers;
    std::string body;
  } cases[] = {
      {"HTTP/2.0 200 OK\r\nETag: \"a\"\r\nLink:  <x>; rel=\"next\" \r\n\r\n[1]",
       200,
       {{"etag", "\"a\""}, {"link", "<x>; rel=\"next\""}},
       "[1]"},
      // A redirect's block comes first; the answer is the last block.
      {"HTTP/1.1 302 Found\r\nLocation: y\r\n\r\nHTTP/2.0 200 OK\r\nX-Poll-Interval: 60\r\n\r\n[]",
       200,
       {{"x-poll-interval", "60"}},
       "[]"},
      // Of two equal names the later line wins, whatever their case.
      {"HTTP/2.0 304 Not Modified\nETag: first\netag: second\nno colon here\n\n", 304, {{"etag", "second"}}, ""},
      {"HTTP/2.0 +200\n\nHTTP", 200, {}, "HTTP"},
      {"HTTP/2.0 200\r\nA: b:c\r\n\r\nline\r\nnext", 200, {{"a", "b:c"}}, "line\nnext"},
  };
  for (const Case& c : cases) {
    auto answer = response(c.output);
    ASSERT_TRUE(answer) << c.output << ": " << answer.error().full_message();
    EXPECT_EQ(answer->status, c.status) << c.output;
    EXPECT_EQ(answer->headers, c.headers) << c.output;
    EXPECT_EQ(answer->body, c.body) << c.output;
  }
}

TEST(GithubResponse, RefusesMissingOrMalformedHeaders) {
  const std::string huge = "HTTP/2.0 200 OK\nX: " + std::string(65536, 'a') + "\n\n[]";
  // Without a blank line there is no header block at all, which is a different error from a block
  // that does not start as expected. The status is unsigned, so the sign in -1 is an invalid
  // digit, while 65536 is one more than 16 bits can hold and counts as too large.
  struct Case {
    std::string output;
    std::string root;
  } cases[] = {
      {"", "GitHub returned no HTTP response headers"},
      {"HTTP/2.0 200 OK\r\n[]", "GitHub returned no HTTP response headers"},
      {"HTTP\n\n[]", "GitHub response headers are invalid"},
      {"<html>\n\n", "GitHub response headers are invalid"},
      {huge, "GitHub response headers are invalid"},
      {"HTTP/2.0\n\n[]", "GitHub status is unavailable"},
      {"HTTP/2.0 OK\n\n[]", "invalid digit found in string"},
      {"HTTP/2.0 -1\n\n[]", "invalid digit found in string"},
      {"HTTP/2.0 65536\n\n[]", "number too large to fit in target type"},
      // Every block must read, not only the last.
      {"HTTP/1.1 abc\n\nHTTP/2.0 200\n\n[]", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto answer = response(c.output);
    ASSERT_FALSE(answer) << c.output.substr(0, 40);
    EXPECT_EQ(answer.error().full_message(), c.root) << c.output.substr(0, 40);
  }
}

TEST(GithubResponse, FindsTheNextPageLink) {
  // The relation must be `next` in quotes; its place among the parameters and links does not
  // matter, and the first match wins. Having no such link is an ordinary outcome, given as nullopt
  // and not as an error.
  struct Case {
    std::string link;
    std::optional<std::string> next;
  } cases[] = {
      {"<https://a/1>; rel=\"next\", <https://a/9>; rel=\"last\"", "https://a/1"},
      {"<https://a/9>; rel=\"last\", <https://a/2>; rel=\"next\"", "https://a/2"},
      {" <https://a/3> ; foo=bar ; rel=\"next\" ", "https://a/3"},
      {"<https://a/4>; rel=\"next\", <https://a/5>; rel=\"next\"", "https://a/4"},
      {"<https://a/6>; rel=next", std::nullopt},
      {"<https://a/7>; rel=\"prev\"", std::nullopt},
      {"rel=\"next\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(next_link(c.link), c.next) << c.link;
}

// Defaults to updated issues, so a case names the resource or activity only where it matters. The
// repository matches the one in item()'s URL; changing one without the other makes parse_items
// refuse the page.
GithubWatch watch_of(std::vector<std::string> labels, Resource resource = Resource::Issue,
                     Activity activity = Activity::Updated) {
  return GithubWatch{"origin", "acme/tools", resource, activity, std::move(labels)};
}

TEST(GithubRequest, FirstEndpointStartsOneSecondBeforeTheCursor) {
  // The cursor is 03:04:05.678; one second less is 03:04:04.678, and the fraction is dropped to
  // give 03:04:04. Colons and commas are percent-encoded and spaces become plus signs. With no
  // labels the parameter is left out, as the next check shows.
  EXPECT_EQ(*first_page_endpoint(watch_of({"ui", "good first issue"}), 1735787045678),
            "/repos/acme/tools/issues?state=all&sort=updated&direction=asc&per_page=100"
            "&since=2025-01-02T03%3A04%3A04Z&labels=ui%2Cgood+first+issue");
  EXPECT_EQ(*first_page_endpoint(watch_of({}), kNewYear2025Ms),
            "/repos/acme/tools/issues?state=all&sort=updated&direction=asc&per_page=100"
            "&since=2024-12-31T23%3A59%3A59Z");
  // One second before LLONG_MIN does not fit in 64 bits, and LLONG_MAX milliseconds lies hundreds
  // of millions of years ahead, so both must give an error instead of an endpoint.
  for (std::int64_t cursor : {LLONG_MIN, LLONG_MAX}) {
    auto endpoint = first_page_endpoint(watch_of({}), cursor);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().full_message(), "GitHub cursor is invalid");
  }
}

TEST(GithubItems, StampReadsAnyOffsetAsUtcMilliseconds) {
  // Member `a` is 05:04:05.678 at two hours ahead of UTC, which is 03:04:05.678 UTC, hence kJan2 +
  // 678.
  const json item = {
      {"a", "2025-01-02T05:04:05.678+02:00"}, {"b", "2025-01-02T03:04:05Z"}, {"c", 5}, {"d", "yesterday"}};
  EXPECT_EQ(*stamp(item, "a"), kJan2 + 678);
  EXPECT_EQ(*stamp(item, "b"), kJan2);
  for (const char* member : {"c", "missing"}) {
    EXPECT_EQ(stamp(item, member).error().full_message(), "GitHub item has no valid timestamp") << member;
  }
  EXPECT_FALSE(stamp(item, "d"));
  EXPECT_EQ(stamp(json::array(), "a").error().full_message(), "GitHub item has no valid timestamp");
}

// Accepted by an updated issue watch without labels that was activated at new year, so a case can
// change one thing and tie the outcome to it. The labels here are plain strings; parse_items also
// takes objects with a `name`.
json item() {
  return {{"number", 12},
          {"title", "Fix it"},
          {"body", "Steps"},
          {"body_truncated", false},
          {"html_url", "https://github.com/acme/tools/issues/12"},
          {"author", "octo"},
          {"author_association", "MEMBER"},
          {"labels", {"UI", "bug"}},
          {"created_at", "2025-01-02T03:04:05Z"},
          {"updated_at", "2025-01-03T00:00:00Z"},
          {"is_pull_request", false}};
}

// Keeps the two instants apart because they do different work: activation decides which items are
// too old, while the cursor is the lowest value the returned cursor can take.
PollState state_at(std::int64_t activated, std::int64_t cursor) {
  PollState state;
  state.automation_id = "a";
  state.generation = "g";
  state.activated_at = activated;
  state.cursor_at = cursor;
  return state;
}

TEST(GithubItems, AcceptedItemBecomesAnEventWithCutAndCleanedText) {
  json accepted = item();
  // The explicit length keeps the NUL; a plain literal would end at it. The NUL comes out as
  // U+FFFD.
  accepted["title"] = std::string("a\0b", 3);
  // 8,190 bytes plus the two of the first é make 8,192, which is what survives. The cut sets
  // body_truncated although the item itself says false.
  accepted["body"] = std::string(8190, 'x') + "\xC3\xA9\xC3\xA9";  // 8,194 bytes: cut before the second é
  // These are 101 bytes, and the two-byte é would straddle the 100-byte limit, so it is dropped
  // whole and 99 remain.
  accepted["author"] = std::string(99, 'o') + "\xC3\xA9";
  accepted["labels"] = json::array({{{"name", "ui"}}, std::string(101, 'l')});
  // Host, owner and name match without regard to case. The event keeps the URL's spelling, while
  // its repository takes the watch's.
  accepted["html_url"] = "https://GitHub.com/Acme/Tools/issues/12";
  auto page = parse_items(watch_of({"UI"}), state_at(kNewYear2025Ms, kNewYear2025Ms), json::array({accepted}));
  ASSERT_TRUE(page) << page.error().full_message();
  ASSERT_EQ(page->events.size(), 1u);
  const GithubEvent& event = page->events[0];
  // An updated watch puts the update time in the key, so a later update of the same item gives a
  // new key.
  EXPECT_EQ(event.key, "acme/tools:12:" + std::to_string(kJan3));
  EXPECT_EQ(event.repository, "acme/tools");
  EXPECT_EQ(event.resource, Resource::Issue);
  EXPECT_EQ(event.activity, Activity::Updated);
  EXPECT_EQ(event.number, 12u);
  // The literal is split because a hex escape runs on through hex digits and would take in the
  // `b`.
  EXPECT_EQ(event.title,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(event.body, std::string(8190, 'x') + "\xC3\xA9");
  EXPECT_TRUE(event.body_truncated);
  EXPECT_EQ(event.author, std::string(99, 'o'));
  EXPECT_EQ(event.labels, (std::vector<std::string>{"ui", std::string(100, 'l')}));
  EXPECT_EQ(event.url, "https://GitHub.com/Acme/Tools/issues/12");
  EXPECT_EQ(event.created_at, kJan2);
  EXPECT_EQ(event.updated_at, kJan3);
  EXPECT_EQ(page->cursor, kJan3);

  // An opened watch keys the item by its creation; null texts are empty.
  json pull = item();
  pull.erase("is_pull_request");
  pull["pull_request"] = json::object();
  pull["html_url"] = "https://github.com/acme/tools/pull/12";
  pull["title"] = nullptr;
  pull["body"] = nullptr;
  pull["body_truncated"] = true;
  page =
      parse_items(watch_of({}, Resource::PullRequest, Activity::Opened), state_at(kNewYear2025Ms, kNewYear2025Ms), json::array({pull}));
  ASSERT_TRUE(page) << page.error().full_message();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].key, "acme/tools:12:" + std::to_string(kJan2));
  EXPECT_EQ(page->events[0].title, "");
  EXPECT_EQ(page->events[0].body, "");
  EXPECT_TRUE(page->events[0].body_truncated);
}

TEST(GithubItems, SkippedItemsStillMoveTheCursor) {
  // The association is compared exactly, labels without regard to case, and every label of the
  // watch must be on the item. An updated watch accepts an item created before activation if its
  // update came later, while an opened watch goes by creation.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    GithubWatch watch;
    bool accepted;
  } cases[] = {
      {"contributor", [](json& i) { i["author_association"] = "CONTRIBUTOR"; }, watch_of({}), false},
      {"lower-case member", [](json& i) { i["author_association"] = "member"; }, watch_of({}), false},
      {"no association", [](json& i) { i.erase("author_association"); }, watch_of({}), false},
      {"pull request on an issue watch", [](json& i) { i["is_pull_request"] = true; }, watch_of({}), false},
      {"null pull_request is an issue",
       [](json& i) {
         i.erase("is_pull_request");
         i["pull_request"] = nullptr;
       },
       watch_of({}), true},
      {"issue on a pull request watch", [](json&) {}, watch_of({}, Resource::PullRequest), false},
      {"updated before activation",
       [](json& i) {
         // Both times move, because a creation later than the update would fail the page instead
         // of skipping the item. The update is one second before activation but after the cursor,
         // so activation is what rules it out.
         i["updated_at"] = "2024-12-31T23:59:59Z";
         i["created_at"] = "2024-12-30T00:00:00Z";
       },
       watch_of({}), false},
      {"created before activation, opened", [](json& i) { i["created_at"] = "2024-12-30T00:00:00Z"; },
       watch_of({}, Resource::Issue, Activity::Opened), false},
      {"created before activation, updated", [](json& i) { i["created_at"] = "2024-12-30T00:00:00Z"; }, watch_of({}),
       true},
      {"missing a watch label", [](json&) {}, watch_of({"ui", "p1"}), false},
      {"created at the first supported instant", [](json& i) { i["created_at"] = "2000-01-01T00:00:00Z"; },
       watch_of({}), true},
      {"label case differs", [](json&) {}, watch_of({"ui", "BUG"}), true},
  };
  for (const Case& c : cases) {
    json changed = item();
    c.change(changed);
    auto page = parse_items(c.watch, state_at(kNewYear2025Ms, kDec31), json::array({changed}));
    ASSERT_TRUE(page) << c.what << ": " << page.error().full_message();
    EXPECT_EQ(page->events.size(), c.accepted ? 1u : 0u) << c.what;
    const std::int64_t updated = *stamp(changed, "updated_at");
    // If a skipped item left the cursor alone, the next check would ask from the same point and
    // could get the same items again.
    EXPECT_EQ(page->cursor, std::max(kDec31, updated)) << c.what;
  }
}

TEST(GithubItems, MalformedItemsFailThePage) {
  // A creation after the update gives the same message as a time outside the supported range. A
  // number has to be a positive JSON integer, so 12.0 and "12" fail. The URL must be https on
  // github.com, without port, user, query or fragment, and its path must name the watch's
  // repository, the right kind and the item's own number. The dotted path resolves to
  // /acme/other/issues/12, which is another repository.
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  } cases[] = {
      {[](json& i) { i["updated_at"] = 5; }, "GitHub item has no valid timestamp"},
      {[](json& i) { i.erase("created_at"); }, "GitHub item has no valid timestamp"},
      {[](json& i) { i["created_at"] = "1999-12-31T23:59:59Z"; },
       "GitHub item timestamps are outside the supported range"},
      {[](json& i) { i["updated_at"] = "2101-01-01T00:00:00.001Z"; },
       "GitHub item timestamps are outside the supported range"},
      {[](json& i) { i["created_at"] = "2025-01-04T00:00:00Z"; },
       "GitHub item timestamps are outside the supported range"},
      {[](json& i) { i["labels"] = "ui"; }, "GitHub item labels are unavailable"},
      {[](json& i) { i["labels"] = json::array({7}); }, "Invalid GitHub label"},
      {[](json& i) {
         i["labels"] = json::array({{{"id", 1}}});
       },
       "Invalid GitHub label"},
      {[](json& i) { i["number"] = 0; }, "GitHub item has no number"},
      {[](json& i) { i["number"] = -4; }, "GitHub item has no number"},
      {[](json& i) { i["number"] = 12.0; }, "GitHub item has no number"},
      {[](json& i) { i["number"] = "12"; }, "GitHub item has no number"},
      {[](json& i) { i["html_url"] = nullptr; }, "GitHub item has no valid URL: relative URL without a base"},
      {[](json& i) { i["html_url"] = "https://github.com/acme/other/issues/12"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://github.com/acme/tools/pull/12"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://github.com/acme/tools/issues/13"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "http://github.com/acme/tools/issues/12"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://github.com.evil.test/acme/tools/issues/12"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://github.com:8443/acme/tools/issues/12"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://u:p@github.com/acme/tools/issues/12"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://github.com/acme/tools/issues/12?x=1"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://github.com/acme/tools/issues/12#c"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {[](json& i) { i["html_url"] = "https://github.com/acme/tools/issues/12/../../../other/issues/12"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
  };
  for (const Case& c : cases) {
    json changed = item();
    c.change(changed);
    // The sound item comes first, so an error shows that one bad item fails the whole page rather
    // than being dropped.
    auto page = parse_items(watch_of({}), state_at(kNewYear2025Ms, kNewYear2025Ms), json::array({item(), changed}));
    ASSERT_FALSE(page) << c.message;
    EXPECT_EQ(page.error().full_message(), c.message) << changed.dump();
  }
  EXPECT_EQ(parse_items(watch_of({}), state_at(kNewYear2025Ms, kNewYear2025Ms), json::object()).error().full_message(),
            "GitHub returned an unexpected issue list");
  EXPECT_EQ(parse_items(watch_of({}), state_at(kNewYear2025Ms, kNewYear2025Ms), json::array({item(), 5})).error().full_message(),
            "GitHub item has no valid timestamp");
  // Parentheses choose the conversion from the vector; with braces, nlohmann may wrap it in an
  // array of one element. The hundred items are equal, so repeats on a page are no error. The
  // limit matches the per_page=100 of the first endpoint.
  const json full(std::vector<json>(100, item()));
  EXPECT_TRUE(parse_items(watch_of({}), state_at(kNewYear2025Ms, kNewYear2025Ms), full));
  json over = full;
  over.push_back(item());
  EXPECT_EQ(parse_items(watch_of({}), state_at(kNewYear2025Ms, kNewYear2025Ms), over).error().full_message(),
            "GitHub page exceeded 100 items");
}

}  // namespace
}  // namespace corvandel::automations::github_trigger
