// Headless turns end to end with the fake agents: what reaches the agent,
// what the chat and run files say afterwards, and the refusals.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "tests/core/conversations/headless_chat/headless_fixture.h"

namespace corvandel::headless_chat {
namespace {

namespace fs = std::filesystem;
using control::protocol::ErrorCode;

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so a
// regular file of mode 0600 compares equal to 0600u. A failed stat is recorded and the zeroed
// struct then gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

json user(const std::string& text) { return json{{"kind", "user"}, {"text", text}}; }
json text_reply(const std::string& text) { return json{{"kind", "text"}, {"text", text}}; }
// Label and detail are fixed here, so a chat that kept the command text or the tool's name in its
// item would fail every comparison that uses this builder.
json tool() { return json{{"kind", "tool"}, {"label", "Agent tool"}, {"detail", ""}}; }

TEST_F(HeadlessChatTest, NewCodexChatRunsInItsProjectAndKeepsTheChatFile) {
  // send answers while the turn is still running, hence the "running" status below. The chat and
  // run files are settled only once wait_until_ended returns, so nothing may be read from them
  // before it.
  auto sent = send(chat_args("codex", "List the files"));
  ASSERT_TRUE(sent) << sent.error().message;
  const std::string id = (*sent)["chat_id"];
  EXPECT_TRUE(util::is_uuid(id));
  EXPECT_EQ(*sent, (json{{"chat_id", id}, {"status", "running"}}));
  wait_until_ended(id);

  const json saved = chat(id);
  const std::string thread = saved["sessionId"];
  EXPECT_TRUE(util::is_uuid(thread));
  EXPECT_EQ(saved["title"], "List the files");
  EXPECT_EQ(saved["agent"], "codex");
  // No model is stored as an empty string, and the command line further down then has no --model
  // at all. The plan mode saved next shows up there as the read-only sandbox.
  EXPECT_EQ(saved["model"], "");
  EXPECT_EQ(saved["mode"], "plan");
  EXPECT_EQ(saved["projectPath"], project().string());
  EXPECT_GT(saved["createdAt"].get<std::int64_t>(), 0);
  // The two stamps may be equal when the turn ends within one tick of the clock, so this must not
  // be a strict comparison.
  EXPECT_GE(saved["updatedAt"].get<std::int64_t>(), saved["createdAt"].get<std::int64_t>());
  // Reasoning adds nothing; the command is a tool; the reply a text.
  EXPECT_EQ(saved["items"], json::array({user("List the files"), tool(), text_reply("echo: List the files")}));
  // Written whole as compact JSON with sorted keys.
  EXPECT_EQ(corvandel::testing::read_file(chats() / (id + ".json")), saved.dump());

  // The run file holds the exit code and status alone; the status answer is the same record with
  // "running" added.
  EXPECT_EQ(run_file(id), (json{{"exit_code", 0}, {"status", "idle"}}));
  EXPECT_EQ(status(id), (json{{"exit_code", 0}, {"running", false}, {"status", "idle"}}));

  const std::vector<json> runs = agent_runs();
  // An ASSERT, because indexing runs[0] on an empty vector would be undefined. The same holds
  // wherever the recorded runs are indexed below.
  ASSERT_EQ(runs.size(), 1u);
  // The prompt is not an argument: the closing "-" tells codex to read it from standard input,
  // which the stdin check below confirms.
  EXPECT_EQ(runs[0]["argv"], json::array({"--ask-for-approval", "never", "exec", "--json", "--skip-git-repo-check",
                                          "-c", "sandbox_mode=\"read-only\"", "-"}));
  EXPECT_EQ(runs[0]["cwd"], project().string());
  EXPECT_EQ(runs[0]["stdin"], "List the files");

  // Only the user reads what the chats folder holds.
  EXPECT_EQ(mode_of(chats().parent_path()), 0700u);
  EXPECT_EQ(mode_of(chats()), 0700u);
  // The lock file is expected too, so it has to stay in the folder after the run has ended.
  for (const char* suffix : {".json", ".run", ".lock"}) EXPECT_EQ(mode_of(chats() / (id + suffix)), 0600u) << suffix;
}

TEST_F(HeadlessChatTest, TheNextTurnResumesTheNativeSessionWithTheChatsOwnSettings) {
  // The first turn fixes edit mode and a named model. Both differ from what the second request
  // asks for, so a setting taken from the wrong place shows in the second command line.
  json first = chat_args("codex", "First");
  first["mode"] = "edit";
  first["model"] = "gpt-5-codex";
  const std::string id = run_to_end(first);
  // Read before the second turn, so that the later comparison can show the session id was kept and
  // not replaced.
  const std::string thread = chat(id)["sessionId"];

  // Only the prompt counts for an existing chat.
  json next{{"chat_id", id}, {"prompt", "Second"}, {"agent", "claude"}, {"mode", "plan"}, {"model", "other"},
            {"project", "/nowhere"}};
  // Getting the same id back shows that the turn went into the existing chat although the request
  // also names a project and an agent.
  ASSERT_EQ(run_to_end(next), id);
  const std::vector<json> runs = agent_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"], json::array({"--ask-for-approval", "never", "exec", "--json", "--skip-git-repo-check",
                                          "-c", "sandbox_mode=\"workspace-write\"", "--model", "gpt-5-codex", "-"}));
  // A resumed turn puts "resume" right after "exec" and the session id just before the "-". The
  // sandbox is still workspace-write, although the request said plan.
  EXPECT_EQ(runs[1]["argv"],
            json::array({"--ask-for-approval", "never", "exec", "resume", "--json", "--skip-git-repo-check", "-c",
                         "sandbox_mode=\"workspace-write\"", "--model", "gpt-5-codex", thread, "-"}));
  const json saved = chat(id);
  // The title stays that of the first prompt, and the items are appended: three from each turn,
  // six in all, in the order they happened.
  EXPECT_EQ(saved["title"], "First");
  EXPECT_EQ(saved["agent"], "codex");
  EXPECT_EQ(saved["sessionId"], thread);
  EXPECT_EQ(saved["items"], json::array({user("First"), tool(), text_reply("echo: First"), user("Second"), tool(),
                                         text_reply("echo: Second")}));
}

