/*
 * Checks how watches, triggers, events and poll states are validated, described and carried to and
 * from JSON text. Case tables change a fresh sample or supply raw text, and small helpers fold
 * success or failure into one string, so a single comparison covers both. The expected texts pin
 * exact error wording, key order and limits. Strictness differs by type: a trigger refuses unknown
 * keys, while events and poll states skip them.
 */
#include "core/automation/github_trigger/github_trigger.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::automations::github_trigger {
namespace {

using nlohmann::ordered_json;

// Passes all checks of validate(), so a case that changes one field fails for that field alone. It
// carries two labels to show how description() joins them.
GithubWatch sample_watch() {
  return {"origin", "acme/tools", Resource::PullRequest, Activity::Updated, {"urgent", "p1"}};
}

// Wins over the template below for Result<void>, since overload resolution prefers a non-template
// on an equal match. It reads message(), where the template reads full_message().
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message(); }

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().full_message();
}

// A case expects the message of the first check that fails: remote, then repository, then labels.
// Two cases break two fields at once to pin that order.
TEST(GithubWatchValidate, ChecksRemoteRepositoryAndLabelsInOrder) {
  using Change = std::function<void(GithubWatch&)>;
  struct Case {
    const char* what;
    Change change;
    const char* expected;
  };
  const char* remote = "Choose a configured GitHub remote";
  const char* repository = "Choose a GitHub repository as owner/name";
  const char* labels = "Use at most 10 nonempty labels, each at most 100 bytes without commas or control characters";
  // The inner lambda copies its argument, because it runs in the loop below, after the factory's
  // parameter is gone.
  auto repo = [](std::string text) { return [text](GithubWatch& w) { w.repository = text; }; };
  auto label_list = [](std::vector<std::string> list) { return [list](GithubWatch& w) { w.labels = list; }; };
  // Limits are tried on both sides: 200 and 201 bytes for a remote, 100 and 101 for an owner, a
  // name or a label, 10 and 11 labels. Ten equal labels pass, so duplicates are not refused, and
  // eleven fail, so they are not merged before counting. A label of spaces alone counts as empty,
  // while spaces around text pass. U+0085 is a control character outside ASCII, which a test for
  // bytes below 0x20 would miss.
  const Case cases[] = {
      {"valid", [](GithubWatch&) {}, "ok"},
      {"remote 200 bytes", [](GithubWatch& w) { w.remote = std::string(200, 'r'); }, "ok"},
      {"remote 201 bytes", [](GithubWatch& w) { w.remote = std::string(201, 'r'); }, remote},
      {"empty remote", [](GithubWatch& w) { w.remote = ""; }, remote},
      {"remote with leading hyphen", [](GithubWatch& w) { w.remote = "-origin"; }, remote},
      {"remote with tab", [](GithubWatch& w) { w.remote = "or\tigin"; }, remote},
      {"remote with U+0085", [](GithubWatch& w) { w.remote = "or\u0085igin"; }, remote},
      {"bad remote hides bad repository",
       [](GithubWatch& w) {
         w.remote = "";
         w.repository = "acme";
       },
       remote},
      {"a.b/c_d-e", repo("a.b/c_d-e"), "ok"},
      {"A1/B2", repo("A1/B2"), "ok"},
      {"100-byte owner and name", repo(std::string(100, 'o') + "/" + std::string(100, 'n')), "ok"},
      {"101-byte owner", repo(std::string(101, 'o') + "/tools"), repository},
      {"101-byte name", repo("acme/" + std::string(101, 'n')), repository},
      {"one part", repo("acme"), repository},
      {"three parts", repo("acme/tools/x"), repository},
      {"empty owner", repo("/tools"), repository},
      {"empty name", repo("acme/"), repository},
      {"owner with leading hyphen", repo("-acme/tools"), repository},
      {"name with leading hyphen", repo("acme/-tools"), repository},
      {"space", repo("acme/to ols"), repository},
      {"non-ASCII letter", repo("acm\u00e9/tools"), repository},
      {"bad repository hides bad labels",
       [](GithubWatch& w) {
         w.repository = "acme";
         w.labels = {","};
       },
       repository},
      {"no labels", label_list({}), "ok"},
      {"10 labels", label_list(std::vector<std::string>(10, "l")), "ok"},
      {"11 labels", label_list(std::vector<std::string>(11, "l")), labels},
      {"label of two spaces", label_list({"  "}), labels},
      {"label with comma", label_list({"a,b"}), labels},
      {"label with line feed", label_list({"a\nb"}), labels},
      {"label of 100 bytes", label_list({std::string(100, 'l')}), "ok"},
      {"label of 101 bytes", label_list({std::string(101, 'l')}), labels},
      {"label with spaces around", label_list({" urgent "}), "ok"},
  };
  for (const auto& c : cases) {
    GithubWatch watch = sample_watch();
    c.change(watch);
    EXPECT_EQ(outcome(watch.validate()), c.expected) << c.what;
  }
}

