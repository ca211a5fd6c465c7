/*
 * Checks how Codex rollouts, JSONL transcripts under the config folder's sessions directory,
 * become session listings and handoff documents. The record tests hand single strings to the
 * parsing functions, while the store tests write rollouts into a temporary home and then call
 * listing, latest-session or extraction code with the same install. Listing and latest-session
 * depend on the session_meta record that opens a file, whereas extraction walks the records after
 * it. What extraction leaves out is counted in the document's limitations, so those tests compare
 * the full list. Files have to be written before the call, because the disk is the only link
 * between a fixture and the code under test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/codex.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::codex {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using corvandel::testing::CodexRollout;

// Gives each test a fresh home with an existing workspace folder and an install pointing at a
// .codex folder that is not created yet. A test that writes no rollout therefore runs against a
// missing store.
class CodexStore : public ::testing::Test {
 protected:
  // Only the workspace is made on disk. It has to be real because one test reaches it through a
  // directory symlink.
  CodexStore() {
    fs::create_directories(workspace);
    install.agent = AgentName::Codex;
    install.config_dir = home / ".codex";
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Codex, install, workspace);
  }

  // Builds a reference by hand so that extraction can be aimed at a file without listing the store
  // first. The id is always "s", whatever the rollout's own metadata says.
  model::SessionRef session_at(const fs::path& file) { return model::SessionRef{"s", workspace, {}, std::nullopt, file}; }

  // Writes the rollout into the store and extracts from the path that write returned, going
  // through the agent-neutral entry point and not through extract_codex.
  Result<model::HandoffDoc> extract(const CodexRollout& rollout) {
    return extract_context(AgentName::Codex, install, session_at(rollout.write(install.config_dir)));
  }

  // Must stay declared before workspace, whose initializer reads it; members are initialized in
  // declaration order.
  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  model::AgentInstall install;
};

// The parser answers every line with a value and has no error path: anything that is neither
// usable metadata nor a message, broken JSON included, comes back as std::monostate.
TEST(CodexRecord, ReadsMetaAndMessagesOnly) {
  using R = CodexRecord;
  struct Case {
    std::string line;
    R record;
  };
  // Metadata needs both an id and a string cwd, so a missing or numeric cwd gives nothing. Event
  // text keeps its outer spaces at this level. In the long response_item row, "a" and the untyped
  // "b" are joined by a newline, while the image block and the text block with an extra member add
  // nothing, giving "a\nb". A message with an empty content array is no message.
  const Case cases[] = {
      {R"({"type":"session_meta","payload":{"id":"i","cwd":"/w"}})", Meta{"i", "/w"}},
      {R"({"type":"session_meta","payload":{"id":"i"}})", std::monostate{}},
      {R"({"type":"session_meta","payload":{"id":"i","cwd":7}})", std::monostate{}},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":" hi "}})", Message{Role::User, " hi "}},
      {R"({"type":"event_msg","payload":{"type":"agent_message","message":"yo"}})", Message{Role::Assistant, "yo"}},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":5}})", std::monostate{}},
      {R"({"type":"event_msg","payload":{"type":"token_count"}})", std::monostate{}},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"text":"b"},{"type":"input_image","image_url":"x"},{"text":"c","extra":1}]}})",
       Message{Role::User, "a\nb"}},
      {R"({"type":"response_item","payload":{"type":"message","role":"system","content":[{"text":"a"}]}})",
       std::monostate{}},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})", std::monostate{}},
      {R"({"type":"turn_context","payload":{"model":"m"}})", std::monostate{}},
      {"{", std::monostate{}},
  };
  // Streaming the line names the failing row, since all rows share this one statement.
  for (const auto& c : cases) EXPECT_EQ(codex_record_with_context(c.line), c.record) << c.line;
}

TEST(CodexRecord, PastedTextPointers) {
  using P = std::vector<std::optional<fs::path>>;
  // The marker words match in any case, and blanks around the path are trimmed. The dot in "b.txt"
  // does not end the path; the closing sentence does.
  EXPECT_EQ(pasted_text_pointers("PASTED TEXT FILE:  /a/b.txt . READ THIS FILE BEFORE CONTINUING now"),
            (P{fs::path("/a/b.txt")}));
  // A marker without its closing sentence yields nullopt in its own position, so the result still
  // has one entry per marker and later numbering stays aligned with the text.
  EXPECT_EQ(pasted_text_pointers("pasted text file: /x. read this file before continuing pasted text file: /y"),
            (P{fs::path("/x"), std::nullopt}));
  // A marker that encloses an empty path counts as unparsable, which differs from text without a
  // marker, where the vector is empty.
  EXPECT_EQ(pasted_text_pointers("pasted text file: . read this file before continuing"), (P{std::nullopt}));
  EXPECT_TRUE(pasted_text_pointers("nothing pasted").empty());
}

// Seven files are written but only two are listed. The others fail by folder, by a late metadata
// record, by content that does not parse, by first-line length or by depth.
TEST_F(CodexStore, ListsRolloutsByTheirFirstLine) {
  CodexRollout("b-id", workspace.string()).user_event("x").write(install.config_dir, at_second(5));
  // The rollout's recorded cwd is the symlink, not the workspace path, so a plain string
  // comparison of the two would miss this session.
  fs::create_directory_symlink(workspace, home / "link");
  fs::path linked = CodexRollout("a-id", (home / "link").string()).write(install.config_dir, {}, "2025/02/03/r.jsonl");
  CodexRollout("other", "/elsewhere").write(install.config_dir);
  // The folder only appears after the first line.
  CodexRollout::without_meta()
      .user_event("first")
      .record(json{{"type", "session_meta"}, {"payload", {{"id", "late"}, {"cwd", workspace.string()}}}})
      .write(install.config_dir, {}, "2025/02/03/late.jsonl");
  // The first line is neither valid UTF-8 nor JSON. Such a file must not make the whole listing
  // fail.
  corvandel::testing::write_file(install.config_dir / "sessions/2025/bad.jsonl", "\xff{\n");
  // A first line longer than 1 MiB makes the rollout unreadable.
  corvandel::testing::write_file(install.config_dir / "sessions/long.jsonl",
                      json{{"type", "session_meta"},
                           {"payload", {{"id", "long"}, {"cwd", workspace.string()}, {"pad", std::string(1 << 20, 'p')}}}}
                              .dump() + "\n");
  // Six levels below sessions is too deep.
  CodexRollout("deep", workspace.string()).write(install.config_dir, {}, "1/2/3/4/5/deep.jsonl");

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().full_message();
  // Fatal assertion, because the checks below index into the vector.
  ASSERT_EQ(listed->sessions.size(), 2u);
  // "a-id" comes first although it was written second.
  EXPECT_EQ(listed->sessions[0].id, "a-id");
  // The session reports the workspace that was asked for, not the link spelling stored in the
  // rollout.
  EXPECT_EQ(listed->sessions[0].cwd, workspace);
  EXPECT_EQ(listed->sessions[0].native_path, linked);
  EXPECT_EQ(listed->sessions[1].id, "b-id");
  // The update time is the modification time given to the file, not something read from its
  // records.
  EXPECT_EQ(listed->sessions[1].updated_at, at_second(5));
  // Seen paths cover rollouts that were found but not listed: b-id, a-id, other, late, bad and
  // long make 6. The file that lies too deep is never reached, so it is not counted.
  EXPECT_EQ(listed->seen_paths.size(), 6u);
}

// The id is not a unique key. Both files stay in the result, and the path breaks the tie:
// "a/two.jsonl" precedes "b/one.jsonl" although it was written later.
TEST_F(CodexStore, SameIdInTwoFilesIsListedTwiceByPath) {
  CodexRollout("same", workspace.string()).write(install.config_dir, {}, "b/one.jsonl");
  CodexRollout("same", workspace.string()).write(install.config_dir, {}, "a/two.jsonl");
  auto sessions = inventory::workspace_sessions(AgentName::Codex, install, workspace);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].native_path, install.config_dir / "sessions/a/two.jsonl");
  EXPECT_EQ((*sessions)[1].native_path, install.config_dir / "sessions/b/one.jsonl");
}

// A store that does not exist is an empty success, while a folder that exists but cannot be read
// is an error for the listing. Looking up the latest session is more lenient and still returns
// what it can reach.
TEST_F(CodexStore, MissingStoreAndUnreadableFolder) {
  auto empty = list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_FALSE(latest_session(AgentName::Codex, install, workspace));

  // Written before the folder is locked, so that there is one readable rollout for the lenient
  // lookup to find.
  CodexRollout("visible", workspace.string()).write(install.config_dir);
  fs::path locked = install.config_dir / "sessions/locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  corvandel::testing::open_to_others(home.path());
  // Root ignores mode bits, so the calls run through a helper that makes the locked folder count.
  // The lambda folds all conditions into one bool, which is what the helper hands back to the
  // assertion.
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto sessions = inventory::workspace_sessions(AgentName::Codex, install, workspace);
    auto newest = latest_session(AgentName::Codex, install, workspace);
    return !sessions && sessions.error().message() == "could not inventory provider sessions" && newest &&
           newest->id == "visible";
  }));
}

// Times rise from a to d, so the two newest files are the ones that must be passed over: c belongs
// to another folder and d has no metadata. That leaves b at second 2 ahead of a at second 1.
TEST_F(CodexStore, LatestTakesNewestMatchingRollout) {
  CodexRollout("old", workspace.string()).write(install.config_dir, at_second(1), "a.jsonl");
  CodexRollout("new", workspace.string()).write(install.config_dir, at_second(2), "b.jsonl");
  CodexRollout("foreign", "/x").write(install.config_dir, at_second(3), "c.jsonl");
  CodexRollout::without_meta().user_event("x").write(install.config_dir, at_second(4), "d.jsonl");
  auto newest = latest_session(AgentName::Codex, install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "new");
  EXPECT_EQ(newest->native_path, install.config_dir / "sessions/b.jsonl");
  EXPECT_EQ(newest->updated_at, at_second(2));
}

// Codex can record one message both as an event and as a response item. The rollout holds such
// pairs next to every kind of loss, so a change in deduplication or in counting shows up here.
TEST_F(CodexStore, ExtractsMessagesOnceAndCountsLosses) {
  // The order of the records matters. Each response copy directly follows its event, and the last
  // "Fix the bug" comes after an assistant reply, which makes it a new message and not a copy.
  auto rollout = CodexRollout("s", workspace.string())
                     .record(json{{"type", "turn_context"}, {"payload", {{"model", "gpt"}}}})
                     .user_event("Fix the bug")
                     .response_text("user", "Fix the bug")
                     .event(json{{"type", "user_message"}, {"message", "see"}, {"images", json::array({"a", "b"})},
                                 {"local_images", json::array({"c"})}})
                     .response_message("user", json::array({json{{"type", "input_text"}, {"text", "see"}},
                                                            json{{"type", "input_image"}}}))
                     .event(json{{"type", "agent_reasoning"}, {"text", "hmm"}})
                     .event(json{{"type", "exec_command_begin"}})
                     .event(json{{"type", "token_count"}})
                     .event(json{{"type", "user_message"}, {"message", 5}})
                     .event(json{{"message", "no type"}})
                     .record(json{{"type", "response_item"}, {"payload", {{"type", "function_call"}}}})
                     .record(json{{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "system"}}}})
                     .record(json{{"type", "compacted"}})
                     .record(json{{"payload", {}}})
                     .agent_event("Fixed.")
                     .user_event("Fix the bug")
                     .raw("{")
                     .raw("")
                     .raw("  ");
  auto doc = extract(rollout);
  ASSERT_TRUE(doc) << doc.error().full_message();
  // Six usable texts become four messages: the two response copies fold into their events, and the
  // repeated request after "Fixed." survives.
  EXPECT_EQ(doc->messages, (std::vector<HandoffMessage>{{Role::User, "Fix the bug"},
                                                        {Role::User, "see"},
                                                        {Role::Assistant, "Fixed."},
                                                        {Role::User, "Fix the bug"}}));
  // Tools are exec_command_begin and function_call, 2. Media are two images, one local image and
  // the input_image block, 4. Only "{" is malformed, since blank lines are skipped without being
  // counted. The turn_context and token_count records are dropped silently and appear in no total.
  EXPECT_EQ(doc->limitations,
            (std::vector<std::string>{
                "2 source tool calls/results omitted from this handoff.",
                "4 source media/attachment blocks omitted from this handoff.",
                "1 source reasoning blocks omitted from this handoff.",
                // the numeric message, the untyped event, the system message,
                // "compacted" and the record without a type
                "5 source unsupported or non-conversation blocks/records omitted from this handoff.",
                "1 source malformed transcript records omitted from this handoff.",
            }));
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
}

// A pasted-text marker makes extraction read a file named by the transcript, so only files that
// really lie in the attachments folder may be inlined. Everything else must turn into a limitation
// while the message itself is kept.
TEST_F(CodexStore, ExpandsPastedTextFromTheAttachmentFolderOnly) {
  corvandel::testing::write_file(install.config_dir / "attachments/a.txt", "the brief");
  corvandel::testing::write_file(home / "outside.txt", "leaked");
  fs::create_directories(install.config_dir / "attachments");
  // The link sits inside the attachments folder but its target does not, so checking the path as
  // written would not be enough.
  fs::create_symlink(home / "outside.txt", install.config_dir / "attachments/link.txt");
  // These bytes are not valid UTF-8, which puts the file in the same group as one that cannot be
  // read.
  corvandel::testing::write_file(install.config_dir / "attachments/binary.bin", "\xff\xfe");
  std::string marker = "PASTED TEXT FILE: " + (install.config_dir / "attachments/a.txt").string() +
                       ". READ THIS FILE BEFORE CONTINUING";
  std::string outside = "pasted text file: " + (home / "outside.txt").string() + ". read this file before continuing";
  std::string linked = "pasted text file: " + (install.config_dir / "attachments/link.txt").string() +
                       ". read this file before continuing";
  std::string binary = "pasted text file: " + (install.config_dir / "attachments/binary.bin").string() +
                       ". read this file before continuing";

  // The first message has one good marker. The second packs four bad ones together, to show that a
  // failure does not stop the markers after it.
  auto doc = extract(CodexRollout("s", workspace.string())
                         .user_event(marker)
                         .user_event(outside + " " + linked + " " + binary + " pasted text file: unterminated"));
  ASSERT_TRUE(doc) << doc.error().full_message();
  ASSERT_EQ(doc->messages.size(), 2u);
  // The marker stays in the text and the file's contents are appended after it, labelled with a
  // number and the bare file name.
  EXPECT_EQ(doc->messages[0].text, marker + "\n\nAttached user brief 1 (a.txt):\n\nthe brief");
  EXPECT_EQ(doc->messages[1].text.find("leaked"), std::string::npos);
  const std::string unreadable = " could not be read from the provider's attachment directory; its contents are omitted.";
  // Numbers follow the marker's position within its message: the second message counts 1 to 4 even
  // though the first already used 1. The unterminated marker has its own wording because no path
  // could be taken from it.
  EXPECT_EQ(doc->limitations, (std::vector<std::string>{
                                  "Source pasted-text attachment 1" + unreadable,
                                  "Source pasted-text attachment 2" + unreadable,
                                  "Source pasted-text attachment 3" + unreadable,
                                  "Source pasted-text attachment marker 4 could not be parsed; its contents are omitted.",
                              }));
}

// The limit applies to the message's own bytes, and the truncation mark is added on top of it, so
// the result is longer than 6000 bytes.
TEST_F(CodexStore, LongMessagesAreCutAtSixThousandBytes) {
  auto doc = extract(CodexRollout("s", workspace.string()).agent_event(std::string(7000, 'z')));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->messages[0].text, std::string(6000, 'z') + " …[truncated]");
  EXPECT_EQ(doc->limitations, (std::vector<std::string>{"1 recent message(s) truncated to 6000 bytes each."}));
}

// The limit on the first line applies to listing. Extraction must still get through a 3 MiB record
// and carry on with the next line.
TEST_F(CodexStore, HugeLinesAndInvalidUtf8StayBounded) {
  // The bad byte sits in an ordinary literal between two raw ones, because escapes are not
  // interpreted inside a raw string.
  auto doc = extract(CodexRollout("s", workspace.string())
                         .user_event(std::string(3 << 20, 'h'))
                         .raw(R"({"type":"event_msg","payload":{"type":"agent_message","message":"bad )" "\xff" R"( byte"}})"));
  ASSERT_TRUE(doc) << doc.error().full_message();
  ASSERT_EQ(doc->messages.size(), 2u);
  EXPECT_EQ(doc->messages[0].text.size(), 6000u + std::string(" …[truncated]").size());
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the record is kept instead of being
  // counted as malformed.
  EXPECT_EQ(doc->messages[1].text, "bad \xEF\xBF\xBD byte");
  // The goal is cut to the same length as the message, so the huge request cannot slip into the
  // document by that route.
  EXPECT_EQ(doc->goal->size(), 6000u + std::string(" …[truncated]").size());
}

// Unlike a missing store, a missing rollout is an error, and its text names the path.
TEST_F(CodexStore, UnreadableRolloutFails) {
  auto doc = extract_codex(install, session_at(home / "missing.jsonl"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "could not read Codex session " + (home / "missing.jsonl").string());
}

}  // namespace
}  // namespace corvandel::adapters::codex