TEST_F(HeadlessChatTest, ClaudeRunsInStreamJsonAndResumesItsSession) {
  json args = chat_args("claude", "Fix the build");
  args["mode"] = "edit";
  args["model"] = "sonnet";
  const std::string id = run_to_end(args);
  const json saved = chat(id);
  const std::string session = saved["sessionId"];
  EXPECT_TRUE(util::is_uuid(session));
  // Two tool uses and a text block in one message: the tools first.
  EXPECT_EQ(saved["items"], json::array({user("Fix the build"), tool(), tool(), text_reply("echo: Fix the build")}));
  EXPECT_EQ(run_file(id), (json{{"exit_code", 0}, {"status", "idle"}}));

  ASSERT_EQ(run_to_end(json{{"chat_id", id}, {"prompt", "Again"}}), id);
  const std::vector<json> runs = agent_runs();
  ASSERT_EQ(runs.size(), 2u);
  // Edit mode becomes acceptEdits for claude. As with codex, the prompt is absent from the
  // arguments and arrives on standard input.
  const json common = json::array({"-p", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                   "acceptEdits", "--model", "sonnet"});
  EXPECT_EQ(runs[0]["argv"], common);
  // A copy of the first command line, so resuming may add these two arguments at the end and
  // change nothing before them.
  json resumed = common;
  resumed.push_back("--resume");
  resumed.push_back(session);
  EXPECT_EQ(runs[1]["argv"], resumed);
  EXPECT_EQ(runs[1]["stdin"], "Again");
}