// Covers both resources and both activities. An empty label list reads as "any", and the last line
// has no line feed after it.
TEST(GithubWatchDescription, DescribesTheWatchInFourLines) {
  EXPECT_EQ(sample_watch().description(),
            "GitHub acme/tools \u00b7 pull requests \u00b7 new or updated\n"
            "Remote: origin\n"
            "Required labels: urgent, p1\n"
            "Authors: repository owners, members and collaborators");
  const GithubWatch issues{"upstream", "a/b", Resource::Issue, Activity::Opened, {}};
  EXPECT_EQ(issues.description(),
            "GitHub a/b \u00b7 issues \u00b7 newly opened\n"
            "Remote: upstream\n"
            "Required labels: any\n"
            "Authors: repository owners, members and collaborators");
}

// Runs text through parsing, reading and writing, and returns the first error or the compact
// rewrite. The ordered type keeps the writer's key order; plain nlohmann::json would sort the
// keys, putting `activity` ahead of `remote`.
std::string read_trigger_text(std::string_view text) {
  auto value = util::parse_strict(text);
  if (!value) return value.error().full_message();
  auto trigger = read_trigger(*value);
  if (!trigger) return trigger.error().full_message();
  return util::to_compact(ordered_json(*trigger));
}

TEST(TriggerJson, WritesKindFirstAndRefusesWhatItDoesNotKnow) {
  // Spelled in the writer's own key order and spacing, so the same text serves as input and as
  // expected output.
  const std::string watch =
      R"({"remote":"origin","repository":"acme/tools","resource":"pullRequest","activity":"updated","labels":[]})";
  struct Case {
    std::string text;
    std::string expected;
  };
  // The second case puts `watch` ahead of `kind` and expects them swapped on output, so the kind
  // is found wherever it stands. A fault inside the watch carries its path, field by field,
  // whereas one at the top level has no prefix.
  const Case cases[] = {
      {R"({"kind":"interval"})", R"({"kind":"interval"})"},
      {R"({"watch":)" + watch + R"(,"kind":"github"})", R"({"kind":"github","watch":)" + watch + "}"},
      {R"({"kind":"github"})", "missing field `watch`"},
      {R"({"kind":"github","watch":)" + watch + R"(,"labels":[]})", "unknown field `labels`, expected `watch`"},
      {R"({"kind":"schedule"})", "unknown variant `schedule`, expected `interval` or `github`"},
      {R"({"watch":)" + watch + "}", "missing field `kind`"},
      {R"({"kind":"github","watch":{"remote":"origin","repository":"acme/tools","resource":"issue",)"
       R"("activity":"opened"}})",
       "field `watch`: missing field `labels`"},
      {R"({"kind":"github","watch":{"remote":"origin","repository":"acme/tools","resource":"issues",)"
       R"("activity":"opened","labels":[]}})",
       "field `watch`: field `resource`: unknown variant `issues`, expected `issue` or `pullRequest`"},
      {R"({"kind":"github","watch":{"remote":"origin","repository":"acme/tools","resource":"issue",)"
       R"("activity":"closed","labels":[]}})",
       "field `watch`: field `activity`: unknown variant `closed`, expected `opened` or `updated`"},
      {"\"interval\"", "invalid type: string \"interval\", expected internally tagged enum Trigger"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_trigger_text(c.text), c.expected) << c.text;
}

// The key holds the lower-case repository, the number and the creation time, while the repository
// field keeps its capitals. The snowman in the title must come out of the writer as raw UTF-8, not
// as an escape.
GithubEvent sample_event() {
  return {"acme/tools:12:1700000000000",
          "Acme/Tools",
          Resource::Issue,
          Activity::Opened,
          12,
          "Crash \u2603",
          "Steps",
          true,
          "https://github.com/Acme/Tools/issues/12",
          "octo",
          {"bug", "p1"},
          1'700'000'000'000,
          1'700'000'500'000};
}

TEST(GithubEventJson, RoundTripsAndNeedsEveryKey) {
  const std::string text = to_compact_json(sample_event());
  EXPECT_EQ(text,
            R"({"key":"acme/tools:12:1700000000000","repository":"Acme/Tools","resource":"issue",)"
            R"("activity":"opened","number":12,"title":"Crash ☃","body":"Steps","bodyTruncated":true,)"
            R"("url":"https://github.com/Acme/Tools/issues/12","author":"octo","labels":["bug","p1"],)"
            R"("createdAt":1700000000000,"updatedAt":1700000500000})");
  auto read = parse_github_event(text);
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, sample_event());

  const nlohmann::json full = nlohmann::json::parse(text);
  for (const auto& [key, _] : full.items()) {
    // Erasing from a copy leaves the object being iterated untouched. With just one key gone, the
    // error must name it, so a field that became optional would fail here.
    nlohmann::json missing = full;
    missing.erase(key);
    EXPECT_EQ(outcome(parse_github_event(missing.dump())), "missing field `" + key + "`");
  }
  nlohmann::json extra = full;
  extra["state"] = "open";
  EXPECT_EQ(outcome(parse_github_event(extra.dump())), "ok");
  nlohmann::json negative = full;
  negative["number"] = -1;
  EXPECT_EQ(outcome(parse_github_event(negative.dump())), "field `number`: invalid value: integer `-1`, expected u64");
}

