// The conversation worker as a whole process: `corvandel-desktop
// --corvandel-conversation-worker <store> <id> <turn>` with its standard
// input a pipe the test holds as the scheduler would (closing it is the
// lease's cancel), a real git repository and store, and the scripted peer
// standing in for Codex. The test writes what the store's other clients
// write: queued rows, answers, the cancelled flag, follow-up turns.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "core/conversations/codex/codex.h"
#include "tests/e2e/worker_process.h"
#include "tests/support/conversation_writer.h"
#include "tests/support/fake_peer.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
namespace script = corvandel::testing::codex_script;
using corvandel::testing::ConversationWriter;
using corvandel::testing::FakePeer;
using corvandel::testing::QueuedConversation;
using corvandel::testing::TempDir;
using json = nlohmann::json;

// The scripted handshakes announce this thread id. The tests look for it again as the record's
// threadId, and the second turn's handshake carries it too, so both turns belong to one thread.
constexpr const char* kThread = "0b6c2f9e-7c1d-4a8e-9f3b-2d5e6a7c8b90";

// Copies the protocol's own argument list, so the fake peer's expected arguments and the later
// argv check follow that constant and need no second list kept here.
std::vector<std::string> codex_args() {
  std::vector<std::string> args;
  for (std::string_view arg : corvandel::conversations::protocol::kCodexAppServerArgs) args.emplace_back(arg);
  return args;
}

// Runs git in the folder, expects exit code 0 and returns its output without trailing newlines, so
// a printed commit hash compares equal to the one in a record. Git's standard error is discarded;
// a failure names only the subcommand.
std::string git(const fs::path& folder, const std::vector<std::string>& args) {
  util::Command command("git");
  command.args(args).current_dir(folder).stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped)
      .stderr_mode(util::Stdio::Null);
  auto child = util::spawn(command);
  EXPECT_TRUE(child) << child.error().full_message();
  // The pipe is read to its end before the wait: a child blocked on a full pipe would never exit,
  // and the wait would hang.
  std::string out = util::read_all(child->stdout_pipe().get()).value_or("");
  EXPECT_EQ(util::exit_code(child->wait().value_or(-1)), 0) << "git " << args.front();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using Worker = corvandel::testing::LeasedWorker;

// Gives each test its own temporary folder with a home, a store, a git project and two scripted
// agents. Members are built in the order they are declared, and the later paths come from root_,
// home_ and store_, so these must stay ahead of their users. root_ being first also means it is
// destroyed last.
class ConversationWorkerTest : public ::testing::Test {
 protected:
  // The project needs a commit because a conversation's branch starts from HEAD; head_ keeps that
  // hash for the baseHead checks. Name and email are set in the repository so that the commit does
  // not depend on the machine's git configuration.
  void SetUp() override {
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    git(repo_, {"config", "user.name", "Test"});
    git(repo_, {"config", "user.email", "test@example.invalid"});
    corvandel::testing::write_file(repo_ / "README.md", "hello\n");
    git(repo_, {"add", "-A"});
    git(repo_, {"commit", "-q", "-m", "first"});
    head_ = git(repo_, {"rev-parse", "HEAD"});
  }

  // Writes a queued row and returns its id. An empty workspace becomes the fixture's project; a
  // test that sets its own folder keeps it.
  std::string queue(QueuedConversation conversation = {}) {
    if (conversation.workspace.empty()) conversation.workspace = repo_.string();
    return writer_.queue(conversation);
  }

  // Points the worker at the scripted agents through its environment, so no installed agent is
  // used. The counter rises before it is used: the first worker of a test logs to worker-1.err,
  // the next to worker-2.err, and two running at once never share a log.
  Worker start(const std::vector<std::string>& args) {
    util::Command command = corvandel::testing::private_worker_command(CORVANDEL_DESKTOP_BINARY, args, home_, root_.path());
    command.env("CORVANDEL_CODEX_BIN", codex_.path().string())
        .env("CORVANDEL_CLAUDE_ACP_COMMAND", claude_.path().string());
    return Worker::start(std::move(command), root_ / ("worker-" + std::to_string(++workers_) + ".err"));
  }


