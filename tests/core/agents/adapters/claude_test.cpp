#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/claude.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::claude {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using corvandel::testing::ClaudeTranscript;

class ClaudeStore : public ::testing::Test {
 protected:
  ClaudeStore() {
    fs::create_directories(workspace);
    install.agent = AgentName::Claude;
    install.config_dir = home / ".claude";
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Claude, install, workspace);
  }

  std::vector<std::string> listed_ids() {
    auto listed = list();
    EXPECT_TRUE(listed) << listed.error().full_message();
    std::vector<std::string> ids;
    if (listed) {
      for (const auto& s : listed->sessions) ids.push_back(s.id);
    }
    return ids;
  }

  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/my_app.web";
  model::AgentInstall install;
};

TEST(ClaudeMeta, EncodesWorkspaceFolders) {
  EXPECT_EQ(encode_workspace("/tmp/x y"), "-tmp-x-y");
  EXPECT_EQ(encode_workspace("/Users/dev/my_app.web"), "-Users-dev-my-app-web");
  EXPECT_EQ(encode_workspace("/a/é/B9"), "-a---B9");
}

TEST(ClaudeMeta, FirstRecordWithFolderDecides) {
  std::string transcript =
      R"({"type":"summary","sessionId":"elsewhere"})" "\n"
      "not json\r\n"
      R"({"cwd":42})" "\n"
      R"({"cwd":"/w","type":"user"})" "\r\n"
      R"({"cwd":"/other","sessionId":"later"})";
  auto meta = claude_meta(transcript);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->cwd, "/w");
  EXPECT_FALSE(meta->session_id);

  auto last_line = claude_meta(R"({"cwd":"/w","sessionId":"s"})");
  ASSERT_TRUE(last_line);
  EXPECT_EQ(last_line->session_id, "s");
  EXPECT_FALSE(claude_meta(R"({"cwd":"/w","sess)"));
  EXPECT_FALSE(claude_meta(""));
}

TEST_F(ClaudeStore, ListsTheWorkspaceAndSeesEveryTranscript) {
  fs::path ours = ClaudeTranscript("s-b", workspace).summary("t").user("hi").write(install.config_dir, at_second(1));
  // No session id anywhere: listed under its file name.
  fs::path anonymous = corvandel::testing::JsonlFile().record(json{{"cwd", workspace.string()}, {"type", "user"}})
                           .write(install.config_dir / "projects/odd-name/anon-1.jsonl", at_second(2));
  fs::path foreign = ClaudeTranscript("s-x", "/somewhere/else").user("x").write(install.config_dir);
  // Same folder through a symbolic link, filed under a folder that does not
  // follow the encoding.
  fs::create_directory_symlink(workspace, home / "link");
  ClaudeTranscript("s-a", (home / "link").string()).user("x").write(install.config_dir, {}, "whatever");

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().full_message();
  ASSERT_EQ(listed->sessions.size(), 3u);
  EXPECT_EQ(listed->sessions[0].id, "anon-1");
  EXPECT_EQ(listed->sessions[1].id, "s-a");
  EXPECT_EQ(listed->sessions[2].id, "s-b");
  for (const auto& s : listed->sessions) {
    EXPECT_EQ(s.cwd, workspace);
    EXPECT_FALSE(s.title);
  }
  EXPECT_EQ(listed->sessions[2].native_path, ours);
  EXPECT_EQ(listed->sessions[2].updated_at, at_second(1));
  EXPECT_EQ(listed->sessions[0].native_path, anonymous);
  EXPECT_EQ(listed->seen_paths.size(), 4u);
  EXPECT_TRUE(listed->seen_paths.count(foreign));
}