TEST(PollStateJson, WritesNullsReadsMissingOptionalsAndSkipsOtherKeys) {
  PollState fresh{"a1", "0123abcd-89ef-4a5b-8c6d-0123456789ef", 1000, 2000, std::nullopt, std::nullopt, 0, 0,
                  std::nullopt, std::nullopt};
  EXPECT_EQ(to_compact_json(fresh),
            R"({"automationId":"a1","generation":"0123abcd-89ef-4a5b-8c6d-0123456789ef","activatedAt":1000,)"
            R"("cursorAt":2000,"lastCheckedAt":null,"error":null,"failures":0,"pending":0,"etag":null,)"
            R"("etagEndpoint":null})");
  PollState checked = fresh;
  checked.last_checked_at = 3000;
  checked.error = "Rate limited. Will retry with backoff.";
  // The largest value that 32 unsigned bits hold; the table below refuses 4294967296, one more.
  checked.failures = 4'294'967'295u;
  checked.pending = 7;
  checked.etag = "W/\"x\"";
  checked.etag_endpoint = "/repos/acme/tools/issues";
  auto read = parse_poll_state(to_compact_json(checked));
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, checked);

  struct Case {
    const char* text;
    const char* expected;
  };
  // The first case leaves out all four nullable keys and still reads, while a missing counter is
  // an error. A whole number written as 1.0 is refused for an integer field. The repeated key is
  // reported even though other required keys are absent too.
  const Case cases[] = {
      {R"({"automationId":"a1","generation":"g","activatedAt":1,"cursorAt":2,"failures":0,"pending":0,"x":1})", "ok"},
      {R"({"automationId":"a1","generation":"g","activatedAt":1,"cursorAt":2,"pending":0})",
       "missing field `failures`"},
      {R"({"automationId":"a1","generation":"g","activatedAt":1,"cursorAt":2,"failures":4294967296,"pending":0})",
       "field `failures`: invalid value: integer `4294967296`, expected u32"},
      {R"({"automationId":"a1","generation":"g","activatedAt":1.0,"cursorAt":2,"failures":0,"pending":0})",
       "field `activatedAt`: invalid type: floating point `1.0`, expected i64"},
      {R"({"automationId":"a1","automationId":"a2"})", "duplicate field `automationId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_poll_state(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace corvandel::automations::github_trigger