  // Builds the well-formed command line from the store, the id and the decimal turn number. Tests
  // of malformed lines call the other overload directly.
  Worker start(const std::string& id, std::int64_t turn) {
    return start({"--corvandel-conversation-worker", writer_.store_directory().string(), id, std::to_string(turn)});
  }

  // Runs the worker to its end with the lease held throughout.
  int run(const std::string& id, std::int64_t turn) { return start(id, turn).wait(); }

  // The store path is resolved first because the record is compared with this path as text, and a
  // symbolic link above the store would make the two differ. Only the store is resolved, not the
  // worktree itself, so the path stays the same when a test puts a link in its place.
  fs::path worktree_of(const std::string& id) {
    return util::canonical(store_).value() / "conversation-worktrees" / id;
  }

  TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path store_ = home_ / ".corvandel" / "tasks";
  fs::path repo_ = root_ / "project";
  FakePeer codex_{root_ / "bin", "codex", FakePeer::Mode::Codex, codex_args()};
  // The Claude adapter takes no arguments.
  FakePeer claude_{root_ / "acp-bin", "claude-code-acp", FakePeer::Mode::Acp, {}};
  ConversationWriter writer_{store_};
  std::string head_;
  int workers_ = 0;
};

// Flattens script fragments into one list, in order. Helpers that return several steps are passed
// as they are; single steps are wrapped in braces to make a fragment of their own.
std::vector<json> concat(std::vector<std::vector<json>> parts) {
  std::vector<json> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Returns a pointer into the given record, or null when no item has the id, so the record must
// outlive the pointer. Ids here begin with the turn: message msg-1 of turn 1 is 1/msg-1.
const json* item_with_id(const json& record, const std::string& id) {
  for (const json& item : record["items"]) {
    if (item["id"] == id) return &item;
  }
  return nullptr;
}

TEST_F(ConversationWorkerTest, MalformedCommandLinesAndAMissingRowFailWithTheWorkerLineAndLeaveTheStore) {
  const std::string id = queue();
  const std::string before = writer_.record_text(id);
  const std::string store = store_.string();
  // In order: a missing turn, an extra argument, an id of the wrong form, an id that is not UTF-8,
  // a zero, a negative and a non-numeric turn, and last a well-formed id that has no row.
  const std::vector<std::vector<std::string>> lines = {
      {"--corvandel-conversation-worker", store, id},
      {"--corvandel-conversation-worker", store, id, "1", "extra"},
      {"--corvandel-conversation-worker", store, "abc", "1"},
      {"--corvandel-conversation-worker", store, std::string("\xff", 1), "1"},
      {"--corvandel-conversation-worker", store, id, "0"},
      {"--corvandel-conversation-worker", store, id, "-3"},
      {"--corvandel-conversation-worker", store, id, "one"},
      {"--corvandel-conversation-worker", store, "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88", "1"},
  };
  for (const auto& args : lines) {
    Worker worker = start(args);
    // Here the exit code is 1. A turn that fails after its row was found exits 0 instead, and the
    // failure is told in the record, as the tests below show.
    EXPECT_EQ(worker.wait(), 1) << args[2];
    EXPECT_NE(worker.stderr_text().find("corvandel worker failed kind=automation pid="), std::string::npos)
        << worker.stderr_text();
  }
  // The raw text is compared, not the parsed JSON, so even a rewrite with equal values would be
  // noticed.
  EXPECT_EQ(writer_.record_text(id), before);
  EXPECT_TRUE(codex_.starts().empty());
}

TEST_F(ConversationWorkerTest, ACancelledQueuedTurnEndsBeforeLaunchWithoutAWorktree) {
  QueuedConversation conversation;
  // The flag is in the row before the worker starts, so the worker takes the path that ends before
  // launch: no folder, no branch in the record, no agent process.
  conversation.cancelled = true;
  const std::string id = queue(conversation);
  EXPECT_EQ(run(id, 1), 0);
  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "cancelled");
  EXPECT_EQ(record["error"], "Turn cancelled before launch");
  EXPECT_TRUE(record["worktree"].is_null());
  EXPECT_FALSE(fs::exists(worktree_of(id)));
  EXPECT_TRUE(codex_.starts().empty());
}