TEST_F(ClaudeStore, MalformedTranscriptsNeverHideTheOthers) {
  ClaudeTranscript("good", workspace).user("hi").write(install.config_dir);
  fs::path projects = install.config_dir / "projects/-x";
  corvandel::testing::write_file(projects / "invalid-utf8.jsonl", "\xff\xfe{garbage\n");
  corvandel::testing::write_file(projects / "truncated.jsonl", R"({"cwd":")" + workspace.string());
  corvandel::testing::write_file(projects / "wrong-types.jsonl", R"({"cwd":["/w"],"sessionId":1})" "\n" R"([1,2])" "\n");
  corvandel::testing::write_file(projects / "empty.jsonl", "");
  corvandel::testing::write_file(projects / "deep-nesting.jsonl", std::string(100'000, '[') + R"({"cwd":"x"})" "\n");
  corvandel::testing::write_file(projects / "notes.txt", R"({"cwd":")" + workspace.string() + "\"}\n");
  // The folder is only within the first 256 KiB when the summary is short.
  corvandel::testing::write_file(projects / "huge-first-line.jsonl",
                      json{{"type", "summary"}, {"summary", std::string(300 * 1024, 'x')}}.dump() + "\n" +
                          json{{"cwd", workspace.string()}, {"sessionId", "too-far"}}.dump() + "\n");
  // A link to a transcript is never a session file.
  fs::create_symlink(projects / "../-x/truncated.jsonl", projects / "link.jsonl");
  // Deeper than three levels below projects.
  ClaudeTranscript("deep", workspace).user("x").write(install.config_dir, {}, "a/b/c");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"good"}));
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->seen_paths.count(projects / "link.jsonl"));
  EXPECT_EQ(listed->seen_paths.size(), 7u);
}

TEST_F(ClaudeStore, MissingStoreIsEmpty) {
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->sessions.empty());
  EXPECT_TRUE(listed->seen_paths.empty());
  EXPECT_FALSE(latest_session(AgentName::Claude, install, workspace));
}

TEST_F(ClaudeStore, UnreadableFolderFailsListingUnreadableFileIsSkipped) {
  ClaudeTranscript("good", workspace).user("hi").write(install.config_dir);
  fs::path locked_file = ClaudeTranscript("locked", workspace).user("x").write(install.config_dir, {}, "-y");
  ::chmod(locked_file.c_str(), 0);
  corvandel::testing::open_to_others(home.path());
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto ids = listed_ids();
    return ids == std::vector<std::string>{"good"};
  }));

  fs::path locked_dir = install.config_dir / "projects/-z";
  ClaudeTranscript("hidden", workspace).user("x").write(install.config_dir, {}, "-z");
  ::chmod(locked_dir.c_str(), 0);
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto listed = list();
    bool failed = !listed && listed.error().message() == "could not inventory provider sessions";
    // NEWEST goes its own way and still answers.
    auto newest = latest_session(AgentName::Claude, install, workspace);
    return failed && newest && newest->id == "good";
  }));
}

TEST_F(ClaudeStore, LatestPrefersNewestFileOfTheWorkspaceAnywhere) {
  ClaudeTranscript("older", workspace).user("x").write(install.config_dir, at_second(10));
  ClaudeTranscript("newer-elsewhere", workspace).user("x").write(install.config_dir, at_second(20), "renamed");
  ClaudeTranscript("foreign-newest", "/other").user("x").write(install.config_dir, at_second(30));
  corvandel::testing::write_file(install.config_dir / "projects" / encode_workspace(workspace) / "broken.jsonl", "{", 0644);
  corvandel::testing::set_mtime(install.config_dir / "projects" / encode_workspace(workspace) / "broken.jsonl", at_second(40));

  auto newest = latest_session(AgentName::Claude, install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "newer-elsewhere");
  EXPECT_EQ(newest->updated_at, at_second(20));
  EXPECT_EQ(newest->cwd, workspace);
  EXPECT_FALSE(latest_session(AgentName::Claude, install, home / "nothing-here"));
}

// ---- extraction ----

model::SessionRef session_at(const fs::path& file) {
  return model::SessionRef{"s", "/w", {}, std::nullopt, file};
}

