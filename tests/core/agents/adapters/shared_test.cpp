/*
 * Pins down the helpers that turn agent transcripts into handoff documents: reading times, pulling
 * text out of JSON, spotting setup context, counting losses, removing private spans and opening a
 * store read-only. Several tests walk a table and print the input on a mismatch. The handoff tests
 * build messages with user and assistant and pass them through bound to bounded_text_handoff; one
 * feeds ConversationExcerpt message by message and then finishes it into a document. Notes are
 * compared word for word, so rewording one breaks these tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/shared.h"
#include "core/agents/handoff/handoff.h"
#include "core/agents/memory_bridge/memory_bridge.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::shared {
namespace {

using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using namespace std::chrono;

TimePoint at_millis(std::int64_t ms) { return TimePoint(milliseconds(ms)); }

// An integer's size decides its unit: 9999999999 is still seconds, 10000000000 is already
// milliseconds. Negative values clamp to the epoch, while text that is no number, or too large for
// 64 bits, gives no time.
TEST(SharedTimes, IntegersAndRfc3339) {
  struct Case {
    std::string text;
    std::optional<TimePoint> time;
  };
  const Case cases[] = {
      // Seconds, and so beyond the clock's year 2262.
      {"9999999999", std::nullopt},
      {"9223372036", at_millis(9'223'372'036'000)},
      {"10000000000", at_millis(10'000'000'000)},
      {"1700000000", at_millis(1'700'000'000'000)},
      {"1700000000000", at_millis(1'700'000'000'000)},
      {"+1700000000", at_millis(1'700'000'000'000)},
      {"-5", TimePoint()},
      {"-9223372036854775808", TimePoint()},
      {"2025-01-02T05:04:05.5+02:00", at_millis(1'735'787'045'500)},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_string(c.text), c.time) << c.text;

  // JSON numbers follow the same unit rule as text, and JSON strings may hold a timestamp.
  // Fractions, null, arrays and integers beyond the signed range give no time.
  EXPECT_EQ(json_time(json(1700000000)), at_millis(1'700'000'000'000));
  EXPECT_EQ(json_time(json("2025-01-02T03:04:05.500Z")), at_millis(1'735'787'045'500));
  EXPECT_EQ(json_time(json(1.5)), std::nullopt);
  EXPECT_EQ(json_time(json(std::numeric_limits<std::uint64_t>::max())), std::nullopt);
  EXPECT_EQ(json_time(json(nullptr)), std::nullopt);
  EXPECT_EQ(json_time(json::array()), std::nullopt);
}

TEST(SharedText, ContentTextAndBetween) {
  EXPECT_EQ(content_text(json("plain")), "plain");
  // Only array elements that are objects with a string under "text" count, joined by newlines: the
  // bare "b", the element without text and the numeric text all drop out, leaving a and c.
  EXPECT_EQ(content_text(json::parse(R"([{"text":"a"},"b",{"type":"x"},{"text":3},{"text":"c"}])")), "a\nc");
  // A lone object is not treated as a one-element array.
  EXPECT_EQ(content_text(json::parse(R"({"text":"a"})")), "");
  EXPECT_EQ(content_text(json(5)), "");

  EXPECT_EQ(between("x[a]y[b]", "[", "]"), std::optional<std::string_view>("a"));
  // An empty span is still a match, so callers can tell it from missing markers.
  EXPECT_EQ(between("x[]", "[", "]"), std::optional<std::string_view>(""));
  // The closing marker counts only after the opening one.
  EXPECT_EQ(between("] before [", "[", "]"), std::nullopt);
  EXPECT_EQ(between("none", "[", "]"), std::nullopt);
}

TEST(SharedText, UserSetupContext) {
  struct Case {
    std::string text;
    bool setup;
  };
  // The marker must open the text, in exact case, after optional whitespace. An unclosed tag still
  // counts as setup, but words after the closing tag make it a real request.
  const Case cases[] = {
      {"<environment_context>\n<cwd>/w</cwd>", true},
      {"  <environment_context>x</environment_context>  \n", true},
      {"<environment_context>x</environment_context> then fix the bug", false},
      {"# AGENTS.md instructions for /w", true},
      {"<permissions instructions>sandbox", true},
      {"# agents.md instructions", false},
      {"please look at <environment_context>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(user_setup_context(c.text), c.setup) << c.text;
}

TEST(SharedLoss, BlockKindsAndLimitations) {
  struct Case {
    std::string kind;
    // A pointer to member lets each row name the counter it expects to move.
    std::uint64_t ExtractionLoss::*counter;
  };
  const Case cases[] = {
      {"tool_use", &ExtractionLoss::tool_calls},
      {"local_shell_call", &ExtractionLoss::tool_calls},
      {"image_tool", &ExtractionLoss::tool_calls},
      {"exec_command_begin", &ExtractionLoss::tool_calls},
      {"web_search_end", &ExtractionLoss::tool_calls},
      {"thinking", &ExtractionLoss::reasoning},
      {"agent_reasoning_raw_content", &ExtractionLoss::reasoning},
      {"input_image", &ExtractionLoss::media},
      {"document", &ExtractionLoss::media},
      {"text", &ExtractionLoss::unsupported},
      {"Thinking", &ExtractionLoss::unsupported},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so the sum below shows that one block moves exactly one counter.
    ExtractionLoss loss;
    loss.block(c.kind);
    EXPECT_EQ(loss.*c.counter, 1u) << c.kind;
    EXPECT_EQ(loss.tool_calls + loss.media + loss.reasoning + loss.unsupported, 1u) << c.kind;
  }
  EXPECT_TRUE(ExtractionLoss{}.limitations().empty());
  // Filled by position, so reordering the fields of ExtractionLoss changes what this means: the
  // first is tool calls, the fifth malformed records, the sixth sidechain records. Counters at
  // zero produce no sentence.
  ExtractionLoss loss{3, 0, 0, 0, 2, 1};
  EXPECT_EQ(loss.limitations(), (std::vector<std::string>{
                                    "3 source tool calls/results omitted from this handoff.",
                                    "2 source malformed transcript records omitted from this handoff.",
                                    "1 source sidechain records omitted from this handoff.",
                                }));
}

TEST(SharedNeighbours, StripPrivate) {
  struct Case {
    std::string text;
    std::string out;
    std::uint32_t spans;
  };
  // Tags match in any case and may carry attributes when opening. Nested spans count once, and the
  // outer one ends only at its own closing tag. An unclosed span hides the rest of the text; a
  // stray closing tag vanishes without counting; a closing tag with attributes does not close.
  const Case cases[] = {
      {"a<private>b</private>c", "ac", 1},
      {"a<PRIVATE x=1>b</Private >c<private>d</private>", "ac", 2},
      {"a<private>b<private>c</private>d</private>e", "ae", 1},
      {"a<private>never closed", "a", 1},
      {"a</private>b", "ab", 0},
      {"a<private>b</private x>c</private>d", "ad", 1},
      {"keep <b>bold</b> text", "keep <b>bold</b> text", 0},
      {"a<private oops <x>", "a", 0},
  };
  for (const auto& c : cases) {
    auto stripped = memory_bridge::strip_private(c.text);
    EXPECT_EQ(stripped.text, c.out) << c.text;
    EXPECT_EQ(stripped.spans, c.spans) << c.text;
  }
}

TEST(SharedNeighbours, ContinuationOnly) {
  // Case, surrounding spaces and trailing punctuation are ignored, but the whole text must be a
  // known go-ahead: "ok then" is not one, nor is punctuation alone.
  for (const char* text : {"ok", "Continue.", "carry on!", "  Keep going ! . ", "YES", "do it"}) {
    EXPECT_TRUE(handoff::continuation_only(text)) << text;
  }
  for (const char* text : {"", " ... ", "ok then", "continue with the tests", "go"}) {
    EXPECT_FALSE(handoff::continuation_only(text)) << text;
  }
}

// ---- bounded_text_handoff ----

model::SessionRef source() { return session("s1", "/w", TimePoint(), "/store/s1.jsonl"); }

HandoffMessage user(std::string text) { return {Role::User, std::move(text)}; }
HandoffMessage assistant(std::string text) { return {Role::Assistant, std::move(text)}; }

// The cap limits each message in bytes, not the whole document.
model::HandoffDoc bound(std::vector<HandoffMessage> messages, size_t cap = 100,
                        std::vector<std::string> limitations = {}) {
  return bounded_text_handoff(model::AgentName::Codex, source(), std::move(messages), cap, std::move(limitations));
}

TEST(BoundedHandoff, RecentExcerptKeepsLastFifteen) {
  std::vector<HandoffMessage> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(assistant("m" + std::to_string(i)));
  auto whole = bound(fifteen);
  EXPECT_EQ(whole.messages.size(), 15u);
  EXPECT_TRUE(whole.limitations.empty());
  EXPECT_EQ(whole.fidelity, Fidelity::Full);

  // One message past the limit pushes out the oldest, m0, and the omission alone lowers the
  // fidelity to Partial.
  fifteen.push_back(assistant("m15"));
  auto cut = bound(fifteen);
  ASSERT_EQ(cut.messages.size(), 15u);
  EXPECT_EQ(cut.messages.front().text, "m1");
  EXPECT_EQ(cut.limitations, (std::vector<std::string>{
                                 "1 earlier conversation messages omitted from the recent excerpt; original goal "
                                 "and earlier user instructions are retained separately where available."}));
  EXPECT_EQ(cut.fidelity, Fidelity::Partial);
}

TEST(BoundedHandoff, MessageCapOnCharacterBoundary) {
  std::string exact(10, 'x');
  // The cap of 10 falls between the two bytes of the last character, so the cut backs up to 9
  // bytes rather than leave broken UTF-8. The marker is added beyond the cap.
  std::string longer = std::string(9, 'x') + "é";  // 11 bytes, cut inside "é"
  auto doc = bound({assistant(exact), assistant(longer)}, 10);
  EXPECT_EQ(doc.messages[0].text, exact);
  EXPECT_EQ(doc.messages[1].text, std::string(9, 'x') + " …[truncated]");
  EXPECT_EQ(doc.limitations, (std::vector<std::string>{"1 recent message(s) truncated to 10 bytes each."}));
}

TEST(BoundedHandoff, GoalSkipsContinuationsAndSetupContext) {
  // Go-aheads neither become the goal nor get kept as earlier instructions.
  auto only_go_aheads = bound({user("ok"), user("Continue."), user("carry on!")});
  EXPECT_FALSE(only_go_aheads.goal);
  EXPECT_TRUE(only_go_aheads.decisions.empty());

  // Setup context is passed over as the goal yet kept as an instruction, numbered from 1 by its
  // place in the conversation. The goal is trimmed, and since nothing is lost the fidelity stays
  // Full.
  auto doc = bound({user("<environment_context>\n<cwd>/w</cwd>\n</environment_context>"), user("  Fix the parser  "),
                    assistant("done")});
  EXPECT_EQ(doc.goal, "Fix the parser");
  EXPECT_EQ(doc.decisions,
            (std::vector<std::string>{"Earlier user instruction (source message 1; later requests may supersede it): "
                                      "<environment_context>\n<cwd>/w</cwd>\n</environment_context>"}));
  EXPECT_EQ(doc.fidelity, Fidelity::Full);

  // With two real requests the goal carries both the first and the last; the "ok" between them
  // does not count as the latest.
  auto two = bound({user("Build a parser"), assistant("ok"), user("ok"), user("Also add tests")});
  EXPECT_EQ(two.goal,
            "Original user goal:\n\nBuild a parser\n\nLatest user request (may update the goal):\n\nAlso add tests");
}

TEST(BoundedHandoff, PrivateSpansRemovedBeforeEverything) {
  auto doc = bound({user("Fix it<private>secret token</private>"), assistant("<private>x</private>")});
  EXPECT_EQ(doc.goal, "Fix it");
  EXPECT_EQ(doc.messages[0].text, "Fix it");
  // A message left empty by the removal keeps its place in the excerpt.
  EXPECT_EQ(doc.messages[1].text, "");
}

// Eight user messages: the goal, six instructions filled with a to f at positions 2 to 7, and the
// latest request.
std::vector<HandoffMessage> instructions_of(size_t bytes) {
  std::vector<HandoffMessage> messages{user("goal")};
  for (char c = 'a'; c < 'a' + 6; ++c) messages.push_back(user(std::string(bytes, c)));
  messages.push_back(user("latest"));
  return messages;
}

std::string earlier(int position, const std::string& text) {
  return "Earlier user instruction (source message " + std::to_string(position) +
         "; later requests may supersede it): " + text;
}

TEST(BoundedHandoff, EarlierInstructionBudget) {
  const std::string omitted_note =
      " earlier user instruction(s) omitted after the 24000-byte preserved-instruction budget was exhausted.";
  const std::string truncated_note =
      " preserved user goal/instruction(s) truncated; review the source for constraints beyond the marked cutoff.";

  // The cap of 20,000 leaves the messages whole, so only the instruction limits show. Each
  // instruction is cut to 6,000 bytes and four use up the 24,000, leaving e and f out. Prefix and
  // marker do not count against the budget.
  auto big = bound(instructions_of(10'000), 20'000);
  EXPECT_EQ(big.goal, "Original user goal:\n\ngoal\n\nLatest user request (may update the goal):\n\nlatest");
  ASSERT_EQ(big.decisions.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(big.decisions[i], earlier(i + 2, std::string(6000, static_cast<char>('a' + i)) + " …[truncated]"));
  }
  EXPECT_EQ(big.limitations, (std::vector<std::string>{"2" + omitted_note, "4" + truncated_note}));

  // Four whole instructions take 20,000 bytes, so e gets the remaining 4,000 and f is omitted.
  auto fives = bound(instructions_of(5'000), 20'000);
  ASSERT_EQ(fives.decisions.size(), 5u);
  EXPECT_EQ(fives.decisions[3], earlier(5, std::string(5000, 'd')));
  EXPECT_EQ(fives.decisions[4], earlier(6, std::string(4000, 'e') + " …[truncated]"));
  EXPECT_EQ(fives.limitations, (std::vector<std::string>{"1" + omitted_note, "1" + truncated_note}));
}

// Which request is the latest shows only at the end: the one before it,
// and the setup context after that, wait for their turn at the budget.
TEST(BoundedHandoff, ASupersededRequestJoinsTheEarlierInstructionsInItsPlace) {
  const std::string omitted_note =
      " earlier user instruction(s) omitted after the 24000-byte preserved-instruction budget was exhausted.";
  const std::string truncated_note =
      " preserved user goal/instruction(s) truncated; review the source for constraints beyond the marked cutoff.";
  const std::string request(10'000, 'r');
  // The opening tag is 21 bytes, so the context is 10,000 bytes like the request, and each takes a
  // full 6,000-byte share when cut.
  const std::string context = "<environment_context>" + std::string(10'000 - 21, 'e');
  auto cut = [](const std::string& text) { return text.substr(0, 6000) + " …[truncated]"; };
  // The goal is message 1, the request 2 and the contexts start at 3. Without a closing "latest",
  // the request itself is the latest one and moves into the goal.
  auto conversation = [&](int contexts, bool latest) {
    std::vector<HandoffMessage> messages{user("goal"), user(request)};
    for (int i = 0; i < contexts; ++i) messages.push_back(user(context));
    if (latest) messages.push_back(user("latest"));
    return bound(std::move(messages), 20'000);
  };
  const std::string two_goals = "Original user goal:\n\ngoal\n\nLatest user request (may update the goal):\n\n";
  struct Case {
    const char* name;
    model::HandoffDoc doc;
    std::string goal;
    std::vector<std::string> decisions;
    std::vector<std::string> limitations;
  };
  // A request shown in the goal is cut to 6,000 bytes and counted as truncated, but does not draw
  // on the 24,000. So with five contexts, three fit beside a superseded request and four when the
  // request is the latest.
  const Case cases[] = {
      {"a later request settles it",
       conversation(2, true),
       two_goals + "latest",
       {earlier(2, cut(request)), earlier(3, cut(context)), earlier(4, cut(context))},
       {"3" + truncated_note}},
      {"none comes: it is the latest",
       conversation(2, false),
       two_goals + cut(request),
       {earlier(3, cut(context)), earlier(4, cut(context))},
       {"3" + truncated_note}},
      {"settled, the budget runs out sooner",
       conversation(5, true),
       two_goals + "latest",
       {earlier(2, cut(request)), earlier(3, cut(context)), earlier(4, cut(context)), earlier(5, cut(context))},
       {"2" + omitted_note, "4" + truncated_note}},
      {"unsettled, its share goes to the context",
       conversation(5, false),
       two_goals + cut(request),
       {earlier(3, cut(context)), earlier(4, cut(context)), earlier(5, cut(context)), earlier(6, cut(context))},
       {"1" + omitted_note, "5" + truncated_note}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.doc.goal, c.goal) << c.name;
    EXPECT_EQ(c.doc.decisions, c.decisions) << c.name;
    EXPECT_EQ(c.doc.limitations, c.limitations) << c.name;
  }
}

// A transcript of a gigabyte is read message by message: what the reader
// holds is the document's own bounded size, not the conversation's.
TEST(ConversationExcerpt, HoldsOnlyWhatTheDocumentKeeps) {
  ConversationExcerpt excerpt(2000);
  const std::string context = "<environment_context>" + std::string(4000, 'e');
  size_t fed = 0;
  size_t most = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = std::to_string(i) + std::string(4000, i % 2 ? 'a' : 'u');
    // Odd messages are the assistant's; among the even ones every third is setup context, starting
    // with message 2.
    HandoffMessage message = i % 2 ? assistant(text) : i % 6 == 2 ? user(context) : user(text);
    // Counted before the move below, which may leave the text empty.
    fed += message.text.size();
    excerpt.add(std::move(message));
    // Sampled after every add, so a peak in the middle of the conversation is caught as well as
    // the final size.
    most = std::max(most, excerpt.held_bytes());
  }
  EXPECT_GT(fed, 16'000'000u);
  EXPECT_LT(most, 128u * 1024);

  // Finishing consumes the excerpt, so it must not be used afterwards.
  auto doc = std::move(excerpt).finish(model::AgentName::Claude, source(), {});
  ASSERT_EQ(doc.messages.size(), 15u);
  // The four digits count towards the cap of 2,000, leaving room for 1,996 letters.
  EXPECT_EQ(doc.messages.back().text, "3999" + std::string(1996, 'a') + " …[truncated]");
  EXPECT_EQ(doc.limitations.front(),
            "3985 earlier conversation messages omitted from the recent excerpt; original goal and earlier user "
            "instructions are retained separately where available.");
  // Message 3998 is setup context, so the latest request is 3996. Goals are not held to the
  // message cap: both appear whole at just over 4,000 bytes.
  EXPECT_EQ(*doc.goal, "Original user goal:\n\n0" + std::string(4000, 'u') +
                           "\n\nLatest user request (may update the goal):\n\n3996" + std::string(4000, 'u'));
  // The first five instructions take 20,046 bytes, so the sixth gets only part of its text and
  // exhausts the budget.
  EXPECT_EQ(doc.decisions.size(), 6u);
}

TEST(BoundedHandoff, EmptyAndReaderNotes) {
  auto empty = bound({});
  EXPECT_EQ(empty.fidelity, Fidelity::MetadataOnly);
  EXPECT_FALSE(empty.goal);
  EXPECT_EQ(empty.limitations.back(), "No conversation text could be extracted from the source transcript.");

  // A note handed in by the reader lowers the fidelity even though the excerpt itself lost
  // nothing.
  auto noted = bound({user("hello")}, 100, {"reader note"});
  EXPECT_EQ(noted.fidelity, Fidelity::Partial);
  EXPECT_EQ(noted.limitations, (std::vector<std::string>{"reader note"}));
}

TEST(SharedReadonlyDb, NeverCreatesOrWrites) {
  corvandel::testing::TempDir dir;
  // Opening a missing store must fail without leaving an empty database behind.
  EXPECT_FALSE(readonly_db(dir / "missing.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  {
    auto db = util::Database::open(dir / "store.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  }
  // The writable handle has gone out of scope by now, so the refusal below comes from the
  // read-only open and not from a lock.
  auto db = readonly_db(dir / "store.db");
  ASSERT_TRUE(db);
  auto write = db->exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  ASSERT_NE(write.error().find<util::SqliteError>(), nullptr);
  EXPECT_EQ(write.error().find<util::SqliteError>()->primary(), 8 /* SQLITE_READONLY */);
  // The explicit length keeps the embedded NUL. SQLite takes paths as C strings and would see only
  // "bad", a different file.
  EXPECT_FALSE(readonly_db(std::string("bad\0path", 8)));
}

}  // namespace
}  // namespace corvandel::adapters::shared