TEST_F(ConversationWorkerTest, AWorkerForAnotherTurnOrAFinishedTurnWritesNothing) {
  const std::string id = queue();
  const std::string before = writer_.record_text(id);
  // The row is still at turn 1, so a worker asked for turn 2 has nothing to do. That is a normal
  // exit, not a failure.
  EXPECT_EQ(run(id, 2), 0);
  EXPECT_EQ(writer_.record_text(id), before);
  json finished = writer_.record(id);
  finished["status"] = "completed";
  writer_.overwrite(id, finished);
  // Read back after the overwrite, so that the comparison is with the bytes in the store and not
  // with this test's own formatting.
  const std::string completed = writer_.record_text(id);
  EXPECT_EQ(run(id, 1), 0);
  EXPECT_EQ(writer_.record_text(id), completed);
  EXPECT_TRUE(codex_.starts().empty());
}

TEST_F(ConversationWorkerTest, TwoWorkersForOneQueuedTurnStartCodexOnce) {
  codex_.play(concat({script::handshake(kThread, "turn-1"), {script::turn_completed(kThread, "turn-1")}}));
  const std::string id = queue();
  // Both are started before either is waited for, so they can compete for the same row. Which one
  // wins is left open: both must exit 0, and the peer must have been started once.
  Worker first = start(id, 1);
  Worker second = start(id, 1);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(codex_.starts().size(), 1u);
  EXPECT_EQ(writer_.record(id)["status"], "completed");
}