TEST_F(ClaudeStore, ExtractsConversationAndCountsWhatItLeavesOut) {
  json blocks = json::array({json{{"type", "thinking"}, {"thinking", "hmm"}}, json{{"type", "text"}, {"text", "Done."}},
                             json{{"type", "image"}}, json{{"no_type", true}}});
  fs::path file = ClaudeTranscript("s", workspace)
                      .summary("title")
                      .user("Fix the parser")
                      .assistant_blocks(blocks)
                      .user(R"([{"tool_use_id":"x","type":"tool_result"}])")
                      .assistant(R"([{"not":"a tool result"}])")
                      .sidechain_assistant("side talk")
                      .record(json{{"type", "queue-operation"}})
                      .record(json{{"type", "file-history-snapshot"}})
                      .record(json{{"type", "user"}, {"message", {{"content", 5}}}})
                      .raw("{truncated")
                      .raw("   ")
                      .raw("\xff\xfe not json")
                      .tool_use("/w/src/parser.cpp")
                      .write(install.config_dir);

  auto doc = extract_context(AgentName::Claude, install, session_at(file));
  ASSERT_TRUE(doc) << doc.error().full_message();
  EXPECT_EQ(doc->agent, AgentName::Claude);
  EXPECT_EQ(doc->messages, (std::vector<model::HandoffMessage>{{Role::User, "Fix the parser"},
                                                               {Role::Assistant, "Done."},
                                                               {Role::Assistant, R"([{"not":"a tool result"}])"}}));
  EXPECT_EQ(doc->goal, "Fix the parser");
  EXPECT_EQ(doc->files, (std::vector<std::string>{"/w/src/parser.cpp"}));
  EXPECT_EQ(doc->limitations, (std::vector<std::string>{
                                  "1 source tool calls/results omitted from this handoff.",
                                  "1 source media/attachment blocks omitted from this handoff.",
                                  "1 source reasoning blocks omitted from this handoff.",
                                  // the summary, the "[{" user text, the numeric content, the untyped block
                                  "4 source unsupported or non-conversation blocks/records omitted from this handoff.",
                                  "2 source malformed transcript records omitted from this handoff.",
                                  "1 source sidechain records omitted from this handoff.",
                              }));
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
}

TEST_F(ClaudeStore, CleanTranscriptIsFullAndLongMessagesAreCut) {
  std::string long_text(2500, 'y');
  fs::path file = ClaudeTranscript("s", workspace).user("Go").assistant(long_text).write(install.config_dir);
  auto doc = extract_claude(session_at(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->messages[1].text, std::string(2000, 'y') + " …[truncated]");
  EXPECT_EQ(doc->limitations, (std::vector<std::string>{"1 recent message(s) truncated to 2000 bytes each."}));

  fs::path clean = ClaudeTranscript("c", workspace).user("Go").assistant("Gone").write(install.config_dir);
  auto full = extract_claude(session_at(clean));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fidelity, Fidelity::Full);
  EXPECT_TRUE(full->limitations.empty());
}

TEST_F(ClaudeStore, TouchedFilesKeepTheLastThirty) {
  ClaudeTranscript transcript("s", workspace);
  transcript.user("Refactor");
  for (int i = 0; i < 35; ++i) transcript.tool_use("/w/f" + std::to_string(i));
  auto doc = extract_claude(session_at(transcript.write(install.config_dir)));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->files.size(), 30u);
  EXPECT_EQ(doc->files.front(), "/w/f5");
  EXPECT_EQ(doc->files.back(), "/w/f34");
  EXPECT_EQ(doc->limitations.back(), "5 earlier touched-file references omitted from the file list.");
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
}

TEST_F(ClaudeStore, EmptyTranscriptIsMetadataOnly) {
  fs::path file = install.config_dir / "projects/-w/empty.jsonl";
  corvandel::testing::write_file(file, "\n\n");
  auto doc = extract_claude(session_at(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->fidelity, Fidelity::MetadataOnly);
  EXPECT_TRUE(doc->messages.empty());
}

TEST_F(ClaudeStore, UnreadableTranscriptFailsExtraction) {
  for (const fs::path& file : {install.config_dir / "missing.jsonl", install.config_dir}) {
    fs::create_directories(install.config_dir);
    auto doc = extract_claude(session_at(file));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "could not read Claude session " + file.string());
  }
}

}  // namespace
}  // namespace corvandel::adapters::claude