TEST_F(HeadlessChatTest, TheRunFileTellsHowTheAgentEnded) {
  // One way for the agent to end. The record is the whole expected run file, so an extra key there
  // fails the case as much as a wrong value.
  struct Case {
    std::string agent;
    std::optional<std::string> mode;
    std::optional<std::string> exit;
    json record;
  };
  // A turn can fail in two ways, and either is enough. With "fail" the events report it while the
  // process still exits with 0; with exit code 3 the reply is still stored, but the code alone
  // makes the status "failed".
  const std::vector<Case> cases = {
      {"codex", std::nullopt, std::nullopt, {{"exit_code", 0}, {"status", "idle"}}},
      {"codex", "fail", std::nullopt, {{"exit_code", 0}, {"status", "failed"}}},   // turn.failed
      {"claude", "fail", std::nullopt, {{"exit_code", 0}, {"status", "failed"}}},  // result with is_error
      {"codex", std::nullopt, "3", {{"exit_code", 3}, {"status", "failed"}}},
      {"claude", "garbage", std::nullopt, {{"exit_code", 0}, {"status", "idle"}}},
  };
  for (const Case& c : cases) {
    // The guards must outlive run_to_end, since the fake agent takes its behaviour from these
    // variables. They are scoped to one pass of the loop, so one case does not shape the next.
    corvandel::testing::ScopedEnv mode("FAKE_AGENT_MODE", c.mode);
    corvandel::testing::ScopedEnv exit("FAKE_AGENT_EXIT", c.exit);
    const std::string id = run_to_end(chat_args(c.agent, "Go"));
    EXPECT_EQ(run_file(id), c.record) << c.agent << " " << c.mode.value_or("") << " " << c.exit.value_or("");
    json expected_status = c.record;
    // Status is expected to repeat the run file word for word and to add that nothing is running,
    // so one record serves for both checks.
    expected_status["running"] = false;
    EXPECT_EQ(status(id), expected_status);
    // Lines that are not JSON change nothing.
    EXPECT_EQ(chat(id)["items"].back(), text_reply("echo: Go"));
  }
}

// A line of 64 MiB is left out with a note in the chat; the events after
// it are kept, the run ends as ever, and the chat file stays small.
TEST_F(HeadlessChatTest, ALineOverTheLimitIsNotedAndTheRunGoesOn) {
  corvandel::testing::ScopedEnv mode("FAKE_AGENT_MODE", "flood");
  const std::string id = run_to_end(chat_args("claude", "Go"));
  const json note = {{"kind", "note"}, {"text", "A line of the agent's output over 2 MiB was cut"}};
  // The note stands where the long line came in the output, after the prompt and before the tools,
  // and the events that follow keep their order.
  EXPECT_EQ(chat(id)["items"], json::array({user("Go"), note, tool(), tool(), text_reply("echo: Go")}));
  EXPECT_EQ(run_file(id), (json{{"exit_code", 0}, {"status", "idle"}}));
  // Even the 2 MiB named in the note would be far over this bound, so the check fails if any
  // sizeable part of the line is stored with the note.
  EXPECT_LT(fs::file_size(chats() / (id + ".json")), 4096u);
}

TEST_F(HeadlessChatTest, ANewChatIsTitledByItsPromptCutTo100Bytes) {
  std::string prompt;
  // Each letter takes two bytes in UTF-8, so the cut at byte 100 falls right after the fiftieth
  // letter and splits none.
  for (int i = 0; i < 60; ++i) prompt += "é";  // 120 bytes
  json args = chat_args("codex", prompt);
  const std::string id = run_to_end(args);
  // The first check ties the title to the shared helper, the second pins the result itself: the
  // marker begins at byte 100, so the stored title is longer than 100 bytes. A change to the
  // helper's limit handling would pass the first and fail the second.
  EXPECT_EQ(chat(id)["title"], util::truncate(prompt, 100));
  EXPECT_EQ(chat(id)["title"].get<std::string>().rfind(" …[truncated]"), 100u);
}

TEST_F(HeadlessChatTest, SecretsTheAgentRepeatsAreMaskedBeforeTheyAreStored) {
  // The variable is set before the run and its value put in the prompt. As the fake agent echoes
  // the prompt, the same string reaches the chat twice, once from the user and once from the
  // agent, and only the second is masked.
  corvandel::testing::ScopedEnv secret("HEADLESS_TEST_TOKEN", "s3cr3t-value-4711");
  const std::string id = run_to_end(chat_args("codex", "remember s3cr3t-value-4711"));
  const json items = chat(id)["items"];
  EXPECT_EQ(items.front(), user("remember s3cr3t-value-4711"));  // the caller's own words
  EXPECT_EQ(items.back(), text_reply("echo: remember [REDACTED]"));
}