TEST_F(ConversationWorkerTest, AFirstCodexTurnMakesTheWorktreeAndRecordsItemsAndChanges) {
  codex_.play(concat({
      script::handshake(kThread, "turn-1"),
      {FakePeer::writes_file("notes.txt", "done\n")},
      script::agent_message(kThread, "turn-1", "msg-1", "All fixed."),
      {script::turn_completed(kThread, "turn-1")},
  }));
  const std::string id = queue();
  EXPECT_EQ(run(id, 1), 0);

  const json record = writer_.record(id);
  const fs::path worktree = worktree_of(id);
  EXPECT_EQ(record["status"], "completed") << record.dump();
  EXPECT_TRUE(record["error"].is_null());
  EXPECT_EQ(record["worktree"], worktree.string());
  EXPECT_EQ(record["branch"], "corvandel/conversation/" + id);
  EXPECT_EQ(record["baseHead"], head_);
  EXPECT_EQ(record["threadId"], kThread);
  EXPECT_EQ(record["providerTurnId"], "turn-1");
  // This is git's short status format, where two question marks mean an untracked file. The
  // agent's file is recorded as a change but not committed, which is why the branch checked next
  // still points at the first commit.
  EXPECT_EQ(record["changes"], "?? notes.txt\n");
  EXPECT_EQ(git(repo_, {"rev-parse", "corvandel/conversation/" + id}), head_);

  const json* request = item_with_id(record, "1/request");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ((*request)["title"], "You · turn 1");
  const std::string prompt = (*request)["text"];
  EXPECT_NE(prompt.find("Corvandel task: Repair (revision 1)"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Request for this run:\nFix the failing test"), std::string::npos) << prompt;
  const json* message = item_with_id(record, "1/msg-1");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ((*message)["text"], "All fixed.");
  EXPECT_EQ((*message)["status"], "completed");

  const auto starts = codex_.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json(codex_args()));
  EXPECT_EQ(starts[0]["cwd"], worktree.string());
  // Waits for the logged turn/start and takes the message out of the log entry. Its text must
  // equal the request item in the record, so what the user is shown is what the agent was sent.
  const json turn_start = codex_.wait_for_input(corvandel::testing::method_is("turn/start"))["in"];
  EXPECT_EQ(turn_start["params"]["input"][0]["text"], prompt);
  EXPECT_EQ(turn_start["params"]["cwd"], worktree.string());
}

TEST_F(ConversationWorkerTest, AQuestionIsAnsweredThroughTheStoreAndAFollowUpTurnResumesTheThread) {
  codex_.play(concat({
      script::handshake(kThread, "turn-1"),
      {FakePeer::send({{"id", "ask-1"},
                       {"method", "item/tool/requestUserInput"},
                       {"params",
                        {{"threadId", kThread},
                         {"turnId", "turn-1"},
                         {"questions", {{{"id", "q1"}, {"question", "Which side?"}}}}}}}),
       FakePeer::expect({{"id", "ask-1"}, {"result", {{"answers", {{"q1", {{"answers", {"left"}}}}}}}}}),
       script::turn_completed(kThread, "turn-1")},
  }));
  const std::string id = queue();
  Worker worker = start(id, 1);
  // The answer needs the pending entry's id, which exists only once the worker has written the
  // question to the record; hence the wait before answering.
  const json waiting = writer_.wait_for(id, [](const json& r) { return r["status"] == "waiting"; });
  ASSERT_EQ(waiting["pending"].size(), 1u);
  EXPECT_EQ(waiting["pending"][0]["kind"], "questions");
  // The store takes a plain string for q1, while the script expects it on the wire as a list under
  // its own answers key. The worker does that conversion, and without it the peer's expectation
  // would not match.
  writer_.answer(id, 1, waiting["pending"][0]["id"].get<std::string>(),
                 json{{"kind", "answers"}, {"answers", {{"q1", "left"}}}});
  EXPECT_EQ(worker.wait(), 0);
  json record = writer_.record(id);
  EXPECT_EQ(record["status"], "completed") << record.dump();
  EXPECT_EQ(record["pending"], json::array());

  // The new script must be in place before the follow-up's worker starts the peer. The last
  // handshake argument selects the variant for a thread that already exists.
  codex_.play(concat({script::handshake(kThread, "turn-2", true), {script::turn_completed(kThread, "turn-2")}}));
  const std::int64_t turn = writer_.queue_follow_up(id, "And now the docs");
  EXPECT_EQ(run(id, turn), 0);
  record = writer_.record(id);
  EXPECT_EQ(record["status"], "completed") << record.dump();
  EXPECT_EQ(record["turn"], 2);
  EXPECT_EQ(record["worktree"], worktree_of(id).string());
  EXPECT_EQ(record["providerTurnId"], "turn-2");
  // The log spans both runs of the peer, so two turn/start messages are expected and index 1 is
  // the follow-up. Its text is the bare request, without the task heading that the first turn's
  // prompt carries.
  const auto inputs = codex_.inputs();
  std::vector<json> turn_starts;
  for (const json& input : inputs) {
    if (input.value("method", "") == "turn/start") turn_starts.push_back(input);
  }
  ASSERT_EQ(turn_starts.size(), 2u);
  EXPECT_EQ(turn_starts[1]["params"]["input"][0]["text"], "And now the docs");
}

TEST_F(ConversationWorkerTest, AFollowUpStillCarryingTheOldProviderTurnFailsAtOnce) {
  codex_.play(concat({script::handshake(kThread, "turn-1"), {script::turn_completed(kThread, "turn-1")}}));
  const std::string id = queue();
  EXPECT_EQ(run(id, 1), 0);
  codex_.play(concat({script::handshake(kThread, "turn-2", true), {FakePeer::stall()}}));
  // The last argument leaves the previous provider turn in the row. The peer then announces
  // turn-2, the two disagree, and the turn fails. The script stalls after its handshake, so the
  // worker has to end without any further word from the peer.
  const std::int64_t turn = writer_.queue_follow_up(id, "again", true);
  EXPECT_EQ(run(id, turn), 0);
  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"], "Codex returned a different turn");
}

TEST_F(ConversationWorkerTest, CancellingThroughTheStoreInterruptsTheTurn) {
  codex_.play(concat({
      script::handshake(kThread, "turn-1"),
      {FakePeer::expect({{"id", 4}, {"method", "turn/interrupt"}, {"params", {{"turnId", "turn-1"}}}}),
       script::turn_completed(kThread, "turn-1", "interrupted")},
  }));
  const std::string id = queue();
  Worker worker = start(id, 1);
  // Cancelling before the turn runs would end it ahead of the launch, as an earlier test shows,
  // and no interrupt would be sent. Waiting for the running status makes sure that the interrupt
  // path is taken.
  writer_.wait_for(id, [](const json& r) { return r["status"] == "running"; });
  writer_.cancel(id);
  EXPECT_EQ(worker.wait(), 0);
  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "cancelled") << record.dump();
}

