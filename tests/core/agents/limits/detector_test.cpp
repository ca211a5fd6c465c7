/*
 * Feeds terminal output to LimitDetector and checks which limit events come back, when repeats are
 * held back, and what text and reset time an event carries. A detector keeps state between feeds:
 * the unfinished line, an open code fence and what it has already reported. Tests of repeats and
 * fences therefore feed one detector several times, while events_of starts a fresh one on each
 * call. Time is passed in through feed_at, which keeps results independent of the clock; one test
 * at the end covers feed, which reads the clock itself.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/limits/limits.h"
#include "core/base/util/text.h"
#include "tests/support/test_support.h"

namespace corvandel::limits {
namespace {

using model::AgentName;

// The reset time 1705330800 used below lies 7200 seconds, or two hours, after this moment.
constexpr std::uint64_t kNow = 1'705'323'600;  // 2024-01-15 13:00 UTC

// Every event a fresh detector reports for the pieces fed in order.
std::vector<LimitEvent> events_of(AgentName agent, const std::vector<std::string_view>& pieces,
                                  std::uint64_t now = kNow) {
  LimitDetector detector(agent);
  std::vector<LimitEvent> events;
  for (std::string_view piece : pieces) {
    // A feed returns at most one event, so a piece holding two reports adds only one entry to the
    // list.
    if (auto event = detector.feed_at(piece, now)) events.push_back(std::move(*event));
  }
  return events;
}

// The pieces are views into text, so the caller's buffer must outlive the returned vector.
std::vector<std::string_view> bytes_of(std::string_view text) {
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  return bytes;
}

// Fed whole, cut at every byte into two pieces, and a byte at a time, the
// output gives the same events.
void expect_same_for_every_split(AgentName agent, std::string_view output, const std::vector<LimitEvent>& expected) {
  // ASSERT stops this helper at the first mismatch, which avoids one failure per cut position. It
  // leaves only the helper, so the calling test goes on with its next agent.
  ASSERT_EQ(events_of(agent, {output}), expected) << "fed whole";
  // Both ends are included, so an empty first piece and an empty second piece are tried as well.
  for (std::size_t cut = 0; cut <= output.size(); ++cut) {
    ASSERT_EQ(events_of(agent, {output.substr(0, cut), output.substr(cut)}), expected) << "cut at byte " << cut;
  }
  ASSERT_EQ(events_of(agent, bytes_of(output)), expected) << "fed a byte at a time";
}

LimitEvent event(AgentName agent, LimitKind kind, Confidence confidence, std::string matched,
                 std::optional<std::uint64_t> resets = std::nullopt, std::uint64_t at = kNow) {
  return LimitEvent{agent, kind, LimitSource::PtyPattern, confidence, resets, std::move(matched), at};
}

// Some literals are split in the middle of a word because a hex escape swallows every hex digit
// after it: "\xaf" followed directly by "c" would be read as one longer escape.
TEST(LimitDetectorStreaming, ChunkBoundariesNeverChangeTheResult) {
  // Quoted, commented, diffed and fenced limit texts around one real
  // report; escape sequences, multi-byte characters and invalid bytes
  // where a cut hurts most.
  const std::string claude =
      "Welcome back \xe2\x80\x94 \xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac\r\n"
      "> Claude AI usage limit reached\r\n"
      "  // 5-hour limit reached, see docs\r\n"
      "```text\r\n5-hour limit reached\r\nYou\xe2\x80\x99ve hit your weekly limit\r\n```\r\n"
      "\x1b]0;claude \xe2\x9c\xb3 working\x07"
      "\x1b[2K\x1b[1G\x1b[1;31m\xe2\x9a\xa0 Claude AI usage limit reached\x1b[0m\r\n"
      "\x1b[2mTip: run /status\x1b[22m\r\n";
  // Only the line with the warning sign is a real report. Its colour codes and the window title
  // before it are gone from the matched text, but the sign itself stays, since leading symbols
  // other than the quote, comment and diff markers do not disqualify a line.
  expect_same_for_every_split(
      AgentName::Claude, claude,
      {event(AgentName::Claude, LimitKind::UsageLimit, Confidence::High, "\xe2\x9a\xa0 Claude AI usage limit reached")});

  // Lines starting with "-", "+" or "#" are ignored even with the exact wording, and the invalid
  // bytes must not disturb the lines after them. That leaves the last line as the single event.
  const std::string codex =
      "Working\xe2\x80\xa6 \xe2\x9c\x93 done\r\n"
      "\xff\xfe bad bytes \xe2\x82 here\n"
      "- You\xe2\x80\x99ve hit your usage limit\r\n"
      "+ insufficient_quota in the fixture\r\n"
      "# You\xe2\x80\x99ve hit your usage limit\r\n"
      "\x1b[1m\xe2\x96\xa0\x1b[0m You\xe2\x80\x99ve hit your usage limit\r\n";
  expect_same_for_every_split(
      AgentName::Codex, codex,
      {event(AgentName::Codex, LimitKind::UsageLimit, Confidence::High, "\xe2\x96\xa0 You\xe2\x80\x99ve hit your usage limit")});

  const std::string hermes =
      "r\xc3\xa9sum\xc3\xa9: na\xc3\xafve caf\xc3\xa9\n"
      "# rate limited (a comment)\n"
      "```\nUsage limit reached | 1700000000\n```\n"
      "\x1b[33mRate limited\x1b[0m \xe2\x80\x94 retry | 1705330800\r\n";
  // The number after the bar becomes the reset time and also stays in the matched text. The fenced
  // line has a bar and a number too, but gives nothing.
  expect_same_for_every_split(AgentName::Hermes, hermes,
                              {event(AgentName::Hermes, LimitKind::RateLimit, Confidence::Medium,
                                     "Rate limited \xe2\x80\x94 retry | 1705330800", 1705330800)});
}

TEST(LimitDetectorStreaming, LinesLongerThanThePendingCapAreExaminedByTheirLastBytes) {
  // 9000 bytes exceed the 8192 that a pending line may hold, so the start of the line is lost. A
  // phrase at the end is still found and one at the start is not, even when the whole line arrives
  // in one feed.
  const std::string filler(9000, 'x');
  const std::string late = filler + " usage limit reached\n";
  const std::string early = "usage limit reached " + filler + "\n";
  const auto expected_late = events_of(AgentName::Hermes, {late});
  ASSERT_EQ(expected_late.size(), 1u);
  EXPECT_TRUE(events_of(AgentName::Hermes, {early}).empty());
  // Both texts are 9021 bytes long, so one loop bound suits both: substr would throw for a cut
  // beyond the end. The step gives ten cuts, from 0 to 8973.
  for (std::size_t cut = 0; cut <= late.size(); cut += 997) {
    std::string_view text = late;
    EXPECT_EQ(events_of(AgentName::Hermes, {text.substr(0, cut), text.substr(cut)}), expected_late) << cut;
    text = early;
    EXPECT_TRUE(events_of(AgentName::Hermes, {text.substr(0, cut), text.substr(cut)}).empty()) << cut;
  }
}

TEST(LimitDetectorStreaming, CharactersSplitBetweenChunksAreDecodedWhole) {
  LimitDetector detector(AgentName::Hermes);
  EXPECT_FALSE(detector.feed_at("caf\xc3", kNow));
  EXPECT_FALSE(detector.feed_at("\xa9 \xe2\x80", kNow));
  // The accented letter is complete by now and shows up in pending, but the two bytes of the
  // unfinished dash are held elsewhere until the third arrives.
  EXPECT_EQ(detector.pending(), "caf\xc3\xa9 ");
  auto found = detector.feed_at("\x94 usage limit reached\n", kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->matched, "caf\xc3\xa9 \xe2\x80\x94 usage limit reached");

  // Bytes that can never become a character are replaced at once.
  auto invalid = events_of(AgentName::Hermes, {"\xe2\x28 usage limit reached \xc3", "\n"});
  ASSERT_EQ(invalid.size(), 1u);
  // \xe2 is replaced because "(" cannot continue it, and \xc3 because the line feed cannot. Only
  // the stray bytes are lost: the bracket stays in the text and the line feed still ends the line.
  EXPECT_EQ(invalid[0].matched, "\xef\xbf\xbd( usage limit reached \xef\xbf\xbd");
}

TEST(LimitDetectorRepeats, AKindIsReportedAgainOnlyAfterSixtySecondsOrMoreConfidently) {
  const std::string medium = "usage limit reached\n";
  const std::string high = "Claude AI usage limit reached\n";
  const std::string rate = "rate limited\n";
  struct Step {
    std::string_view line;
    std::uint64_t at;
    bool reported;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The window is counted from the last report of the same kind, so 1100 is too early after 1060
  // although 100 seconds have passed since the first. Higher confidence gets through inside the
  // window, lower does not. When the clock goes back to 900, an unsigned 900 - 1000 would wrap to
  // a huge gap and look like an expired window; the line must still count as a repeat.
  const Case cases[] = {
      {"59 s apart", {{medium, 1000, true}, {medium, 1059, false}}},
      {"60 s apart", {{medium, 1000, true}, {medium, 1060, true}}},
      {"medium then high", {{medium, 1000, true}, {high, 1010, true}}},
      {"high then medium", {{high, 1000, true}, {medium, 1010, false}}},
      {"each report restarts the window", {{medium, 1000, true}, {medium, 1060, true}, {medium, 1100, false}}},
      {"kinds apart", {{medium, 1000, true}, {rate, 1001, true}, {medium, 1002, false}}},
      {"clock going back", {{medium, 1000, true}, {medium, 900, false}}},
  };
  for (const Case& c : cases) {
    LimitDetector detector(AgentName::Claude);
    for (const Step& step : c.steps) {
      EXPECT_EQ(detector.feed_at(step.line, step.at).has_value(), step.reported) << c.name << " at " << step.at;
    }
  }
}

TEST(LimitDetectorRepeats, OneChunkReturnsItsMostConfidentEvent) {
  LimitDetector detector(AgentName::Claude);
  auto best = detector.feed_at("Claude AI usage limit reached\nRate limited\n", kNow);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->kind, LimitKind::UsageLimit);
  EXPECT_EQ(best->confidence, Confidence::High);
  // The dropped medium event still counts as reported.
  EXPECT_FALSE(detector.feed_at("Rate limited\n", kNow + 1));

  LimitDetector codex(AgentName::Codex);
  auto later = codex.feed_at("insufficient_quota\nYou've hit your usage limit\n", kNow);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, LimitKind::UsageLimit);
  EXPECT_FALSE(codex.feed_at("insufficient_quota\n", kNow + 30));
}

TEST(LimitDetectorText, QuotedCommentedAndFencedLinesNeverMatch) {
  // The marker is looked for after escapes and leading white space are removed. The last row
  // starts with an em space, so skipping ASCII blanks alone would let it match.
  const char* lines[] = {
      "> Claude AI usage limit reached",
      "  >Claude AI usage limit reached",
      "// Claude AI usage limit reached",
      "# Claude AI usage limit reached",
      "+ Claude AI usage limit reached",
      "- Claude AI usage limit reached",
      "\x1b[32m+ Claude AI usage limit reached\x1b[0m",
      "\xe2\x80\x83> Claude AI usage limit reached",
  };
  for (const char* line : lines) {
    EXPECT_TRUE(events_of(AgentName::Claude, {std::string(line) + "\n"}).empty()) << line;
    EXPECT_TRUE(events_of(AgentName::Claude, {line}).empty()) << "unterminated: " << line;
  }

  // One detector runs through these feeds because the fence has to stay open between them. Inside
  // it even the agent's own wording is not reported early, and text on the closing fence line is
  // ignored as well. Matching resumes with the next line.
  LimitDetector detector(AgentName::Claude);
  EXPECT_FALSE(detector.feed_at("```bash\necho 'Claude AI usage limit reached'\n", kNow));
  EXPECT_FALSE(detector.feed_at("Claude AI usage limit reached, still fenced", kNow));
  EXPECT_FALSE(detector.feed_at("\n```Claude AI usage limit reached\n", kNow));
  auto after_fence = detector.feed_at("Claude AI usage limit reached\n", kNow);
  ASSERT_TRUE(after_fence);
  EXPECT_EQ(after_fence->matched, "Claude AI usage limit reached");
}

TEST(LimitDetectorText, EscapesAndCarriageReturnsAreRemoved) {
  // Covers colour codes, a character set switch and a hyperlink. The link's target sits inside the
  // escape sequence and disappears with it, while its visible text "docs" remains.
  auto coloured = events_of(AgentName::Hermes,
                            {"\x1b[1;33mRate\x1b[0m \x1b[4mlimited\x1b[24m\x1b(B \x1b]8;;https://x\x1b\\docs\x1b]8;;\x1b\\\r\r\n"});
  ASSERT_EQ(coloured.size(), 1u);
  EXPECT_EQ(coloured[0].matched, "Rate limited docs");

  // A carriage return inside a line is simply dropped; it neither ends the line nor discards the
  // text before it.
  auto carriage = events_of(AgentName::Hermes, {"Usage limit\r reached\r\n"});
  ASSERT_EQ(carriage.size(), 1u);
  EXPECT_EQ(carriage[0].matched, "Usage limit reached");
}

TEST(LimitDetectorUnterminated, OnlyAgentWordingOfTwentyCharactersCountsBeforeTheLineFeed) {
  // A generic phrase after a redraw waits for its line feed.
  LimitDetector generic(AgentName::Claude);
  // The two escapes erase the line and move the cursor to its first column, which is how a
  // terminal program redraws a line in place.
  EXPECT_FALSE(generic.feed_at("working...\x1b[2K\x1b[1GRate limited by the provider", kNow));
  auto at_line_end = generic.feed_at("\n", kNow);
  ASSERT_TRUE(at_line_end);
  EXPECT_EQ(at_line_end->confidence, Confidence::Medium);

  // The agent's own wording is reported from the text after the last
  // redraw, and the completed line is then a repeat.
  LimitDetector own(AgentName::Claude);
  // The text after the redraw is exactly 20 characters long, the shortest that may be reported
  // before its line feed.
  auto early = own.feed_at("working...\x1b[2K\x1b[1G5-hour limit reached", kNow);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->matched, "5-hour limit reached");
  EXPECT_FALSE(own.feed_at(" \xc2\xb7 resets 3pm\n", kNow));

  struct Case {
    const char* text;
    bool reported;
  };
  // Length is counted in characters after trimming and after escapes are removed. The second row
  // tells characters from bytes: 20 bytes but only 19 characters, so it has to wait.
  const Case cases[] = {
      {"insufficient_quota", false},                  // 18 characters
      {"\xc3\xa9insufficient_quota", false},          // 19 characters in 20 bytes
      {"  x insufficient_quota  ", true},              // 20 once trimmed
      {"\x1b[1m\x1b[0m insufficient_quota", false},  // escapes do not count
  };
  for (const Case& c : cases) {
    LimitDetector detector(AgentName::Codex);
    EXPECT_EQ(detector.feed_at(c.text, kNow).has_value(), c.reported) << c.text;
    // The line feed reports exactly the rows that were held back. For a row already reported, the
    // finished line is a repeat at the same time and stays silent.
    EXPECT_EQ(detector.feed_at("\n", kNow).has_value(), !c.reported) << c.text << " then its line feed";
  }
}

TEST(LimitDetectorText, LettersThatMatchOnlyIgnoringCaseStillReport) {
  // The Kelvin sign and the long s match "k" and "s" when case is ignored.
  struct Case {
    AgentName agent;
    const char* text;
    LimitKind kind;
  };
  // The matched text keeps the unusual letters as they came, so case is ignored for the comparison
  // only. Folding ASCII letters alone would miss these rows.
  const Case cases[] = {
      {AgentName::Claude, "Claude AI u\xc5\xbf" "age limit reached", LimitKind::UsageLimit},
      {AgentName::Codex, "error: in\xc5\xbfufficient_quota", LimitKind::QuotaExhausted},
      {AgentName::Hermes, "OAuth to\xe2\x84\xaa" "en has expired", LimitKind::AuthExpired},
  };
  for (const Case& c : cases) {
    auto line = events_of(c.agent, {std::string(c.text) + "\n"});
    ASSERT_EQ(line.size(), 1u) << c.text;
    EXPECT_EQ(line[0].kind, c.kind);
    EXPECT_EQ(line[0].matched, c.text);
  }
  // Before its line feed, only the agent's own wording counts.
  EXPECT_EQ(events_of(AgentName::Claude, {cases[0].text}).size(), 1u);
  // Rows are picked by position here and just above, so reordering the table changes what is
  // checked.
  EXPECT_EQ(events_of(AgentName::Codex, {cases[1].text}).size(), 1u);
}

TEST(LimitDetectorMemory, PendingKeepsTheLast8192Bytes) {
  LimitDetector ascii(AgentName::Claude);
  // Without a line feed nothing is finished, so the text stays pending and its oldest bytes are
  // dropped.
  EXPECT_FALSE(ascii.feed_at(std::string(10'000, 'a'), kNow));
  EXPECT_EQ(ascii.pending(), std::string(8192, 'a'));

  // 3334 three-byte characters: the cut moves forward to a boundary.
  std::string wide;
  // 3334 characters make 10002 bytes, and keeping the last 8192 would start at offset 1810, inside
  // a character. The next boundary is 1812, which leaves 8190 bytes, or 2730 whole characters.
  for (int i = 0; i < 3334; ++i) wide += "\xe6\x97\xa5";
  LimitDetector detector(AgentName::Claude);
  EXPECT_FALSE(detector.feed_at(wide, kNow));
  EXPECT_EQ(detector.pending().size(), 8190u);
  EXPECT_TRUE(util::is_valid_utf8(detector.pending()));
}

TEST(LimitDetectorEvent, MatchedTextIsMaskedAndCutAt300Bytes) {
  const std::string prefix = "usage limit reached ";
  struct Case {
    std::size_t length;
    bool cut;
  };
  for (const Case c : {Case{300, false}, Case{301, true}, Case{1000, true}}) {
    // Each length must be at least the prefix's 20 bytes, or the unsigned subtraction would wrap.
    // Exactly 300 bytes pass whole, and the truncation mark comes on top of the 300 that are kept.
    const std::string line = prefix + std::string(c.length - prefix.size(), 'x');
    auto found = events_of(AgentName::Hermes, {line + "\n"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].matched, c.cut ? line.substr(0, 300) + " \xe2\x80\xa6[truncated]" : line) << c.length;
  }

  // The cut never splits a character.
  std::string wide = prefix;
  while (wide.size() < 299) wide += "x";
  // The two-byte letter takes bytes 300 and 301, so a cut after 300 would leave half of it. The
  // cut moves back to 299 instead.
  wide += "\xc3\xa9 more";
  auto found = events_of(AgentName::Hermes, {wide + "\n"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].matched, wide.substr(0, 299) + " \xe2\x80\xa6[truncated]");

  // The reset time is read before masking, which takes it with the secret.
  auto masked = events_of(AgentName::Hermes, {"usage limit reached api_key=c0ffee0123456789|1767225600\n"});
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0].matched, "usage limit reached api_key=[REDACTED]");
  EXPECT_EQ(masked[0].resets_at_unix, 1767225600u);
}

TEST(LimitDetectorEvent, FeedUsesTheCurrentTime) {
  LimitDetector detector(AgentName::Hermes);
  // The clock is read before and after the feed, and both comparisons allow equality, so the test
  // holds whether or not a second passes in between.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto found = detector.feed("Authentication required\n");
  ASSERT_TRUE(found);
  EXPECT_GE(found->detected_at_unix, before);
  EXPECT_LE(found->detected_at_unix, static_cast<std::uint64_t>(std::time(nullptr)));
}

}  // namespace
}  // namespace corvandel::limits
