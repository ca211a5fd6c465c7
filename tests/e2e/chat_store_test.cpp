// Saved chats, native session history and the slash-command catalogue
// through the command harness: a whole desktop process with private HOME,
// XDG folders and Corvandel home, its chats in
// $XDG_DATA_HOME/dev.corvandel.terminal/chats. Another process's run holds
// a chat's lock the way headless runs do; agents' session stores are
// fixture files, Codex a fake that only tells its version.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/process.h"
#include "tests/support/command_harness.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::at_second;
using corvandel::testing::ClaudeTranscript;
using corvandel::testing::CodexRollout;
using corvandel::testing::HarnessOptions;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;
using nlohmann::json;

// Fixes the program to start, so the tests only choose a folder and options.
class ChatStoreHarness : public corvandel::testing::CommandHarness {
 public:
  ChatStoreHarness(const fs::path& dir, HarnessOptions options = {})
      : CommandHarness(CORVANDEL_HARNESS_BINARY, dir, std::move(options)) {}
};

// Gives the nine permission bits without the file type. If stat fails, the test is marked failed
// and the zeroed struct gives 0, so the caller's comparison fails as well.
unsigned permissions_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Gives each test its own desktop process on empty folders. Tests reach the store through
// commands, and write or read its files directly where they play another process or check exact
// bytes.
class ChatStoreProcess : public ::testing::Test {
 protected:
  // Declared before the harness, so the folder exists when the process starts and is removed only
  // after the harness is destroyed.
  TempDir temp;
  ChatStoreHarness harness{temp / "harness"};
  // Where the process keeps its chats, given the private XDG_DATA_HOME the harness sets up under
  // its own folder.
  const fs::path chats = temp / "harness/XDG_DATA_HOME/dev.corvandel.terminal/chats";

  // Returns the whole answer, for tests that look at "ok"; save_error returns only the error text.
  json save(const json& chat) { return harness.call("simple_chat_save", {{"chat", chat}}); }
  std::string save_error(const json& chat) { return harness.error_of("simple_chat_save", {{"chat", chat}}); }
};

TEST_F(ChatStoreProcess, ChatsAreSavedLoadedAndDeletedAsExactFiles) {
  ASSERT_TRUE(harness.started());
  // A store with nothing in it is not an error: both lists are present and empty.
  EXPECT_EQ(harness.result_of("simple_chats_load"), (json{{"chats", json::array()}, {"quarantined", json::array()}}));

  // The keys are given as title, id, n, but nlohmann's json keeps object keys sorted, so the file
  // below reads id, n, title.
  EXPECT_EQ(harness.result_of("simple_chat_save", {{"chat", json::parse(R"({"title":"x","id":"c1","n":[1.5,-2]})")}}),
            nullptr);
  EXPECT_EQ(read_file(chats / "c1.json"), R"({"id":"c1","n":[1.5,-2],"title":"x"})");
  // Chats are private: readable and writable by their owner alone.
  EXPECT_EQ(permissions_of(chats / "c1.json"), 0600u);
  // The list shows the chat; opening it reads the whole record.
  EXPECT_EQ(harness.result_of("simple_chats_load"),
            json::parse(R"({"chats":[{"id":"c1","title":"x","agent":"","model":"","mode":"","projectPath":"",)"
                        R"("claudeProfileId":"","createdAt":0,"updatedAt":0,"limited":false}],"quarantined":[]})"));
  // Fields the list does not know, such as n, come back untouched when the chat is opened.
  EXPECT_EQ(harness.result_of("simple_chat_load", {{"id", "c1"}}),
            json::parse(R"({"chat":{"id":"c1","n":[1.5,-2],"title":"x"},"quarantined":null})"));

  // The checks go from shape to content: an array is no chat, a numeric id counts as missing, and
  // an id with a path in it is invalid because the id becomes the file name. "../c1" would land
  // outside the chats folder.
  EXPECT_EQ(save_error(json::array({1, 2})), "Cannot save chat: expected an object");
  EXPECT_EQ(save_error(json{{"id", 7}}), "Cannot save chat: missing id");
  EXPECT_EQ(save_error(json{{"id", "../c1"}}), "Cannot save chat: invalid chat id");
  // Deleting applies the same id check and even reports it in the words used for saving.
  EXPECT_EQ(harness.error_of("simple_chat_delete", {{"id", "a/b"}}), "Cannot save chat: invalid chat id");

  EXPECT_EQ(harness.result_of("simple_chat_delete", {{"id", "c1"}}), nullptr);
  // Deleting a chat that is already gone succeeds, so a repeated request does no harm.
  EXPECT_EQ(harness.result_of("simple_chat_delete", {{"id", "c1"}}), nullptr);
  EXPECT_FALSE(fs::exists(chats / "c1.json"));
}