TEST_F(ConversationWorkerTest, ClosingTheLeaseCancelsTheTurnEvenWhenCodexNeverAnswersTheInterrupt) {
  // The peer writes a file, reads the interrupt and then never answers. The worker must still exit
  // by itself, and the file gives the changes check at the end something it could have found.
  codex_.play(concat({
      script::handshake(kThread, "turn-1"),
      {FakePeer::writes_file("half.txt", "x"), FakePeer::expect({{"method", "turn/interrupt"}}), FakePeer::stall()},
  }));
  const std::string id = queue();
  Worker worker = start(id, 1);
  writer_.wait_for(id, [](const json& r) { return r["status"] == "running"; });
  worker.close_lease();
  EXPECT_EQ(worker.wait(), 0);
  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "cancelled") << record.dump();
  // Changes are not looked at once the lease is gone.
  EXPECT_EQ(record["changes"], "");
}

// Twenty megabytes in one line leave a notice in the record; the turn reads
// on, and the record stays small.
TEST_F(ConversationWorkerTest, ACodexLineOverTheLimitLeavesANoticeAndTheTurnGoesOn) {
  // The line holds 20 x 1,048,576 = 20,971,520 bytes, ten times the 2 MiB limit that the notice
  // names.
  codex_.play(concat({
      script::handshake(kThread, "turn-1"),
      {FakePeer::raw("x", 20 * 1024 * 1024)},
      script::agent_message(kThread, "turn-1", "msg-1", "After the flood."),
      {script::turn_completed(kThread, "turn-1")},
  }));
  const std::string id = queue();
  EXPECT_EQ(run(id, 1), 0);

  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "completed") << record.dump().substr(0, 400);
  // The bound of 16,384 bytes is far below the limit for a line, so it also rules out that the
  // first 2 MiB of the flood were stored.
  EXPECT_LT(record.dump().size(), 16u * 1024);
  std::vector<std::string> notices;
  for (const json& item : record["items"]) {
    if (item["kind"] == "notice") notices.push_back(item["text"]);
  }
  // Comparing the whole list shows that one long line leaves exactly one notice, not one for each
  // 2 MiB of it.
  EXPECT_EQ(notices, std::vector<std::string>{"A line of the agent's output over 2 MiB was cut"});
  ASSERT_NE(item_with_id(record, "1/msg-1"), nullptr);
  EXPECT_EQ((*item_with_id(record, "1/msg-1"))["text"], "After the flood.");
}

