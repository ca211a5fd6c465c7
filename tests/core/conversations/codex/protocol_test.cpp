/*
 * Plays the app-server's side of the protocol one line at a time: the answer to initialize, then
 * to thread/start or thread/resume, then to turn/start, after which the turn is running. The tests
 * check what each line returns, what it changes in the conversation and what it queues. Reading
 * the queue with sent also empties it, so a call made only to drain it matters for the next check.
 * Handshake tests build a Protocol from claimed_turn, while those about a running turn start from
 * RunningTurn. Request ids are fixed: 1, 2 and 3 for the handshake and 4 for the interrupt.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/conversations/codex/harness.h"

namespace corvandel::conversations::protocol::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Messages are compared as whole strings, which works because nlohmann's default object writes its
// keys in sorted order. A new or changed field in the request must be repeated here.
const std::string kInitialize =
    R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":false},)"
    R"("clientInfo":{"name":"corvandel","title":"Corvandel","version":"0.5.0"}}})";
// Has no id, so it is a notification and no response to it is awaited.
const std::string kInitialized = R"({"method":"initialized","params":{}})";

// Builds the expected turn/start for the prompt "hello" on thread kThread. The worktree's path
// must be spelled exactly as in the claimed conversation, since the text is compared byte by byte.
std::string turn_start(const fs::path& worktree) {
  return R"({"id":3,"method":"turn/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user",)"
         R"("cwd":")" +
         worktree.string() +
         R"(","input":[{"text":"hello","type":"text"}],)"
         R"("sandboxPolicy":{"networkAccess":false,"type":"workspaceWrite","writableRoots":[]},)"
         R"("threadId":")" +
         std::string(kThread) + R"("}})";
}

// Takes the whole handshake in order; each answer releases the next request, and the status stays
// "starting" until the turn's id is known.
TEST(CodexProtocol, FreshConversationShakesHandsOpensAThreadAndStartsItsTurn) {
  corvandel::testing::TempDir dir;
  // The temporary folder may itself be reached through a symbolic link, so the resolved path is
  // used for both the conversation and the expected messages.
  const fs::path worktree = fs::canonical(dir.path());
  Conversation claimed = claimed_turn(worktree);
  // A request left over from before this turn; create drops it, as nothing could answer it any
  // more.
  claimed.pending.push_back(PendingRequest{"old", "command", json::object()});
  Protocol protocol = Protocol::create(claimed, "hello").value();
  EXPECT_TRUE(protocol.conversation().pending.empty());
  // The user's message is added by create itself, before any line is exchanged, under the id
  // "3/request".
  EXPECT_EQ(protocol.conversation().items,
            (std::vector<Item>{{"3/request", "userMessage", "You · turn 3", "hello", "completed"}}));
  EXPECT_EQ(sent(protocol), Strings{kInitialize});

  EXPECT_EQ(feed(protocol, R"({"id":1,"result":{"userAgent":"codex"}})"), "ok");
  // One answer queues two messages, and their order counts: initialized has to go out before the
  // thread is opened.
  EXPECT_EQ(sent(protocol),
            (Strings{kInitialized, R"({"id":2,"method":"thread/start","params":{"approvalPolicy":"on-request",)"
                                   R"("approvalsReviewer":"user","cwd":")" +
                                       worktree.string() + R"(","sandbox":"workspace-write"}})"}));
  EXPECT_EQ(protocol.conversation().status, "starting");

  EXPECT_EQ(feed(protocol, thread_response(kThread, worktree.string())), "ok");
  EXPECT_EQ(protocol.conversation().thread_id, std::string(kThread));
  EXPECT_EQ(sent(protocol), Strings{turn_start(worktree)});

  EXPECT_EQ(feed(protocol, R"({"id":3,"result":{"turn":{"id":"turn-7","status":"inProgress"}}})"), "ok");
  EXPECT_EQ(protocol.conversation().provider_turn_id, "turn-7");
  EXPECT_EQ(protocol.conversation().status, "running");
  EXPECT_EQ(protocol.phase(), Protocol::Phase::Running);
  // With the turn running, the client has nothing more to say until Codex asks for something or
  // the turn is interrupted.
  EXPECT_TRUE(sent(protocol).empty());
}

// A thread id in the conversation selects thread/resume over thread/start, with that id and
// excludeTurns added to the parameters.
TEST(CodexProtocol, ConversationWithAThreadResumesIt) {
  corvandel::testing::TempDir dir;
  const fs::path worktree = fs::canonical(dir.path());
  Conversation claimed = claimed_turn(worktree);
  claimed.thread_id = std::string(kThread);
  claimed.worktree.reset();  // the request then names no folder
  Protocol protocol = Protocol::create(claimed, "hello").value();
  // Drains the initialize request, so that the check below sees only what the first answer queued.
  sent(protocol);
  ASSERT_EQ(feed(protocol, R"({"id":1,"result":{}})"), "ok");
  EXPECT_EQ(sent(protocol),
            (Strings{kInitialized, R"({"id":2,"method":"thread/resume","params":{"approvalPolicy":"on-request",)"
                                   R"("approvalsReviewer":"user","cwd":null,"excludeTurns":true,)"
                                   R"("sandbox":"workspace-write","threadId":")" +
                                       std::string(kThread) + R"("}})"}));
}

// The answer to request 2 must name a thread, the known one if there is one, and a working
// directory that is the same folder as the worktree. Only then does the protocol go on to start
// the turn.
TEST(CodexProtocol, ThreadResponseMustConfirmTheThreadAndTheWorktree) {
  corvandel::testing::TempDir dir;
  const fs::path worktree = fs::canonical(dir.path());
  fs::create_symlink(worktree, dir / "link");
  // A well-formed UUID, so the case gets past the format check and fails on the comparison with
  // the known thread.
  const std::string other_thread = "11111111-2222-3333-4444-555555555555";
  struct Case {
    const char* what;
    std::optional<std::string> known_thread;
    std::optional<std::string> worktree;
    std::string response;
    std::string expected;
  };
  const std::string wt = worktree.string();
  // Folders are compared after resolving them, so a link or a trailing slash still matches. The
  // two cases without a usable thread id also give "/" as cwd, yet report the id: it is checked
  // before the folder. A missing worktree is noticed only here; create and the first answer let it
  // pass.
  const Case cases[] = {
      {"fresh", {}, wt, thread_response(kThread, wt), "ok"},
      {"through a link", {}, wt, thread_response(kThread, (dir / "link").string()), "ok"},
      {"trailing separator", {}, wt, thread_response(kThread, wt + "/"), "ok"},
      {"resumed", std::string(kThread), wt, thread_response(kThread, wt), "ok"},
      {"another thread", std::string(kThread), wt, thread_response(other_thread, wt),
       "Codex resumed a different thread"},
      {"no thread id", {}, wt, R"({"id":2,"result":{"thread":{"cwd":"/"}}})", "Codex did not return a thread ID"},
      {"thread id a number", {}, wt, R"({"id":2,"result":{"thread":{"id":7,"cwd":"/"}}})",
       "Codex did not return a thread ID"},
      {"thread id no UUID", {}, wt, thread_response("thread-1", wt), "Codex returned an invalid thread ID"},
      {"no cwd", {}, wt, R"({"id":2,"result":{"thread":{"id":")" + std::string(kThread) + R"("}}})",
       "Codex did not confirm its working directory"},
      {"another folder", {}, wt, thread_response(kThread, fs::canonical(fs::temp_directory_path()).string()),
       "Codex returned a different working directory"},
      {"no worktree", {}, {}, thread_response(kThread, wt), "Missing worktree"},
      {"error response", {}, wt, R"({"id":2,"error":{"code":-1,"message":"no such thread"}})",
       "Codex app-server rejected a request: no such thread"},
      {"error response without message", {}, wt, R"({"id":2,"error":{}})",
       "Codex app-server rejected a request: unknown protocol error"},
  };
  for (const auto& c : cases) {
    Conversation claimed = claimed_turn(worktree);
    claimed.thread_id = c.known_thread;
    claimed.worktree = c.worktree;
    Protocol protocol = Protocol::create(claimed, "hello").value();
    ASSERT_EQ(feed(protocol, R"({"id":1,"result":{}})"), "ok") << c.what;
    sent(protocol);
    std::string result = feed(protocol, c.response);
    // Only the beginning is compared, so an error may carry more detail after the expected text.
    // The full result is printed on failure.
    EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << c.what << ": " << result;
    if (c.expected == "ok") {
      EXPECT_EQ(protocol.phase(), Protocol::Phase::StartingTurn) << c.what;
      // The single message is the turn/start request, queued only after both checks passed.
      EXPECT_EQ(sent(protocol).size(), 1u) << c.what;
    }
  }
  // A folder that cannot be resolved fails with the file system's own error.
  Protocol protocol = Protocol::create(claimed_turn(worktree), "hello").value();
  // Resolving needs an existing folder, so "gone" fails before any comparison takes place.
  ASSERT_EQ(feed(protocol, R"({"id":1,"result":{}})"), "ok");
  EXPECT_EQ(feed(protocol, thread_response(kThread, (dir / "gone").string())), "No such file or directory");
}

// An error answer's message comes from outside and may quote a secret from the environment, so it
// is scrubbed before it becomes part of the error text.
TEST(CodexProtocol, RejectedRequestTextIsScrubbed) {
  corvandel::testing::ScopedEnv secret("CODEX_TEST_API_KEY", "s3cr3t-value-42");
  corvandel::testing::TempDir dir;
  Protocol protocol = Protocol::create(claimed_turn(dir.path()), "hello").value();
  // Even the very first request can be rejected, before any thread exists.
  EXPECT_EQ(feed(protocol, R"({"id":1,"error":{"message":"bad key s3cr3t-value-42"}})"),
            "Codex app-server rejected a request: bad key [REDACTED]");
}

// A response counts only if its id is the integer that the current phase waits for; others return
// "ok" and change nothing, even when they carry an error.
TEST(CodexProtocol, ResponsesOutOfTurnAreDropped) {
  // The protocol waits for id 1 here. The string "1" and the number 1.0 must not pass for it,
  // although nlohmann compares 1.0 and 1 as equal, so the id's type matters as well as its value.
  // The last line is valid JSON but no object.
  const char* dropped[] = {
      R"({"id":2,"result":{"thread":{"id":"x"}}})",  // still initializing
      R"({"id":4,"error":{"message":"no turn"}})",   // the interrupt's answer
      R"({"id":-1,"error":{"message":"x"}})",
      R"({"id":"1","error":{"message":"x"}})",
      R"({"id":1.0,"error":{"message":"x"}})",
      R"({"error":{"message":"x"}})",
      R"({"id":9,"result":{}})",
      R"([1,2])",
  };
  corvandel::testing::TempDir dir;
  for (const char* line : dropped) {
    Protocol protocol = Protocol::create(claimed_turn(dir.path()), "hello").value();
    sent(protocol);
    // A copy taken before the line goes in; a reference would follow the changes it is meant to
    // reveal.
    const Conversation before = protocol.conversation();
    EXPECT_EQ(feed(protocol, line), "ok") << line;
    EXPECT_TRUE(sent(protocol).empty()) << line;
    EXPECT_EQ(protocol.conversation(), before) << line;
    EXPECT_EQ(protocol.phase(), Protocol::Phase::Initializing) << line;
  }
  // A repeated first response does not open a second thread.
  Protocol protocol = Protocol::create(claimed_turn(dir.path()), "hello").value();
  ASSERT_EQ(feed(protocol, R"({"id":1,"result":{}})"), "ok");
  // Clears initialize, initialized and thread/start, so anything queued by the repeated answer
  // would show up below.
  sent(protocol);
  EXPECT_EQ(feed(protocol, R"({"id":1,"result":{}})"), "ok");
  EXPECT_TRUE(sent(protocol).empty());
}

// The turn's id can arrive first in a turn/started notification or in the answer to request 3.
// Whichever comes first is stored, and the answer must then agree with it.
TEST(CodexProtocol, TurnIdComesFromTurnStartedOrTheResponseAndMustAgree) {
  struct Case {
    const char* what;
    std::optional<std::string> stale;  // a provider turn the record still carries
    std::vector<std::string> lines;
    std::string expected;
    std::optional<std::string> turn;
  };
  const std::string started = R"({"method":"turn/started","params":{"threadId":")" + std::string(kThread) +
                              R"(","turn":{"id":"turn-7"}}})";
  // When turn/started brought turn-7 and the answer says turn-8, the answer fails and turn-7
  // stays. An id that is empty or 201 bytes long is invalid from either source it is tried with
  // here. A missing id is an error in the answer, while a turn/started whose id is no text is
  // skipped. The thread is compared before the id is validated, so another thread's empty id does
  // no harm.
  const Case cases[] = {
      {"response only", {}, {R"({"id":3,"result":{"turn":{"id":"turn-7"}}})"}, "ok", "turn-7"},
      {"started first, same id", {}, {started, R"({"id":3,"result":{"turn":{"id":"turn-7"}}})"}, "ok", "turn-7"},
      {"started first, other id", {}, {started, R"({"id":3,"result":{"turn":{"id":"turn-8"}}})"},
       "Codex returned a different turn", "turn-7"},
      {"follow-up carrying the last turn's id", std::string("turn-1"),
       {started, R"({"id":3,"result":{"turn":{"id":"turn-7"}}})"}, "Codex returned a different turn", "turn-1"},
      {"no turn id", {}, {R"({"id":3,"result":{"turn":{}}})"}, "Codex did not return a turn ID", {}},
      {"empty turn id", {}, {R"({"id":3,"result":{"turn":{"id":""}}})"}, "Invalid Codex turn ID", {}},
      {"turn id of 201 bytes", {}, {R"({"id":3,"result":{"turn":{"id":")" + std::string(201, 't') + R"("}}})"},
       "Invalid Codex turn ID", {}},
      {"turn/started with an empty id", {},
       {R"({"method":"turn/started","params":{"threadId":")" + std::string(kThread) + R"(","turn":{"id":""}}})"},
       "Invalid Codex turn ID", {}},
      {"turn/started of another thread, bad id ignored", {},
       {R"({"method":"turn/started","params":{"threadId":"other","turn":{"id":""}}})"}, "ok", {}},
      {"turn/started without a text id", {},
       {R"({"method":"turn/started","params":{"threadId":")" + std::string(kThread) + R"(","turn":{"id":5}}})"},
       "ok", {}},
  };
  for (const auto& c : cases) {
    corvandel::testing::TempDir dir;
    const fs::path worktree = fs::canonical(dir.path());
    Conversation claimed = claimed_turn(worktree);
    claimed.provider_turn_id = c.stale;
    Protocol protocol = Protocol::create(claimed, "hello").value();
    ASSERT_EQ(feed(protocol, R"({"id":1,"result":{}})"), "ok");
    ASSERT_EQ(feed(protocol, thread_response(kThread, worktree.string())), "ok");
    std::string result = "ok";
    for (const auto& line : c.lines) {
      result = feed(protocol, line);
      // Stops at the first error, so that a later "ok" cannot hide it.
      if (result != "ok") break;
    }
    EXPECT_EQ(result, c.expected) << c.what;
    // Checked after failures too: a refused id must not end up in the conversation.
    EXPECT_EQ(protocol.conversation().provider_turn_id, c.turn) << c.what;
  }
}

// A notification has to name both this thread and this turn; a missing or non-text id counts as a
// mismatch, not as a match with the current turn.
TEST(CodexProtocol, NotificationsOfAnotherThreadOrTurnChangeNothing) {
  RunningTurn turn;
  const Conversation before = turn.conversation();
  // The token usage line does name the right thread and turn; it just has no effect on the
  // conversation. The last line shows that a running turn does not take over a new id from
  // turn/started.
  const char* ignored[] = {
      R"({"method":"turn/completed","params":{"threadId":"other","turnId":"turn-7","turn":{"status":"completed"}}})",
      R"({"method":"turn/completed","params":{"turnId":"turn-7","turn":{"status":"completed"}}})",
      R"({"method":"turn/completed","params":{"threadId":"0b7c6a3e-1f2d-4e5a-9b8c-7d6e5f4a3b2c","turnId":"turn-1"}})",
      R"({"method":"turn/completed","params":{"threadId":"0b7c6a3e-1f2d-4e5a-9b8c-7d6e5f4a3b2c"}})",
      R"({"method":"error","params":{"threadId":"0b7c6a3e-1f2d-4e5a-9b8c-7d6e5f4a3b2c","turn":{"id":"turn-1"}}})",
      R"({"method":"item/started","params":{"threadId":5,"turnId":"turn-7","item":{"type":"plan","id":"p"}}})",
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"0b7c6a3e-1f2d-4e5a-9b8c-7d6e5f4a3b2c",)"
      R"("turnId":"turn-7"}})",
      R"({"method":"turn/started","params":{"threadId":"0b7c6a3e-1f2d-4e5a-9b8c-7d6e5f4a3b2c",)"
      R"("turn":{"id":"turn-9"}}})",
  };
  for (const char* line : ignored) {
    EXPECT_EQ(turn.feed(line), "ok") << line;
    EXPECT_EQ(turn.conversation(), before) << line;
  }
  EXPECT_TRUE(turn.sent().empty());
  // The turn may also be named by its "turn" object.
  EXPECT_EQ(turn.feed(R"({"method":"turn/completed","params":{"threadId":"0b7c6a3e-1f2d-4e5a-9b8c-7d6e5f4a3b2c",)"
                      R"("turn":{"id":"turn-7","status":"completed"}}})"),
            "ok");
  // The turn can still be completed, so the lines above were ignored for their content and not
  // because the turn had already ended.
  EXPECT_EQ(turn.conversation().status, "completed");
}

TEST(CodexProtocol, ErrorsFailTheTurnUnlessCodexRetries) {
  corvandel::testing::ScopedEnv secret("CODEX_TEST_TOKEN", "t0ken-value-99");
  RunningTurn turn;
  // An approval request becomes a pending entry and moves the status to "waiting", which gives the
  // errors below something to keep or to clear.
  ASSERT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 1), "ok");
  ASSERT_EQ(turn.conversation().status, "waiting");
  // Copied out, because the entry it comes from is removed when the turn fails.
  const std::string pending = turn.conversation().pending.at(0).id;

  // With willRetry true the error is only noted, scrubbed; the status and the open request stay,
  // since the turn goes on.
  EXPECT_EQ(turn.notify("error", {{"error", {{"message", "reconnecting t0ken-value-99"}}}, {"willRetry", true}}), "ok");
  EXPECT_EQ(turn.conversation().error, "reconnecting [REDACTED]");
  EXPECT_EQ(turn.conversation().status, "waiting");
  EXPECT_EQ(turn.conversation().pending.size(), 1u);

  // The text "true" is not the boolean, so this counts as no retry and ends the turn. Having no
  // message of its own, it replaces the earlier one with a general text.
  EXPECT_EQ(turn.notify("error", {{"willRetry", "true"}}), "ok");
  EXPECT_EQ(turn.conversation().error, "Codex reported an error");
  EXPECT_EQ(turn.conversation().status, "failed");
  EXPECT_TRUE(turn.conversation().pending.empty());
  // Failing the turn dropped the request, so an answer that comes late is refused instead of being
  // sent to Codex.
  auto late = turn.protocol.answer(pending, Answer{Answer::Decision{true}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full_message(), "This request is no longer active");
  // The outbox was never drained in this test, so this covers all of it: not even the abandoned
  // approval got a reply.
  EXPECT_TRUE(turn.sent().empty());
}

TEST(CodexProtocol, TurnCompletedSetsTheOutcome) {
  struct Case {
    json turn;
    const char* status;
    std::optional<std::string> error;
  };
  // Only "completed" and "interrupted" are taken over as they are. A status that is no final one,
  // or none at all, ends as "failed", and without a message the error stays empty.
  const Case cases[] = {
      {{{"status", "completed"}}, "completed", std::nullopt},
      {{{"status", "interrupted"}}, "interrupted", std::nullopt},
      {{{"status", "failed"}, {"error", {{"message", "model overloaded"}}}}, "failed", "model overloaded"},
      {{{"status", "inProgress"}}, "failed", std::nullopt},
      {json::object(), "failed", std::nullopt},
  };
  for (const auto& c : cases) {
    RunningTurn turn;
    // Leaves an error behind first, so that the empty results in the table prove the end of the
    // turn clears it.
    ASSERT_EQ(turn.notify("error", {{"error", {{"message", "earlier"}}}, {"willRetry", true}}), "ok");
    ASSERT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 1), "ok");
    // notify adds turnId beside the turn object, so the cases match this turn although their
    // objects carry no id.
    EXPECT_EQ(turn.notify("turn/completed", {{"turn", c.turn}}), "ok") << c.turn;
    EXPECT_EQ(turn.conversation().status, c.status) << c.turn;
    EXPECT_EQ(turn.conversation().error, c.error) << c.turn;
    EXPECT_TRUE(turn.conversation().pending.empty()) << c.turn;
    // A request after the end gets no answer at all.
    EXPECT_EQ(turn.request("item/tool/call", json::object(), 2), "ok");
    // The same malformed method is an error while the turn runs; once it has ended, messages are
    // no longer examined that far.
    EXPECT_EQ(turn.feed(R"({"method":5})"), "ok");
    EXPECT_TRUE(turn.sent().empty()) << c.turn;
  }
}

TEST(CodexProtocol, InterruptOnlyOnceTheTurnIsKnown) {
  corvandel::testing::TempDir dir;
  const fs::path worktree = fs::canonical(dir.path());
  Protocol protocol = Protocol::create(claimed_turn(worktree), "hello").value();
  sent(protocol);
  // turn/interrupt has to name a thread and a turn, and neither is known yet, so the call queues
  // nothing.
  protocol.interrupt();
  EXPECT_TRUE(sent(protocol).empty());
  ASSERT_EQ(feed(protocol, R"({"id":1,"result":{}})"), "ok");
  ASSERT_EQ(feed(protocol, thread_response(kThread, worktree.string())), "ok");
  sent(protocol);
  // The thread is known by now, but turn/start has not been answered and the turn id is still
  // missing.
  protocol.interrupt();
  EXPECT_TRUE(sent(protocol).empty());

  RunningTurn turn;
  turn.protocol.interrupt();
  turn.protocol.interrupt();
  const std::string interrupt = R"({"id":4,"method":"turn/interrupt","params":{"threadId":")" +
                                std::string(kThread) + R"(","turnId":"turn-7"}})";
  // Calls are not merged: each queues its own message, both with id 4.
  EXPECT_EQ(turn.sent(), (Strings{interrupt, interrupt}));
  // Interrupting only asks; the status changes when Codex reports the turn's end through
  // turn/completed.
  EXPECT_EQ(turn.conversation().status, "running");
}

TEST(CodexProtocol, MalformedMethodFailsTheTurn) {
  RunningTurn turn;
  // A method that is present but no string is refused, with or without an id. An explicit null
  // counts as present, unlike a missing method, which makes the line a response.
  EXPECT_EQ(turn.feed(R"({"method":5,"params":{}})"), "Invalid Codex method");
  EXPECT_EQ(turn.feed(R"({"method":null,"id":1})"), "Invalid Codex method");
}

TEST(CodexProtocol, CreateRefusesAFullConversationAndKeepsItsIdentifiers) {
  corvandel::testing::TempDir dir;
  Conversation claimed = claimed_turn(dir.path());
  // Not a UUID, yet create accepts it: it takes over the ids and the status as they are, and the
  // thread id is only compared once Codex answers.
  claimed.thread_id = "th";
  claimed.provider_turn_id = "old";
  claimed.status = "queued";
  auto protocol = Protocol::create(claimed, "again");
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->conversation().thread_id, "th");
  EXPECT_EQ(protocol->conversation().provider_turn_id, "old");
  EXPECT_EQ(protocol->conversation().status, "queued");

  // The ids differ so that each item takes a slot of its own. All kItemLimit fit, which leaves no
  // room for the user's message that create has to add.
  for (std::size_t i = 0; i < kItemLimit; ++i) {
    ASSERT_TRUE(claimed.item(Item{std::to_string(i), "k", "t", "", "s"}));
  }
  auto full = Protocol::create(claimed, "again");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().full_message(), "Conversation reached 500 items; start a new conversation");
  // The prompt becomes an item's text and falls under the same limit; one byte too many is refused
  // before anything is sent.
  auto too_long = Protocol::create(claimed_turn(dir.path()), std::string(kItemTextLimit + 1, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().full_message(), "A conversation item exceeded 256 KiB");
}

}  // namespace
}  // namespace corvandel::conversations::protocol::test