TEST_F(ChatStoreProcess, ABrokenChatIsSetAsideAndNeverOverwritten) {
  write_file(chats / "good.json", R"({"id":"good"})");
  // Valid JSON, but its id does not match the file name q1, and that alone makes the record
  // broken.
  write_file(chats / "q1.json", R"({"id":"other"})");
  json loaded = harness.result_of("simple_chats_load");
  ASSERT_EQ(loaded["chats"].size(), 1u);
  EXPECT_EQ(loaded["chats"][0]["id"], "good");
  ASSERT_EQ(loaded["quarantined"].size(), 1u);
  const std::string aside = loaded["quarantined"][0];
  // Only the start of the name is compared, as what follows "corrupt-" differs from run to run. A
  // rfind from position 0 that returns 0 means the text begins with that prefix.
  EXPECT_EQ(aside.rfind((chats / "q1.json.corrupt-").string(), 0), 0u) << aside;
  EXPECT_FALSE(fs::exists(chats / "q1.json"));

  // With the broken file moved away, the id is free again and the save needs no reload first.
  EXPECT_EQ(save(json{{"id", "q1"}, {"title", "new"}})["ok"], true);
  EXPECT_EQ(read_file(chats / "q1.json"), R"({"id":"q1","title":"new"})");
  EXPECT_EQ(read_file(aside), R"({"id":"other"})");
  // A file is reported only by the load that sets it aside; the copy still on disk is not listed
  // again.
  EXPECT_EQ(harness.result_of("simple_chats_load")["quarantined"], json::array());
}