TEST_F(ConversationWorkerTest, BadInputFromCodexOrTheStoreFailsTheTurnAndTheRecordSaysWhy) {
  struct Case {
    const char* what;
    std::vector<json> after_start;
    std::string error_prefix;
    bool answer_with_extra_key = false;
  } cases[] = {
      {"a line that is not JSON", {FakePeer::raw("hello there")}, "Codex app-server returned an invalid JSON message"},
      {"a line that is not UTF-8",
       {FakePeer::raw_hex("7b226d6574686f64223a22ff227d")},
       "Codex app-server returned an invalid JSON message"},
      {"an exit in the middle of the turn",
       {FakePeer::to_stderr("fatal: lost the model\n"), FakePeer::exit_with(3)},
       "Codex app-server exited before completing this turn (exit status: 3): fatal: lost the model"},
      {"an answer with a key its kind does not take",
       {FakePeer::send({{"id", 7},
                        {"method", "item/commandExecution/requestApproval"},
                        {"params", {{"threadId", kThread}, {"turnId", "turn-1"}, {"command", "ls"}}}}),
        FakePeer::stall()},
       "unknown field `note`",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share the repository and the store, but each plays a new script and queues a new
    // conversation, so a failed turn leaves nothing behind in the next case's record.
    codex_.play(concat({script::handshake(kThread, "turn-1"), c.after_start}));
    const std::string id = queue();
    Worker worker = start(id, 1);
    if (c.answer_with_extra_key) {
      const json waiting = writer_.wait_for(id, [](const json& r) { return r["status"] == "waiting"; });
      // The answer is passed as raw JSON text because it carries a field beyond those of a
      // decision. The peer stalls after asking, so the failure can come only from the worker
      // reading this answer.
      writer_.answer(id, 1, waiting["pending"][0]["id"].get<std::string>(),
                     std::string(R"({"kind":"decision","accept":true,"note":"yes"})"));
    }
    EXPECT_EQ(worker.wait(), 0);
    const json record = writer_.record(id);
    EXPECT_EQ(record["status"], "failed") << record.dump();
    // A null error would make the string conversion throw and end the remaining cases; an empty
    // string only fails the check below.
    const std::string error = record["error"].is_string() ? record["error"].get<std::string>() : "";
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // Whatever detail follows the prefix is left open.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  }
}

TEST_F(ConversationWorkerTest, ACodexThatQuitsBeforeItsTurnStartsLeavesTheReasonInTheRecord) {
  // The peer quits without answering initialize. Its exit status and what it wrote to standard
  // error must both reach the record, with the trailing newline removed, since the error is
  // compared whole.
  codex_.play({FakePeer::expect({{"method", "initialize"}}), FakePeer::to_stderr("not logged in\n"),
               FakePeer::exit_with(1)});
  const std::string id = queue();
  EXPECT_EQ(run(id, 1), 0);
  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"],
            "Codex app-server exited before completing this turn (exit status: 1): not logged in");
}

TEST_F(ConversationWorkerTest, ATurnInASubfolderOfTheRepositoryFailsBeforeAnyWorktree) {
  fs::create_directories(repo_ / "sub");
  QueuedConversation conversation;
  conversation.workspace = (repo_ / "sub").string();
  const std::string id = queue(conversation);
  EXPECT_EQ(run(id, 1), 0);
  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"], "Choose a repository root for conversation mode");
  EXPECT_FALSE(fs::exists(worktree_of(id)));
}

TEST_F(ConversationWorkerTest, WithoutCodexTheTurnFailsAfterItsWorktreeIsReady) {
  // The worker's environment still names this path, but nothing is there any more. The worktree is
  // expected to exist all the same, because it is made before the agent is launched.
  fs::remove(codex_.path());
  const std::string id = queue();
  EXPECT_EQ(run(id, 1), 0);
  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"], "Codex is not installed");
  EXPECT_TRUE(fs::is_directory(worktree_of(id)));
}

TEST_F(ConversationWorkerTest, AnAgentWithoutConversationTransportIsNamedInTheError) {
  QueuedConversation conversation;
  conversation.agent = "goose";
  const std::string id = queue(conversation);
  EXPECT_EQ(run(id, 1), 0);
  EXPECT_EQ(writer_.record(id)["error"],
            "Conversation transport for goose is not implemented yet; use the native terminal");
}

TEST_F(ConversationWorkerTest, ProjectSkillsPointIntoTheWorktreeAndMustBeCommitted) {
  corvandel::testing::write_file(repo_ / "skills/lint/SKILL.md", "# Lint\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "skill"});
  corvandel::testing::write_file(repo_ / "skills/draft/SKILL.md", "# Draft\n");
  const fs::path outside = root_ / "elsewhere" / "SKILL.md";
  corvandel::testing::write_file(outside, "# Elsewhere\n");
  // The name is that of the folder holding the file: skills/lint/SKILL.md gives lint. The full
  // path serves as the id as well.
  auto skill = [](const fs::path& path) {
    return json{{"id", path.string()}, {"name", path.parent_path().filename().string()}, {"path", path.string()}};
  };

  codex_.play(concat({script::handshake(kThread, "turn-1"), {script::turn_completed(kThread, "turn-1")}}));
  QueuedConversation committed;
  // One skill lies inside the project and one outside it. The prompt must name the first by its
  // copy in the worktree, where the agent works, and the second by its unchanged path.
  committed.skills = json::array({skill(repo_ / "skills/lint/SKILL.md"), skill(outside)});
  const std::string id = queue(committed);
  EXPECT_EQ(run(id, 1), 0);
  const json record = writer_.record(id);
  ASSERT_EQ(record["status"], "completed") << record.dump();
  const std::string prompt = (*item_with_id(record, "1/request"))["text"];
  EXPECT_NE(prompt.find("\"" + (worktree_of(id) / "skills/lint/SKILL.md").string() + "\""), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("\"" + outside.string() + "\""), std::string::npos) << prompt;
  // The saved revision keeps the project's own paths.
  EXPECT_EQ(record["revision"]["config"]["skills"][0]["path"], (repo_ / "skills/lint/SKILL.md").string());

  QueuedConversation uncommitted;
  // This file exists in the project folder but was written after the last commit. A worktree made
  // from HEAD would not contain it, so the turn is refused.
  uncommitted.skills = json::array({skill(repo_ / "skills/draft/SKILL.md")});
  const std::string draft = queue(uncommitted);
  EXPECT_EQ(run(draft, 1), 0);
  EXPECT_EQ(writer_.record(draft)["error"],
            "Attached project skill is absent from committed HEAD; commit it before starting a conversation");
}

TEST_F(ConversationWorkerTest, ALaterTurnChecksItsWorktreeAgain) {
  codex_.play(concat({script::handshake(kThread, "turn-1"), {script::turn_completed(kThread, "turn-1")}}));
  const std::string id = queue();
  EXPECT_EQ(run(id, 1), 0);
  const fs::path worktree = worktree_of(id);
  fs::rename(worktree, root_ / "moved");
  // The link leads to the real, moved worktree, so its contents still look right through the old
  // path. Only a check of the path itself can notice the replacement.
  fs::create_directory_symlink(root_ / "moved", worktree);
  // The follow-up is queued while the argument is evaluated, so its row exists before the worker
  // starts.
  EXPECT_EQ(run(id, writer_.queue_follow_up(id, "again")), 0);
  EXPECT_EQ(writer_.record(id)["error"], "Conversation worktree was replaced by a symbolic link");

  // A record that lost its worktree while its thread is confirmed.
  json lost = writer_.record(id);
  lost["worktree"] = nullptr;
  writer_.overwrite(id, lost);
  EXPECT_EQ(run(id, writer_.queue_follow_up(id, "once more")), 0);
  EXPECT_EQ(writer_.record(id)["error"], "A confirmed thread lost its worktree");
  // Only the first turn reached the peer; both later turns were refused before a launch.
  EXPECT_EQ(codex_.starts().size(), 1u);
}

TEST_F(ConversationWorkerTest, AStoredErrorIsScrubbedAndCutTo4096Characters) {
  const std::string secret = "sk-live-0123456789abcdef";
  codex_.play({FakePeer::expect({{"id", 1}}),
               FakePeer::send({{"id", 1},
                               {"error", {{"code", -1}, {"message", "token " + secret + " " + std::string(6000, 'e')}}}}),
               FakePeer::stall()});
  const std::string id = queue();
  Worker worker = [&] {
    // The variable is set just while the worker is spawned, which inherits a copy, and is removed
    // from the test's own environment when the lambda returns. The worker needs the value to
    // recognise it in the peer's message.
    corvandel::testing::ScopedEnv token("CORVANDEL_TEST_API_TOKEN", secret);
    return start(id, 1);
  }();
  EXPECT_EQ(worker.wait(), 0);
  const std::string error = writer_.record(id)["error"];
  EXPECT_EQ(error.rfind("Codex app-server rejected a request: token [REDACTED] eee", 0), 0u) << error.substr(0, 120);
  // The text is ASCII, so bytes and characters agree. The exact length also shows the order of the
  // steps: the token has 24 characters and its replacement 10, so cutting first and scrubbing
  // afterwards would leave 4096 - 14 = 4082.
  EXPECT_EQ(error.size(), 4096u);
  EXPECT_EQ(error.find(secret), std::string::npos);
}

TEST_F(ConversationWorkerTest, AClaudeTurnOverAcpAnswersAPermissionAskedBeforeThePromptsResponse) {
  const json options = json::array({{{"optionId", "allow"}, {"kind", "allow_once"}, {"name", "Allow"}},
                                    {{"optionId", "reject"}, {"kind", "reject_once"}, {"name", "Reject"}}});
  // Wraps an update body as a message without an id, which in JSON-RPC makes it a notification
  // that expects no response.
  auto update = [](json body) {
    return FakePeer::send({{"method", "session/update"}, {"params", {{"sessionId", "sess-1"}, {"update", body}}}});
  };
  // The permission request comes between the prompt and its response, id 3. A worker that only
  // waited for that response would deadlock: the peer sends it only after the permission has been
  // answered.
  claude_.play({
      FakePeer::expect({{"id", 1}, {"method", "initialize"}}),
      FakePeer::send({{"id", 1}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", json::object()}}}}),
      FakePeer::expect({{"id", 2}, {"method", "session/new"}, {"params", {{"mcpServers", json::array()}}}}),
      FakePeer::send({{"id", 2}, {"result", {{"sessionId", "sess-1"}}}}),
      FakePeer::expect({{"id", 3}, {"method", "session/prompt"}, {"params", {{"sessionId", "sess-1"}}}}),
      update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Writing notes."}}}}),
      FakePeer::send({{"id", "perm-1"},
                      {"method", "session/request_permission"},
                      {"params", {{"sessionId", "sess-1"},
                                  {"toolCall", {{"kind", "edit"}, {"title", "Write notes"}}},
                                  {"options", options}}}}),
      FakePeer::expect({{"id", "perm-1"}, {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}}}),
      FakePeer::writes_file("notes.txt", "done\n"),
      update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Write notes"}, {"status", "completed"}}),
      FakePeer::send({{"id", 3}, {"result", {{"stopReason", "end_turn"}}}}),
  });
  QueuedConversation conversation;
  conversation.agent = "claude";
  const std::string id = queue(conversation);
  Worker worker = start(id, 1);
  const json waiting = writer_.wait_for(id, [](const json& r) { return r["status"] == "waiting"; });
  ASSERT_EQ(waiting["pending"].size(), 1u);
  EXPECT_EQ(waiting["pending"][0]["id"], "1/permission-0");
  EXPECT_EQ(waiting["pending"][0]["detail"], options);
  // The store holds only a yes or no. The worker turns the yes into the offered option of kind
  // allow_once, whose optionId the script then expects.
  writer_.answer(id, 1, "1/permission-0", json{{"kind", "decision"}, {"accept", true}});
  EXPECT_EQ(worker.wait(), 0);

  const json record = writer_.record(id);
  EXPECT_EQ(record["status"], "completed") << record.dump();
  EXPECT_EQ(record["threadId"], "sess-1");
  EXPECT_EQ(record["pending"], json::array());
  EXPECT_EQ(record["changes"], "?? notes.txt\n");
  ASSERT_NE(item_with_id(record, "1/acp-message"), nullptr);
  EXPECT_EQ((*item_with_id(record, "1/acp-message"))["text"], "Writing notes.");
  ASSERT_NE(item_with_id(record, "1/t1"), nullptr);
  EXPECT_EQ((*item_with_id(record, "1/t1"))["status"], "completed");
  const auto starts = claude_.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json::array());
  EXPECT_EQ(starts[0]["cwd"], worktree_of(id).string());
  EXPECT_TRUE(codex_.starts().empty());
}

TEST_F(ConversationWorkerTest, AClaudeTurnCancelledInTheStoreEndsCancelled) {
  claude_.play({
      FakePeer::expect({{"method", "initialize"}}),
      FakePeer::send({{"id", "$ID"}, {"result", json::object()}}),
      FakePeer::expect({{"method", "session/new"}}),
      FakePeer::send({{"id", "$ID"}, {"result", {{"sessionId", "sess-1"}}}}),
      FakePeer::expect({{"method", "session/prompt"}}),
      FakePeer::expect({{"method", "session/cancel"}, {"params", {{"sessionId", "sess-1"}}}}),
      FakePeer::stall(),
  });
  QueuedConversation conversation;
  conversation.agent = "claude";
  const std::string id = queue(conversation);
  Worker worker = start(id, 1);
  // As with the other agent, the turn must be running first, so that the cancel has to reach a
  // live session. The prompt is never answered, so the worker must end the turn without its
  // response.
  writer_.wait_for(id, [](const json& r) { return r["status"] == "running"; });
  writer_.cancel(id);
  EXPECT_EQ(worker.wait(), 0);
  EXPECT_EQ(writer_.record(id)["status"], "cancelled");
  // The notice itself is written just before the adapter's group is
  // killed, so whether the peer lives to log it is a race.
}

}  // namespace