TEST_F(HeadlessChatTest, SendRefusesBadArgumentsBeforeAnyAgentStarts) {
  // This gives a directory that exists but lies in no repository, so that its case is distinct
  // from the missing path.
  corvandel::testing::write_file(dir() / "plain" / "file.txt", "not a repository");
  const std::string repo = project().string();
  struct Case {
    json args;
    ErrorCode code;
    std::string message;
  };
  // The cases also fix the order of the checks. A request with nothing but a prompt lacks both
  // project and agent and is told about the project; a worktree request is refused though its
  // project and agent are good. Null arguments count as an empty object, a no-break space counts
  // as blank, and a file inside the repository is no project. An unknown chat id is NotFound,
  // while one that is no valid id is Internal.
  const std::vector<Case> cases = {
      {nullptr, ErrorCode::InvalidParams, "prompt is required"},
      {json::object(), ErrorCode::InvalidParams, "prompt is required"},
      {{{"prompt", " \n\t\u00a0"}}, ErrorCode::InvalidParams, "prompt is required"},
      {{{"prompt", 7}}, ErrorCode::InvalidParams, "prompt is required"},
      {{{"prompt", "x"}, {"worktree", true}, {"project", repo}, {"agent", "codex"}}, ErrorCode::InvalidParams,
       "headless chat does not create worktrees"},
      {{{"prompt", "x"}}, ErrorCode::InvalidParams, "project is required"},
      {{{"prompt", "x"}, {"project", "relative/path"}, {"agent", "codex"}}, ErrorCode::InvalidParams,
       "project must be an absolute path in a git repository"},
      {{{"prompt", "x"}, {"project", (dir() / "plain").string()}, {"agent", "codex"}}, ErrorCode::InvalidParams,
       "project must be an absolute path in a git repository"},
      {{{"prompt", "x"}, {"project", (dir() / "missing").string()}, {"agent", "codex"}}, ErrorCode::InvalidParams,
       "project must be an absolute path in a git repository"},
      {{{"prompt", "x"}, {"project", repo + "/tracked.txt"}, {"agent", "codex"}}, ErrorCode::InvalidParams,
       "project must be an absolute path in a git repository"},
      {{{"prompt", "x"}, {"project", repo}, {"mode", "auto"}, {"agent", "codex"}}, ErrorCode::InvalidParams,
       "mode must be plan or edit"},
      {{{"prompt", "x"}, {"project", repo}}, ErrorCode::InvalidParams, "agent is required"},
      {{{"prompt", "x"}, {"project", repo}, {"agent", "opencode"}}, ErrorCode::InvalidParams,
       "headless chat supports codex and claude"},
      {{{"prompt", "x"}, {"chat_id", "nope"}}, ErrorCode::NotFound, "no chat nope"},
      {{{"prompt", "x"}, {"chat_id", "../escape"}}, ErrorCode::Internal, "invalid chat id"},
  };
  for (const Case& c : cases) {
    auto sent = send(c.args);
    // An ASSERT, because error() is read next and a result that succeeded has none.
    ASSERT_FALSE(sent) << c.args.dump();
    EXPECT_EQ(sent.error(), (ControlError{c.code, c.message})) << c.args.dump() << ": " << sent.error().message;
  }
  EXPECT_TRUE(agent_runs().empty());
  // The folder need not exist after nothing but refusals. With an error code the iterator then
  // equals the end and the loop body is skipped, where the other constructor would throw.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(chats(), ec)) {
    EXPECT_NE(entry.path().extension(), ".json") << entry.path();
  }
}

