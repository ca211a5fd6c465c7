/*
 * Checks how a conversation record and an answer pass between JSON text and their structs, and
 * that unreadable text is refused with an error naming the place. Two literal records, one full
 * and one with its optional values absent, are the base: tests read them, write them back and
 * compare bytes, or swap one piece of the bare record to get a variant. The item tests work on a
 * Conversation in memory and cover its limits on text size and item count. Tests share nothing but
 * constants, so they can run in any order.
 */
#include "core/work/conversations/record.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel::conversations {
namespace {

// Both records below embed this text, so it must stay defined above them: constants in one source
// file are initialized from top to bottom.
const std::string kRevision =
    R"({"taskId":"t1","revisionId":"r1","version":2,"createdAt":1700000000000,)"
    R"("config":{"name":"Fix","agent":"codex","instructions":"Do it","files":[],"skills":[]}})";

// Every key, in the writer's order.
const std::string kFull =
    R"({"id":"5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88","workspace":"/p","revision":)" + kRevision +
    R"(,"request":"hi","turn":3,"threadId":"th","providerTurnId":"pt","status":"waiting",)"
    R"("createdAt":1,"updatedAt":2,"worktree":"/w","branch":"corvandel/conversation/x","baseHead":"abc",)"
    R"("items":[{"id":"3/request","kind":"userMessage","title":"You · turn 3","text":"hi","status":"completed"}],)"
    R"("pending":[{"id":"q","kind":"command","detail":{"command":"ls","cwd":null}}],)"
    R"("error":"boom","changes":" M a.txt\n"})";

// The same record with every optional value absent.
const std::string kBare =
    R"({"id":"c","workspace":"/p","revision":)" + kRevision +
    R"(,"request":"","turn":1,"threadId":null,"providerTurnId":null,"status":"queued",)"
    R"("createdAt":1,"updatedAt":2,"worktree":null,"branch":null,"baseHead":null,)"
    R"("items":[],"pending":[],"error":null,"changes":""})";

// kBare with `from` replaced by `to` (the first occurrence).
std::string bare_with(const std::string& from, const std::string& to) {
  std::string text = kBare;
  auto at = text.find(from);
  // An EXPECT does not leave the helper. If `from` is absent, the replace below gets npos and
  // throws std::out_of_range, so a pattern that no longer matches kBare cannot pass unnoticed.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// A readable text gives "ok", which contains none of the expected errors, so a record accepted by
// mistake fails the search and shows up as "ok" in the output.
std::string read_error(const std::string& text) {
  auto read = read_conversation(text);
  return read ? "ok" : read.error().full_message();
}

TEST(ConversationRecord, WritesSeventeenKeysCompactInOrderAndReadsThemBack) {
  for (const std::string& text : {kFull, kBare}) {
    auto read = read_conversation(text);
    ASSERT_TRUE(read) << read.error().full_message();
    // Comparing the text, not the parsed values, is what pins the key order and the absence of
    // white space; two JSON values would be equal in spite of either.
    EXPECT_EQ(write_conversation(*read), text);
  }
  auto full = read_conversation(kFull).value();
  EXPECT_EQ(full.thread_id, "th");
  EXPECT_EQ(full.revision.config.agent, model::AgentName::Codex);
  // The extra parentheses keep the commas inside the braces from being taken for macro arguments.
  EXPECT_EQ(full.pending.at(0).detail, (nlohmann::json{{"command", "ls"}, {"cwd", nullptr}}));
}

TEST(ConversationRecord, ReadsLenientlyWhereTheFormAllows) {
  const auto bare = read_conversation(kBare).value();
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text differs from kBare in form but not in meaning: a missing optional key equals a null
  // one, an unknown key is ignored, and neither key order nor trailing white space counts.
  const Case cases[] = {
      {"optional keys missing", bare_with(R"("threadId":null,"providerTurnId":null,)", "")},
      {"error key missing", bare_with(R"(,"error":null)", "")},
      {"unknown key", bare_with(R"("changes":"")", R"("changes":"","later":{"x":1})")},
      {"keys in another order", bare_with(R"({"id":"c","workspace":"/p",)", R"({"workspace":"/p","id":"c",)")},
      {"white space after the object", kBare + " \n\t"},
  };
  for (const auto& c : cases) {
    auto read = read_conversation(c.text);
    ASSERT_TRUE(read) << c.what << ": " << read.error().full_message();
    EXPECT_EQ(*read, bare) << c.what;
    // Writing restores the one canonical form, so the unknown `later` is dropped and missing keys
    // come back as null.
    EXPECT_EQ(write_conversation(*read), kBare) << c.what;
  }
  auto unknown_in_item = read_conversation(
      bare_with(R"("items":[])", R"("items":[{"id":"1","kind":"k","title":"t","text":"x","status":"s","more":1}])"));
  ASSERT_TRUE(unknown_in_item) << unknown_in_item.error().full_message();
  // A request's detail may be null but not absent; the refusals below include the same request
  // without the key.
  auto null_detail = read_conversation(bare_with(R"("pending":[])", R"("pending":[{"id":"1","kind":"k","detail":null}])"));
  ASSERT_TRUE(null_detail) << null_detail.error().full_message();
  EXPECT_TRUE(null_detail->pending.at(0).detail.is_null());
}

TEST(ConversationRecord, RefusesUnreadableRecords) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Whole numbers must be written as such, so 1.0 is refused, and 9223372036854775808 is one more
  // than a signed 64-bit integer holds. The second `turn` is added at the end because kBare
  // already has one. Duplicates are refused even inside `detail`, whose keys are otherwise free.
  // Errors in nested values carry the path to them, such as the field and the element's index.
  const Case cases[] = {
      {bare_with(R"(,"changes":"")", ""), "missing field `changes`"},
      {bare_with(R"("pending":[],)", ""), "missing field `pending`"},
      {bare_with(R"("changes":"")", R"("changes":null)"), "field `changes`: invalid type: null"},
      {bare_with(R"("changes":"")", R"("changes":"","turn":2)"), "duplicate field `turn`"},
      {bare_with(R"("turn":1)", R"("turn":1.0)"), "field `turn`: invalid type: floating point"},
      {bare_with(R"("turn":1)", R"("turn":9223372036854775808)"), "field `turn`: invalid value"},
      {bare_with(R"("createdAt":1,)", R"("createdAt":"1",)"), "field `createdAt`: invalid type: string"},
      {bare_with(R"("threadId":null)", R"("threadId":5)"), "field `threadId`: invalid type: integer"},
      {bare_with(R"("items":[])", R"("items":[{"id":"1","kind":"k","title":"t","text":"x"}])"),
       "field `items`: element 0: missing field `status`"},
      {bare_with(R"("pending":[])", R"("pending":[{"id":"1","kind":"k"}])"),
       "field `pending`: element 0: missing field `detail`"},
      {bare_with(R"("pending":[])", R"("pending":[{"id":"1","kind":"k","detail":{"a":1,"a":2}}])"),
       "duplicate field `a`"},
      {bare_with(R"("version":2,)", ""), "field `revision`: missing field `version`"},
      {kBare + " x", "syntax error"},
      {"[]", "invalid type: sequence, expected struct Conversation"},
  };
  for (const auto& c : cases) {
    std::string error = read_error(c.text);
    // A search suffices here, since the full message may hold more than the expected part.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n got: " << error;
  }
}

// The filler is ASCII, so the number of characters is also the number of bytes that the limit
// counts.
Item item_of(std::string id, std::size_t text_bytes = 1) {
  return Item{std::move(id), "agentMessage", "Codex", std::string(text_bytes, 'x'), "running"};
}

TEST(ConversationRecord, ItemReplacesInPlaceOrAppendsWithinItsLimits) {
  Conversation conversation;
  ASSERT_TRUE(conversation.item(item_of("a")));
  ASSERT_TRUE(conversation.item(item_of("A")));  // ids compare byte for byte
  ASSERT_TRUE(conversation.item(item_of("b")));
  // Every field but the id differs from the first item, so the comparison below shows that the
  // whole item is replaced and not just its text.
  Item replacement{"a", "commandExecution", "ls", "out", "completed"};
  ASSERT_TRUE(conversation.item(replacement));
  ASSERT_EQ(conversation.items.size(), 3u);
  EXPECT_EQ(conversation.items[0], replacement);
  EXPECT_EQ(conversation.items[1].id, "A");

  // The limit counts UTF-8 bytes: 87,381 three-byte characters and one more byte.
  std::string multibyte;
  // This gives 87,381 * 3 = 262,143 bytes, and the "x" below brings the text to 262,144, exactly
  // 256 KiB.
  for (int i = 0; i < 87381; ++i) multibyte += "€";
  Item exact{"b", "k", "t", multibyte + "x", "s"};
  ASSERT_EQ(exact.text.size(), kItemTextLimit);
  EXPECT_TRUE(conversation.item(exact));
  const Conversation before = conversation;
  // One id is present and one is new, so both the replacing and the appending path must refuse
  // without changing the conversation.
  for (const char* id : {"b", "new"}) {
    auto over = conversation.item(item_of(id, kItemTextLimit + 1));
    ASSERT_FALSE(over) << id;
    EXPECT_EQ(over.error().full_message(), "A conversation item exceeded 256 KiB");
    EXPECT_EQ(conversation, before) << id;
  }
}

TEST(ConversationRecord, FiveHundredItemsRefuseANewOneButNotAReplacement) {
  Conversation conversation;
  // The ids run from "0" to "499" in order, which is why item "250" is found at index 250 further
  // down.
  for (std::size_t i = 0; i < kItemLimit; ++i) ASSERT_TRUE(conversation.item(item_of(std::to_string(i))));
  auto full = conversation.item(item_of("one more"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().full_message(), "Conversation reached 500 items; start a new conversation");
  ASSERT_EQ(conversation.items.size(), kItemLimit);
  // A replacement adds nothing to the count, so a full conversation can still update an item it
  // has.
  ASSERT_TRUE(conversation.item(Item{"250", "plan", "Plan", "new", "updated"}));
  EXPECT_EQ(conversation.items[250].text, "new");
  EXPECT_EQ(conversation.items.size(), kItemLimit);
}

TEST(ConversationRecord, ActiveStatusesAreExactlyTheFourUnfinishedOnes) {
  for (const char* status : {"queued", "starting", "running", "waiting"}) EXPECT_TRUE(Conversation::active(status));
  // The match is exact: a capital letter, a trailing space or an empty string makes a status
  // inactive.
  for (const char* status : {"completed", "failed", "interrupted", "cancelled", "timedOut", "Running", "", "running "})
    EXPECT_FALSE(Conversation::active(status)) << status;
}

TEST(ConversationAnswer, ReadsEitherVariantWithExactlyItsKeys) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    std::optional<Answer> answer;  // nullopt: unreadable, `error` says why
    const char* error;
  };
  // Unlike a conversation record, an answer may hold no key beyond those of its kind, so even
  // `accept` is unknown beside `answers`. The order of the keys is still free, and `kind` may come
  // last.
  const Case cases[] = {
      {R"({"kind":"decision","accept":true})", Answer{Answer::Decision{true}}, nullptr},
      {R"({"accept":false,"kind":"decision"})", Answer{Answer::Decision{false}}, nullptr},
      {R"({"kind":"answers","answers":{}})", Answer{Answer::Answers{}}, nullptr},
      {R"({"answers":{"q2":"b","q1":"a"},"kind":"answers"})", Answer{Answer::Answers{Map{{"q1", "a"}, {"q2", "b"}}}},
       nullptr},
      {R"({"kind":"decision","accept":"yes"})", std::nullopt, "field `accept`: invalid type: string"},
      {R"({"kind":"decision","accept":true,"note":1})", std::nullopt, "unknown field `note`"},
      {R"({"kind":"decision"})", std::nullopt, "missing field `accept`"},
      {R"({"kind":"answers","answers":{"q":["a"]}})", std::nullopt, "field `answers`: field `q`: invalid type"},
      {R"({"kind":"answers","answers":[]})", std::nullopt, "field `answers`: invalid type: sequence"},
      {R"({"kind":"answers","answers":{},"accept":true})", std::nullopt, "unknown field `accept`"},
      {R"({"accept":true})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"verdict","accept":true})", std::nullopt, "unknown variant `verdict`"},
      {R"({"kind":"decision","kind":"decision","accept":true})", std::nullopt, "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    auto read = read_answer(c.text);
    // A case holds either an answer or an error, so the null error of a readable case is not
    // touched.
    if (c.answer) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().full_message();
      EXPECT_EQ(*read, *c.answer) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().full_message().find(c.error), std::string::npos)
          << c.text << "\n got: " << read.error().full_message();
    }
  }
}

}  // namespace
}  // namespace corvandel::conversations
