/*
 * Tests how the agy adapter lists conversations, picks the newest one and turns a conversation
 * into a handoff document. The AgyStore fixture writes a store into a temporary folder: a JSON
 * cache, a JSONL history, a summaries database and one steps database per conversation. Each store
 * test writes just the sources it needs, then calls the adapter on `install`. The step helpers put
 * prompts and replies at fixed protobuf paths, which the extraction has to work out for itself.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/agy.h"
#include "core/agents/adapters/agy/protobuf.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/text.h"
#include "tests/support/protobuf_fixtures.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::agy {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using corvandel::testing::ProtoMessage;

// Throws when the database cannot be opened, since there is then nothing to return. A bad schema
// only marks the test as failed.
util::Database create_db(const fs::path& path, const std::string& schema) {
  fs::create_directories(path.parent_path());
  auto db = util::Database::open(path);
  if (!db) throw std::runtime_error(db.error().full_message());
  EXPECT_TRUE(db->exec(schema));
  return std::move(*db);
}

// A user step: the prompt inside a nested message, beside an id.
ProtoMessage user_step(const std::string& prompt) {
  // The prompt lands at path {2, 1}; the id at field 4 is a second string that must not be taken
  // for it.
  return ProtoMessage().varint(1, 7).message(2, ProtoMessage().bytes(1, prompt)).bytes(4, "0b7c5a7e-1d2f-4c3a-9b8e-7f6a5d4c3b2a");
}

// A reply step: the reply text, then a link at another path.
ProtoMessage reply_step(const std::string& reply) {
  // The reply lands at path {3, 1}.
  return ProtoMessage().message(3, ProtoMessage().bytes(1, reply)).bytes(5, "https://example.com/docs/page");
}

// Gives exactly `chars` bytes, so tests can sit right on a length limit. For "The scheduler runs"
// and 79, the 18 bytes grow by 6 at a time to 84 and are cut to 79.
std::string long_text(const std::string& start, size_t chars) {
  std::string text = start;
  while (text.size() < chars) text += " words";
  return text.substr(0, chars);
}

// A temporary agy store. The constructor creates the workspace but not the config folder, so a
// source that a test does not write is truly absent.
class AgyStore : public ::testing::Test {
 protected:
  AgyStore() {
    fs::create_directories(workspace);
    install.agent = AgentName::Agy;
    install.config_dir = home / ".gemini/antigravity-cli";
  }

  // Maps a workspace, as a path or file URL, to the id of its last conversation.
  void last_conversations(const json& entries) {
    corvandel::testing::write_file(install.config_dir / "cache/last_conversations.json", entries.dump());
  }

  // Writes one record per line in the order given; the order matters where timestamps are equal.
  void history(const std::vector<json>& lines) {
    corvandel::testing::JsonlFile file;
    for (const json& line : lines) file.record(line);
    file.write(install.config_dir / "history.jsonl");
  }

  json prompt(const std::string& id, const std::string& text, std::int64_t timestamp) {
    return {{"workspace", workspace.string()}, {"conversationId", id}, {"timestamp", timestamp}, {"display", text}};
  }

  // Rows of (id, title, preview, last_modified_time, workspace_uris);
  // a null json writes NULL.
  void summaries(const std::vector<std::vector<json>>& rows) {
    // The columns have no declared type, so SQLite keeps each value as bound and a test can store
    // text where a time is expected.
    auto db = create_db(install.config_dir / "conversation_summaries.db",
                        "CREATE TABLE conversation_summaries (conversation_id, title, preview, "
                        "last_modified_time, workspace_uris)");
    for (const auto& row : rows) {
      auto insert = db.prepare("INSERT INTO conversation_summaries VALUES (?, ?, ?, ?, ?)");
      ASSERT_TRUE(insert);
      // Bind positions start at 1, the row's values at 0.
      for (int i = 0; i < 5; ++i) {
        const json& value = row[static_cast<size_t>(i)];
        if (value.is_null()) {
          ASSERT_TRUE(insert->bind_null(i + 1));
        } else if (value.is_number_integer()) {
          ASSERT_TRUE(insert->bind_int64(i + 1, value.get<std::int64_t>()));
        } else {
          ASSERT_TRUE(insert->bind_text(i + 1, value.get<std::string>()));
        }
      }
      ASSERT_TRUE(insert->run());
    }
  }

  // Steps in order: (type, payload).
  fs::path conversation(const std::string& id, const std::vector<std::pair<int, ProtoMessage>>& steps) {
    fs::path path = conversation_db(install, id);
    auto db = create_db(path, "CREATE TABLE steps (idx INTEGER, step_type, step_payload)");
    int idx = 0;
    for (const auto& [type, payload] : steps) {
      auto insert = db.prepare("INSERT INTO steps VALUES (?, ?, ?)");
      // `idx` counts 0, 1, 2 and so on, which keeps the steps in the order of the list.
      EXPECT_TRUE(insert && insert->bind_int64(1, idx++) && insert->bind_int64(2, type));
      const std::string& bytes = payload.encoded();
      EXPECT_TRUE(insert->bind_blob(3, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
      EXPECT_TRUE(insert->run());
    }
    return path;
  }

  // Points at the path conversation() writes to, whether or not a database is there yet.
  model::SessionRef session(const std::string& id) {
    return model::SessionRef{id, workspace, at_second(0), std::nullopt, conversation_db(install, id)};
  }

  std::vector<std::string> texts(const model::HandoffDoc& doc) {
    std::vector<std::string> out;
    for (const auto& m : doc.messages) out.push_back((m.role == Role::User ? "U: " : "A: ") + m.text);
    return out;
  }

  // Declared before `workspace`, whose initializer uses it.
  corvandel::testing::TempDir home;
  // The space in the name makes the listing test depend on percent-decoding.
  fs::path workspace = home / "work/my project";
  model::AgentInstall install;
};

TEST(AgyWorkspacePath, ReadsLocalFileUrls) {
  struct Case {
    const char* stored;
    const char* path;
  };
  // Percent escapes are decoded, a localhost host is dropped, and dot segments, query and fragment
  // go: "/a/./b/../c?query#frag" gives "/a/c". Another host or an upper-case scheme leaves the
  // text unchanged.
  const Case cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"file:///tmp/my%20project", "/tmp/my project"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///a/./b/../c?query#frag", "/a/c"},
      {"file:/tmp/one-slash", "/tmp/one-slash"},
      {"file://otherhost/tmp/x", "file://otherhost/tmp/x"},
      {"FILE:///tmp/x", "FILE:///tmp/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace_path(c.stored), fs::path(c.path)) << c.stored;
}

TEST(AgyUuid, AcceptsOnlyTheCanonicalForm) {
  // Mixed case passes, and so do zeros at the start of the third and fourth groups: the version
  // and variant digits are not checked.
  EXPECT_TRUE(protobuf::agy_is_uuid("0B7C5A7E-1d2f-0c3a-0b8e-7f6a5d4c3b2a"));
  // Has the right length and number of hyphens, but one hyphen is in the wrong place.
  EXPECT_FALSE(protobuf::agy_is_uuid("0b7c5a7e1d2f-4c3a-9b8e-7f6a5d4c3b2a-"));
  // The last character is not a hex digit.
  EXPECT_FALSE(protobuf::agy_is_uuid("0b7c5a7e-1d2f-4c3a-9b8e-7f6a5d4c3b2g"));
  EXPECT_FALSE(protobuf::agy_is_uuid("{0b7c5a7e-1d2f-4c3a-9b8e-7f6a5d4c3b2}"));
}

// Conversation "a" is named by the cache, the history and the summaries and must still be listed
// once. "elsewhere" belongs to another folder, so it is missing from the sessions, yet its
// database counts as seen.
TEST_F(AgyStore, ListsEachPresentConversationOnceAndSeesEveryDatabase) {
  conversation("a", {});
  conversation("elsewhere", {});
  // Neither the upper-case extension nor the text file may turn up in `seen_paths`.
  corvandel::testing::write_file(install.config_dir / "conversations/b.DB", "");
  corvandel::testing::write_file(install.config_dir / "conversations/notes.txt", "");
  // The encoded form of `workspace`; it matches only once "%20" is read as a space.
  std::string url = "file://" + (home / "work/my%20project").string();
  last_conversations({{url, "a"}, {"/somewhere/else", "elsewhere"}});
  // "gone" has no database and must not be listed. The line that is not an object is passed over
  // without failing the listing.
  history({prompt("a", "hello", 1), prompt("gone", "no database", 2), json("not an object"),
           {{"workspace", "/somewhere/else"}, {"conversationId", "elsewhere"}}});
  summaries({{"a", "t", "p", 1, json::array({workspace.string()}).dump()},
             {"elsewhere", "t", "p", 1, json::array({"/somewhere/else"}).dump()}});
  // Set after the database is written, as writing would change it. The expected `updated_at` is
  // this file time, not the 1 in the history and summaries.
  corvandel::testing::set_mtime(conversation_db(install, "a"), at_second(5));

  auto listed = inventory::workspace_session_inventory(AgentName::Agy, install, workspace);
  ASSERT_TRUE(listed) << listed.error().full_message();
  ASSERT_EQ(listed->sessions.size(), 1u);
  EXPECT_EQ(listed->sessions[0].id, "a");
  EXPECT_EQ(listed->sessions[0].cwd, workspace);
  EXPECT_EQ(listed->sessions[0].updated_at, at_second(5));
  EXPECT_EQ(listed->sessions[0].native_path, conversation_db(install, "a"));
  EXPECT_EQ(listed->seen_paths, (std::set<fs::path>{conversation_db(install, "a"),
                                                    conversation_db(install, "elsewhere")}));

  // Each source alone finds it too.
  fs::remove(install.config_dir / "history.jsonl");
  fs::remove(install.config_dir / "cache/last_conversations.json");
  // At this point the summaries database is the one source left that names "a".
  EXPECT_EQ(inventory::workspace_sessions(AgentName::Agy, install, workspace)->size(), 1u);

  // A config folder that does not exist is an empty store, not an error.
  model::AgentInstall empty = install;
  empty.config_dir = home / "nothing";
  auto none = inventory::workspace_session_inventory(AgentName::Agy, empty, workspace);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sessions.empty() && none->seen_paths.empty());
}

TEST_F(AgyStore, ListingFailsOnUnreadableStoreFiles) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // Each lambda damages one file when the loop calls it. The text "{}" is valid JSON but no array,
  // so it fails as the NULL does.
  const Case cases[] = {
      {"cache not JSON", [&] { corvandel::testing::write_file(install.config_dir / "cache/last_conversations.json", "{"); }},
      {"cache value not text", [&] { last_conversations({{workspace.string(), 5}}); }},
      {"NULL workspace_uris", [&] { summaries({{"a", "t", "p", 1, nullptr}}); }},
      {"workspace_uris not an array", [&] { summaries({{"a", "t", "p", 1, "{}"}}); }},
      {"summaries not a database", [&] {
         corvandel::testing::write_file(install.config_dir / "conversation_summaries.db", "this is not a database file");
       }},
  };
  for (const Case& c : cases) {
    // Clears the previous case's damage, so each failure has one cause. The two summaries cases
    // also need it, because CREATE TABLE would fail on a table that is already there.
    fs::remove_all(install.config_dir);
    c.damage();
    EXPECT_FALSE(inventory::workspace_session_inventory(AgentName::Agy, install, workspace)) << c.name;
    // The newest-session lookup turns the same damage into no answer.
    EXPECT_FALSE(latest_agy(install, workspace)) << c.name;
  }
}

// Sources are added from the weakest to the strongest, so each new one has to override the answer
// before it.
TEST_F(AgyStore, NewestTriesCacheThenHistoryThenSummaries) {
  conversation("h1", {});
  conversation("h2", {});
  conversation("s1", {});
  // The summaries row holds "not a time", so the expected time has to come from the file.
  corvandel::testing::set_mtime(conversation_db(install, "s1"), at_second(9));
  summaries({{"s1", "Summary title", "p", "not a time", json::array({workspace.string()}).dump()}});
  auto newest = latest_agy(install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "s1");
  EXPECT_EQ(newest->title, "Summary title");
  EXPECT_EQ(newest->updated_at, at_second(9));

  // Equal times: the later line wins, with the stamped time.
  history({prompt("h1", "x", 1'700'000'000'000), prompt("h2", "y", 1'700'000'000'000), prompt("h1", "z", 5)});
  // h1 and h2 share the top timestamp and h2's line comes later. The final h1 line, stamped 5, is
  // last in the file but older, so it does not win.
  newest = latest_agy(install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "h2");
  // History stamps are in milliseconds: 1,700,000,000,000 becomes 1,700,000,000 seconds.
  EXPECT_EQ(newest->updated_at, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  EXPECT_FALSE(newest->title);

  // A cached conversation without its database passes on to the history.
  last_conversations({{workspace.string(), "missing"}});
  EXPECT_EQ(latest_agy(install, workspace)->id, "h2");
  // The cache now names a conversation that has a database, so it outranks the history's choice of
  // h2.
  last_conversations({{workspace.string(), "h1"}});
  EXPECT_EQ(latest_agy(install, workspace)->id, "h1");
}

TEST_F(AgyStore, ExtractsPromptsAndRepliesFromSteps) {
  std::string first = "Please refactor the configuration parser so it reports line numbers";
  std::string second = "Now add tests covering the error messages of the parser";
  std::string reply1 = long_text("I refactored the parser: every error now carries its line", 120);
  std::string reply2 = long_text("Added tests for each error message of the parser module", 100);
  // A long tool output that never ends a turn.
  std::string tool_output = long_text("running cargo build in the workspace folder with flags", 400);
  // The prompt of "other" must not appear in the document for "c".
  history({prompt("c", first, 1), prompt("c", second, 2), prompt("other", "an unrelated prompt of some length", 3)});
  // Two turns, each opened by a prompt. The tool output is longer than either reply, yet text that
  // ends no turn cannot mark the reply path. The JSON step also carries the second reply, which
  // must come out once, from the step after it.
  conversation("c", {{1, user_step(first)},
                     {5, ProtoMessage().bytes(2, tool_output)},
                     {2, reply_step(reply1)},
                     {1, user_step(second)},
                     {2, ProtoMessage().message(3, ProtoMessage().bytes(1, "{\"json\": true}")).message(
                             3, ProtoMessage().bytes(1, reply2))},
                     {2, reply_step(reply2)}});

  model::HandoffDoc doc = extract_agy(install, session("c"));
  EXPECT_EQ(doc.agent, AgentName::Agy);
  // Replies found by heuristics leave the document partial, even with both turns complete.
  EXPECT_EQ(doc.fidelity, Fidelity::Partial);
  // The reply step whose first text at the reply path is JSON adds nothing.
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"U: " + first, "A: " + reply1, "U: " + second, "A: " + reply2}));
  EXPECT_EQ(doc.limitations, (std::vector<std::string>{
                                 "assistant replies decoded heuristically from agy's protobuf store; tool calls "
                                 "omitted."}));
}

// Checks the length limit for replies first, then how ties between candidate paths are settled.
TEST_F(AgyStore, ReplyPathNeedsLongTurnFinalTexts) {
  std::string ask = "Explain what the scheduler module does in detail";
  history({prompt("c", ask, 1)});
  // The two conversations differ only in the length of the reply.
  auto steps_with_reply = [&](size_t chars) {
    return std::vector<std::pair<int, ProtoMessage>>{{1, user_step(ask)},
                                                     {2, reply_step(long_text("The scheduler runs", chars))}};
  };
  // 79 characters are one too few: no reply path is found and the document falls back to the
  // prompt history. With 80 the reply is accepted.
  conversation("c", steps_with_reply(79));
  model::HandoffDoc short_reply = extract_agy(install, session("c"));
  EXPECT_NE(short_reply.limitations[0].find("only plaintext user prompt history"), std::string::npos);
  // The file has to go first, as conversation() creates its table anew.
  fs::remove(conversation_db(install, "c"));
  conversation("c", steps_with_reply(80));
  EXPECT_EQ(extract_agy(install, session("c")).messages.size(), 2u);

  // Equal turn-final counts: more characters over the conversation wins.
  std::vector<protobuf::AgyStep> steps = {
      {1, {{{1}, "prompt text"}}},
      {2, {{{7}, long_text("short reply", 90)}, {{8}, long_text("longer reply", 200)}}},
  };
  // The second argument is the prompt's own step type and path, which is left out of the choice.
  // Paths {7} and {8} both end the single turn, so the count is equal and 200 characters beat 90.
  auto reply = protobuf::agy_dominant_other_path(steps, {1, {1}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->path, (std::vector<std::uint32_t>{8}));
  // Ties of count go to the greater key.
  EXPECT_EQ(protobuf::agy_most_common_path({{{1, {2}}, 3}, {{1, {1, 9}}, 3}, {{0, {9}}, 3}})->path,
            (std::vector<std::uint32_t>{2}));
}

TEST_F(AgyStore, FallsBackToHistoryAndPreview) {
  std::vector<json> prompts;
  // The stamps fall from 100 for prompt 0 to 81 for prompt 19, so the file runs newest first and
  // the result is right only if it is sorted.
  for (int i = 0; i < 20; ++i) prompts.push_back(prompt("c", "prompt " + std::to_string(i), 100 - i));
  // Padded and over-long: the spaces are trimmed before the text is cut to 2000.
  prompts.push_back(prompt("c", "   " + std::string(3000, 'x') + "  ", 200));
  prompts.push_back(prompt("c", "/help", 300));
  // Blank, so it is dropped although it carries the newest stamp.
  prompts.push_back(prompt("c", "   ", 400));
  history(prompts);
  summaries({{"c", "t", "  the indexed preview  ", 5, json::array({workspace.string()}).dump()}});
  // Only user texts in the steps: no reply to learn.
  conversation("c", {{1, user_step("prompt 1 and a long tail")}});

  model::HandoffDoc doc = extract_agy(install, session("c"));
  EXPECT_EQ(doc.fidelity, Fidelity::Partial);
  // The document holds 15 messages, the preview included: prompts 11 down to 0, the long one,
  // "/help" and the preview. Prompts 12 to 19 are the oldest and fall away.
  ASSERT_EQ(doc.messages.size(), 15u);
  // Oldest first: the prompts by timestamp, then the preview.
  EXPECT_EQ(doc.messages[11].text, "prompt 0");
  EXPECT_EQ(doc.messages[12].text, util::truncate(std::string(3000, 'x'), 2000));
  EXPECT_EQ(doc.messages[13].text, "/help");
  EXPECT_EQ(doc.messages[14].text, "the indexed preview");
  EXPECT_EQ(doc.limitations,
            (std::vector<std::string>{"agy assistant replies are protobuf-encoded; only plaintext user prompt "
                                      "history and its indexed preview could be extracted. Use --note to capture "
                                      "decisions not visible in the working tree."}));

  // A preview equal to a prompt is not repeated.
  fs::remove(install.config_dir / "conversation_summaries.db");
  summaries({{"c", "t", "/help", 5, json::array({workspace.string()}).dump()}});
  EXPECT_EQ(extract_agy(install, session("c")).messages.back().text, "/help");
  // Without a separate preview there is room for one more prompt, so the count stays at 15.
  EXPECT_EQ(extract_agy(install, session("c")).messages.size(), 15u);

  // With the whole store gone, extraction still returns a document: no messages, and one
  // limitation saying so.
  fs::remove_all(install.config_dir);
  model::HandoffDoc empty = extract_agy(install, session("c"));
  EXPECT_EQ(empty.fidelity, Fidelity::MetadataOnly);
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.limitations.size(), 1u);
}

// A prompt from the history serves to find the prompt path in the steps. This covers one too short
// for that, then one whose stored text differs further on.
TEST_F(AgyStore, ShortPromptsAreNoProbes) {
  std::string ask = "fix the build!!";  // 15 characters
  ASSERT_EQ(ask.size(), 15u);
  history({prompt("c", ask, 1)});
  // The reply is long enough at 120 characters, so the short prompt alone causes the fallback.
  conversation("c", {{1, user_step(ask)}, {2, reply_step(long_text("The build is fixed now", 120))}});
  // The first 20 characters tell the fallback's text from the one for decoded replies, which
  // starts with "assistant".
  EXPECT_EQ(extract_agy(install, session("c")).limitations[0].substr(0, 20), "agy assistant replie");

  // A long prompt is matched by its first 48 characters only.
  std::string long_prompt = long_text("Rewrite the whole storage layer to use SQLite", 100);
  history({prompt("c", long_prompt, 1)});
  fs::remove(conversation_db(install, "c"));
  // Shares just the first 48 characters with the history's prompt, and the match must still
  // succeed.
  conversation("c", {{1, user_step(long_prompt.substr(0, 48) + " but then different")},
                     {2, reply_step(long_text("Rewrote the storage layer", 120))}});
  EXPECT_EQ(extract_agy(install, session("c")).fidelity, Fidelity::Partial);
  // The fallback is partial too, so the second message is what shows that the reply was read.
  EXPECT_EQ(extract_agy(install, session("c")).messages.size(), 2u);
}

}  // namespace
}  // namespace corvandel::adapters::agy