TEST_F(HeadlessChatTest, StoredChatsThatCannotRunSayWhy) {
  // A record that can run, under the id that matches its file name. Each case alters one key of a
  // copy, so the refusal can be traced to that key.
  const json good{{"id", "c1"},       {"agent", "codex"},  {"mode", "plan"}, {"model", ""},
                  {"projectPath", project().string()}, {"sessionId", nullptr}, {"items", json::array()}};
  auto with = [&](const std::string& key, const json& value) {
    json changed = good;
    changed[key] = value;
    return changed;
  };
  auto without = [&](const std::string& key) {
    json changed = good;
    changed.erase(key);
    return changed;
  };
  struct Case {
    json stored;
    ErrorCode code;
    std::string message;
  };
  // The 129 characters are one more than the longest session id accepted at the end of this test,
  // and "a/b" is short enough but holds a character that is not allowed. A missing mode and an
  // unsupported one get different messages.
  const std::vector<Case> cases = {
      {with("mode", "auto"), ErrorCode::InvalidParams, "headless chat requires plan or edit mode"},
      {without("mode"), ErrorCode::InvalidParams, "mode is required"},
      {with("sessionId", std::string(129, 'a')), ErrorCode::InvalidParams, "invalid native session id"},
      {with("sessionId", "a/b"), ErrorCode::InvalidParams, "invalid native session id"},
      {with("agent", "goose"), ErrorCode::InvalidParams, "headless chat supports codex and claude"},
      {without("projectPath"), ErrorCode::InvalidParams, "projectPath is required"},
      {with("items", json::object()), ErrorCode::Internal, "invalid chat items"},
      {without("items"), ErrorCode::Internal, "invalid chat items"},
      // A record under another chat's name is no chat of this one.
      {with("id", "c2"), ErrorCode::NotFound, "no chat c1"},
      {with("id", "../../escape"), ErrorCode::NotFound, "no chat c1"},
  };
  for (const Case& c : cases) {
    // Each pass overwrites the same file, so a case does not depend on what the one before it
    // stored.
    corvandel::testing::write_file(chats() / "c1.json", c.stored.dump(), 0600);
    auto sent = send(json{{"chat_id", "c1"}, {"prompt", "go"}});
    ASSERT_FALSE(sent) << c.stored.dump();
    EXPECT_EQ(sent.error(), (ControlError{c.code, c.message})) << c.stored.dump() << ": " << sent.error().message;
    // Nothing stays running, here or for other processes.
    EXPECT_FALSE(status("c1")["running"]) << c.stored.dump();
  }
  // Neither id taken from inside a record was used as the name of a file to write.
  EXPECT_FALSE(fs::exists(dir() / "escape.json"));
  EXPECT_FALSE(fs::exists(chats() / "c2.json"));

  // An empty session starts a new one; 128 allowed characters resume.
  const std::string longest = std::string(100, 'a') + "-_" + std::string(26, '9');
  // The long id has 100 + 2 + 26 = 128 characters, the greatest length allowed, and contains both
  // "-" and "_".
  for (const json& session : {json(""), json(longest)}) {
    write_chat(with("sessionId", session));
    ASSERT_EQ(run_to_end(json{{"chat_id", "c1"}, {"prompt", "go"}}), "c1");
  }
  const std::vector<json> runs = agent_runs();
  ASSERT_EQ(runs.size(), 2u);
  // Indexes 0 to 2 hold the approval option, its value and "exec", so index 3 is where a resumed
  // command line first differs from a new one.
  EXPECT_EQ(runs[0]["argv"][3], "--json");
  EXPECT_EQ(runs[1]["argv"][3], "resume");
  // The last argument is the "-" for standard input, so the session id is the one before it.
  EXPECT_EQ(runs[1]["argv"][runs[1]["argv"].size() - 2], longest);
}