// What a headless run writes survives the window: the window cannot save
// while the run holds the chat's lock, nor over what the run wrote until it
// has loaded it.
TEST_F(ChatStoreProcess, AWindowSaveNeverOverwritesARunsWrites) {
  // After this save the window knows the file's content, so the refusals below come from what the
  // run does and not from a chat it never read.
  ASSERT_EQ(save(json{{"id", "c1"}, {"items", json::array({"mine"})}})["ok"], true);
  {
    // Stands in for the headless run. flock locks belong to the open file, so this one, held by
    // the test process, conflicts with the desktop's own attempt.
    const int lock = ::open((chats / "c1.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // Without LOCK_NB the test would hang instead of failing if the desktop had kept the lock
    // after its save.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(save_error(json{{"id", "c1"}, {"items", json::array({"mine", "more"})}}),
              "Cannot store chat: a run outside this window is still writing this chat; save again when it ends");
    // Written while the lock is still held, as a run would, so the window has no moment to save in
    // between.
    write_file(chats / "c1.json", R"({"id":"c1","items":["mine","from the run"]})");
    ::close(lock);
  }
  // The lock is free now, so this refusal rests on the content alone: the file is no longer the
  // one the window last saved.
  EXPECT_EQ(save_error(json{{"id", "c1"}, {"items", json::array({"mine", "more"})}}),
            "Cannot store chat: this chat changed on disk; reload it before saving");
  EXPECT_EQ(read_file(chats / "c1.json"), R"({"id":"c1","items":["mine","from the run"]})");

  // Listing is not reading it: the window opens the chat again, puts its
  // unsaved items back and saves again.
  harness.result_of("simple_chats_load");
  // The list did show the changed chat, yet its items were not handed over, so the save stays
  // refused.
  EXPECT_EQ(save_error(json{{"id", "c1"}, {"items", json::array({"mine", "more"})}}),
            "Cannot store chat: this chat changed on disk; reload it before saving");
  // Opening the chat is what makes the new content known to the window, and the save after it goes
  // through.
  EXPECT_EQ(harness.result_of("simple_chat_load", {{"id", "c1"}})["chat"]["items"],
            json::array({"mine", "from the run"}));
  ASSERT_EQ(save(json{{"id", "c1"}, {"items", json::array({"mine", "from the run", "more"})}})["ok"], true);
  EXPECT_EQ(read_file(chats / "c1.json"), R"({"id":"c1","items":["mine","from the run","more"]})");
}

// Drafts live in one file beside the chats folder, keyed by chat id, and no chat with that id has
// to be saved first.
TEST_F(ChatStoreProcess, AnUnsentMessageIsKeptWithItsChatUntilEmptied) {
  const fs::path drafts = temp / "harness/XDG_DATA_HOME/dev.corvandel.terminal/chat-drafts.json";
  EXPECT_EQ(harness.result_of("chat_drafts_load"), json::parse(R"({"drafts":{}})"));
  EXPECT_EQ(harness.result_of("chat_draft_save", {{"id", "c1"}, {"text", "Second draft"}}), nullptr);
  EXPECT_EQ(harness.result_of("chat_draft_save", {{"id", "c2"}, {"text", "For OpenCode"}}), nullptr);
  // An empty text removes the entry instead of storing an empty string, so the file afterwards
  // holds only c1.
  EXPECT_EQ(harness.result_of("chat_draft_save", {{"id", "c2"}, {"text", ""}}), nullptr);
  EXPECT_EQ(read_file(drafts), R"({"drafts":{"c1":"Second draft"}})");
  EXPECT_EQ(permissions_of(drafts), 0600u);
  EXPECT_EQ(harness.result_of("chat_drafts_load"), json::parse(R"({"drafts":{"c1":"Second draft"}})"));
  // The id rule is the same as for chats, but the message names the draft.
  EXPECT_EQ(harness.error_of("chat_draft_save", {{"id", "a/b"}, {"text", "x"}}),
            "Cannot keep the unsent message: invalid chat id");
}

TEST_F(ChatStoreProcess, AProjectChosenInAChatJoinsTheRecentProjects) {
  const fs::path folder = temp / "chosen project";
  fs::create_directories(folder);
  write_file(temp / "file.txt", "");
  // A plain file and a path that does not exist get the same answer.
  for (const fs::path& not_folder : {temp / "file.txt", temp / "missing"}) {
    EXPECT_EQ(harness.error_of("chat_remember_project", {{"path", not_folder.string()}}),
              not_folder.string() + " is not a folder");
  }
  EXPECT_EQ(harness.result_of("chat_remember_project", {{"path", folder.string()}}), nullptr);
  const std::string recent = read_file(temp / "harness/XDG_DATA_HOME/dev.corvandel.terminal/recent-projects.json");
  // The path is searched for as a quoted JSON string, so a longer path that merely starts with it
  // does not match.
  EXPECT_NE(recent.find(json(folder.string()).dump()), std::string::npos) << recent;
}

// A fresh account's profile may name XDG folders whose parents do not
// exist yet: the desktop makes them (private, as the XDG standard asks) and
// keeps its files there.
TEST(XdgFoldersProcess, FoldersTwoLevelsBelowMissingOnesAreMadeAndUsed) {
  TempDir temp;
  // The test never creates this folder; it and the levels below it have to come from the desktop.
  const fs::path missing = temp / "fresh";
  const char* const variables[] = {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  HarnessOptions options;
  // Each variable gets a path such as fresh/XDG_DATA_HOME/base, so three folders are missing, one
  // of them shared by all four variables.
  for (const char* variable : variables) options.env.emplace_back(variable, (missing / variable / "base").string());
  ChatStoreHarness harness(temp / "harness", options);
  EXPECT_EQ(harness.result_of("simple_chat_save", {{"chat", json{{"id", "c1"}}}}), nullptr);
  EXPECT_EQ(read_file(missing / "XDG_DATA_HOME/base/dev.corvandel.terminal/chats/c1.json"), R"({"id":"c1"})");
  // The shared parent counts as well: folders made on the way are as private as the last one.
  EXPECT_EQ(permissions_of(missing), 0700u);
  for (const char* variable : variables) {
    for (const fs::path& made : {missing / variable, missing / variable / "base"}) {
      EXPECT_EQ(permissions_of(made), 0700u) << made;
    }
  }
}

// Session files are laid down first, then one desktop process lists and reads them for both
// agents, which need different things: Codex an installed program and its home, Claude a profile.
TEST(NativeHistoryProcess, SessionsAndMessagesOfCodexAndClaudeFromTheirOwnFiles) {
  TempDir temp;
  const fs::path project = temp / "project";
  const fs::path codex_home = temp / "codex-home";
  fs::create_directories(project);
  write_script(temp / "bin/codex", "echo 'codex-cli 0.10.2'");
  // The prompt appears both as a response item with two lines and as a user event with one; the
  // title expected below is just "First Codex prompt".
  CodexRollout("c-old", project.string())
      .response_text("user", "First Codex prompt\nwith details")
      .user_event("First Codex prompt")
      .agent_event("Codex answer")
      .write(codex_home, at_second(10));
  CodexRollout("c-new", project.string()).user_event("Second").write(codex_home, at_second(20));
  // Newest of the three but recorded for another folder, so it must be missing from the project's
  // list.
  CodexRollout("c-away", (temp / "elsewhere").string()).user_event("Away").write(codex_home, at_second(30));
  const fs::path claude_config = temp / "claude-work";
  ClaudeTranscript("k1", project.string()).user("Claude prompt").assistant("Claude answer").write(claude_config);

  HarnessOptions options;
  // Points the desktop at the fake program and at the fixture's sessions instead of a Codex found
  // elsewhere.
  options.env = {{"CORVANDEL_CODEX_BIN", (temp / "bin/codex").string()}, {"CODEX_HOME", codex_home.string()}};
  ChatStoreHarness harness(temp / "harness", options);
  const json codex{{"agent", "codex"}, {"cwd", project.string()}};

  json sessions = harness.result_of("chat_native_sessions", codex);
  ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
  // Newest first: c-new was written at second 20 and c-old at second 10.
  EXPECT_EQ(sessions[0]["id"], "c-new");
  // The time is in milliseconds: second 10 of the fixture's clock becomes 1700000010000.
  EXPECT_EQ(sessions[1], json::parse(R"({"id":"c-old","title":"First Codex prompt","updatedAt":1700000010000})"));

  json with_session = codex;
  with_session["sessionId"] = "c-old";
  json messages = harness.result_of("chat_native_history", with_session);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), json::parse(R"({"role":"assistant","text":"Codex answer"})"));
  with_session["sessionId"] = "c-away";
  // The session c-away does exist on disk; it is refused because it belongs to a different folder.
  EXPECT_EQ(harness.error_of("chat_native_history", with_session), "That session is no longer in this project");

  EXPECT_EQ(harness.error_of("chat_native_sessions", {{"agent", "kilo"}, {"cwd", project.string()}}),
            "kilo is not installed");
  EXPECT_EQ(harness.error_of("chat_native_sessions", {{"agent", "pi"}, {"cwd", project.string()}}),
            "pi has no resumable sessions Corvandel can read");
  // Claude's sessions lie in the profile's folder, so without a profile there is no place to look.
  EXPECT_EQ(harness.error_of("chat_native_sessions", {{"agent", "claude"}, {"cwd", project.string()}}),
            "Choose a Claude profile in Settings → General first");

  // The folder is the one the transcript was written to above, which is how k1 is found.
  const json profile{
      {"id", "p1"}, {"name", "Work"}, {"executablePath", "claude"}, {"configDir", claude_config.string()}};
  json claude = harness.result_of("chat_native_sessions",
                                  {{"agent", "claude"}, {"cwd", project.string()}, {"claudeProfile", profile}});
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0]["title"], "Claude prompt");
  EXPECT_EQ(harness.result_of(
                "chat_native_history",
                {{"agent", "claude"}, {"cwd", project.string()}, {"sessionId", "k1"}, {"claudeProfile", profile}}),
            json::parse(R"([{"role":"user","text":"Claude prompt"},{"role":"assistant","text":"Claude answer"}])"));
}