TEST_F(HeadlessChatTest, StatusReadsTheLastRunWithoutTrustingAStaleRunningMark) {
  // The file claims a running turn, but no process holds the chat's lock. Status then answers
  // "failed", keeps the exit code 2 and leaves out pgid and started_at.
  corvandel::testing::write_file(chats() / "stale.run", R"({"exit_code":2,"pgid":1,"started_at":1,"status":"running"})");
  corvandel::testing::write_file(chats() / "stopped.run", R"({"exit_code":null,"status":"stopped"})");
  corvandel::testing::write_file(chats() / "broken.run", "{");
  corvandel::testing::write_file(chats() / "odd.run", R"({"status":7})");
  // A good record that would read as "stopped". The answer "failed" for this id therefore shows
  // that the file was not consulted.
  corvandel::testing::write_file(chats() / "a.b.run", R"({"exit_code":null,"status":"stopped"})");
  // Pipes in place of the files make status wait for nothing.
  ASSERT_EQ(::mkfifo((chats() / "pipes.run").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
  // plain open of either file would hang the test.
  ASSERT_EQ(::mkfifo((chats() / "pipes.lock").c_str(), 0600), 0);
  // The two answers differ in more than status: an id that is refused has no exit_code key, while
  // a chat without a usable run has the key with null. JSON comparison tells the two apart.
  const json failed{{"running", false}, {"status", "failed"}};
  const json idle{{"exit_code", nullptr}, {"running", false}, {"status", "idle"}};
  const std::vector<std::pair<std::string, json>> cases = {
      {"", failed},
      {"a/b", failed},
      {"a.b", failed},  // no file is read for an id of another shape
      {"never-ran", idle},
      {"stale", {{"exit_code", 2}, {"running", false}, {"status", "failed"}}},
      {"stopped", {{"exit_code", nullptr}, {"running", false}, {"status", "stopped"}}},
      {"broken", idle},
      {"odd", idle},
      {"pipes", idle},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(status(id), expected) << id;
}

TEST_F(HeadlessChatTest, ARunLiveInAnotherProcessKeepsTheChatBusy) {
  // The first turn has to end before the lock is taken below: it leaves the lock file to open and
  // a run file that says "idle".
  const std::string id = run_to_end(chat_args("codex", "First"));
  // flock locks belong to the open file: a second opening stands for
  // another process.
  auto other = util::open_fd((chats() / (id + ".lock")).c_str(), O_RDWR);
  ASSERT_TRUE(other);
  // With LOCK_NB the call fails at once if the lock is held, so its success also shows that the
  // finished run let go of it.
  ASSERT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
  // The lock outweighs the run file, which still says "idle" with exit code 0 from the first turn;
  // no exit code is given while a turn is running.
  EXPECT_EQ(status(id), (json{{"running", true}, {"status", "running"}}));
  auto sent = send(json{{"chat_id", id}, {"prompt", "Second"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), (ControlError{ErrorCode::Busy, "chat already has a running turn"}));
  // Closing the only descriptor of this opening releases its lock. The refused send left the run
  // file as it was, so the chat is idle again.
  other->reset();
  EXPECT_EQ(status(id)["status"], "idle");
  EXPECT_EQ(agent_runs().size(), 1u);
}

TEST_F(HeadlessChatTest, StopAnswersForRunsThatLiveOnly) {
  EXPECT_EQ(stop(json::object()).error(), ControlError::invalid("chat_id is required"));
  // No chat of this id was stored, yet the message speaks of the turn and not of the chat.
  EXPECT_EQ(stop(json{{"chat_id", "idle-chat"}}).error(), (ControlError{ErrorCode::NotFound, "no running turn"}));
}

TEST_F(HeadlessChatTest, HandoffRefusesWhatItCannotHandOffBeforeAnyAgentStarts) {
  // The blank project path is expected to count as missing. The other fields are filled in, so the
  // refusal comes from the path.
  json no_project{{"id", "np"}, {"agent", "codex"}, {"mode", "edit"}, {"projectPath", " "}, {"items", json::array()}};
  write_chat(no_project);
  json no_agent{{"id", "na"}, {"mode", "edit"}, {"projectPath", project().string()}, {"items", json::array()}};
  write_chat(no_agent);
  struct Case {
    json args;
    ErrorCode code;
    std::string message;
  };
  // The chat "np" appears with and without a target, which shows the order: the target agent is
  // checked before the stored chat's own project.
  const std::vector<Case> cases = {
      {nullptr, ErrorCode::InvalidParams, "chat_id is required"},
      {{{"chat_id", "np"}}, ErrorCode::InvalidParams, "target_agent is required"},
      {{{"chat_id", "np"}, {"target_agent", "opencode"}}, ErrorCode::InvalidParams,
       "headless chat supports codex and claude"},
      {{{"chat_id", "nope"}, {"target_agent", "claude"}}, ErrorCode::NotFound, "no chat nope"},
      {{{"chat_id", "np"}, {"target_agent", "claude"}}, ErrorCode::InvalidParams, "projectPath is required"},
      {{{"chat_id", "na"}, {"target_agent", "claude"}}, ErrorCode::InvalidParams, "agent is required"},
  };
  for (const Case& c : cases) {
    auto handed = handoff(c.args);
    ASSERT_FALSE(handed) << c.args.dump();
    EXPECT_EQ(handed.error(), (ControlError{c.code, c.message})) << c.args.dump();
  }
  EXPECT_TRUE(agent_runs().empty());
  // A refused handoff must leave the project folder as it was, without a directory of its own in
  // it.
  EXPECT_FALSE(std::filesystem::exists(project() / ".corvandel"));
}

}  // namespace
}  // namespace corvandel::headless_chat