// Descriptions come from the files themselves: from the front matter for review, from the first
// line without its "# " for pdf, and from plain text for profiled. A skill is named after its
// folder, a command after its file.
TEST(SlashCatalogProcess, TheUsersAndTheProjectsCommandsAndSkills) {
  TempDir temp;
  const fs::path project = temp / "project";
  write_file(project / ".claude/commands/review.md", "---\ndescription: Review the diff\n---\n");
  write_file(temp / "harness/HOME/.claude/skills/pdf/SKILL.md", "# Read PDFs\n");
  write_file(temp / "profile/commands/profiled.md", "From the profile\n");
  ChatStoreHarness harness(temp / "harness");
  // Without a profile the catalogue joins the user's .claude folder with the project's. The array
  // comparison also fixes the order, pdf before review.
  EXPECT_EQ(harness.result_of("chat_slash_catalog", {{"cwd", project.string()}}),
            json::parse(R"([{"name":"pdf","description":"Read PDFs","kind":"skill"},)"
                        R"({"name":"review","description":"Review the diff","kind":"command"}])"));
  // Comparing parsed objects ignores the order of keys, so the raw answer is searched to make sure
  // name, description and kind are written in that order.
  EXPECT_NE(harness.last_line().find(R"({"name":"pdf","description":"Read PDFs","kind":"skill"})"), std::string::npos);
  const json profile{
      {"id", "p1"}, {"name", "Work"}, {"executablePath", "claude"}, {"configDir", (temp / "profile").string()}};
  // The profile's folder takes the place of the user's .claude, so pdf is gone, and an empty
  // folder path adds no project commands.
  EXPECT_EQ(harness.result_of("chat_slash_catalog", {{"cwd", ""}, {"claudeProfile", profile}}),
            json::parse(R"([{"name":"profiled","description":"From the profile","kind":"command"}])"));
}

}  // namespace
