/*
 * Drives dot's desktop commands through the shell harness, with the logs and reports they read
 * kept in a temporary home. Tests either write log lines and report files first and then ask for
 * them, or start work through a command and read back what it recorded. A stub takes the place of
 * the task pipeline, and an empty PATH keeps the chat from finding a program to run. The last
 * tests call the chat's decision and naming functions directly.
 */
#include "src/dot/dot.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/base/util/paths.h"
#include "core/dot/chat/chat.h"
#include "core/dot/global/global.h"
#include "core/dot/chat_log/chat_log.h"
#include "core/dot/report/report.h"
#include "core/dot/report/words.h"
#include "core/dot/task_log/task_log.h"
#include "src/dot/chat.h"
#include "tests/core/dot/report/report_fixture.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_dot {
namespace {

using nlohmann::json;
namespace dot_tasks = mcp_server::dot_tasks;

// A private dot home and the five commands.
class DotCommands : public ::testing::Test {
 protected:
  DotCommands() : home_env_("CORVANDEL_HOME", util::path_text(dir_.path())), harness_(table()) {}

  static shell::CommandTable table() {
    shell::CommandTable commands;
    register_dot_commands(commands);
    return commands;
  }

  // The ok check does not stop the test; after a failure the returned value is null and the
  // caller's comparisons fail as well.
  json result_of(const std::string& cmd, const json& args) {
    json answer = harness_.call(cmd, args);
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer["result"];
  }
  std::string error_of(const std::string& cmd, const json& args) {
    json answer = harness_.call(cmd, args);
    EXPECT_EQ(answer["ok"], false) << answer;
    return answer.value("error", "");
  }

  // Writes one finished task straight to the default log, with the task text made from the id. A
  // failed ASSERT leaves only this helper, not the calling test, though the test is still marked
  // as failed.
  void log_task(const std::string& id, std::int64_t ts, const std::string& result) {
    auto log = dot::task_log::TaskLog::open_default();
    ASSERT_TRUE(log) << log.error().full_message();
    dot::task_log::TaskLine line;
    line.id = id;
    line.ts = ts;
    line.project = "/work/widgets";
    line.agent = "codex";
    line.task = "task " + id;
    line.result = result;
    line.worktree = "/work/widgets-wt";
    ASSERT_TRUE(log->record(line));
  }

  // The order of these members matters: the folder must exist before the variable points to it,
  // and the variable must be set before the harness is built. Destruction runs the other way
  // round.
  corvandel::testing::TempDir dir_;
  corvandel::testing::ScopedEnv home_env_;
  shell::testing::Harness harness_;
};

// The second case has both a blank task and a missing folder, and the answer speaks of the task,
// which shows the order of the checks.
TEST_F(DotCommands, RefusesBadArgumentsBeforeAnyWork) {
  EXPECT_EQ(error_of("dot_run", json::object()), "invalid args `task` for command `dot_run`: missing required key");
  EXPECT_EQ(error_of("dot_run", {{"task", "  \t "}, {"project", "/no/such/folder"}}),
            "Give dot a task in one sentence.");
  EXPECT_EQ(error_of("dot_run", {{"task", "fix it"}, {"project", (dir_ / "missing").string()}}),
            "That folder is not a git repository.");
  EXPECT_EQ(error_of("dot_chat", {{"message", "   "}}), "Say something first.");
  EXPECT_NE(error_of("dot_tasks", {{"limit", -1}}).find("invalid args `limit`"), std::string::npos);
  EXPECT_NE(error_of("dot_chat_log", {{"limit", "ten"}}).find("invalid args `limit`"), std::string::npos);
}

TEST_F(DotCommands, DotTaskNeverUsesAnIdThatIsNotPlainAsAPath) {
  // A report file the refused ids would reach if they were joined to a path.
  corvandel::testing::write_file(dir_ / "dot" / "b.json", dot::report::to_compact_json(dot::report::testing::planned()));
  // Reports lie in dot/reports, so "../b" joined to that folder would reach the b.json written
  // above. A slash, dot, space or colon, or an empty id, is refused; a plain id that is merely
  // unknown answers null instead of an error.
  for (const std::string id : {"a/b", "../b", "a.b", "a b", "", "folded:2026-01"}) {
    EXPECT_EQ(error_of("dot_task", {{"id", id}}), "That is not a dot task.") << id;
  }
  EXPECT_EQ(result_of("dot_task", {{"id", "0f3a-unknown"}}), json(nullptr));
}

TEST_F(DotCommands, ListsTheNewestTasksOldestFirstJoinedWithTheirReports) {
  log_task("t-old", 100, "done, committed");
  // This result starts with a comma, so there is no status word before it and the task is shown as
  // "unknown".
  log_task("t-mid", 200, ", odd");
  log_task("t-new", 300, "failed, tests did not pass");
  log_task("folded:old", 50, "3 tasks folded");
  dot::report::Report report = dot::report::testing::planned();
  report.branch = "dot/t-new";
  corvandel::testing::write_file(dir_ / "dot" / "reports" / "t-new.json", dot::report::to_compact_json(report));
  // A report that does not parse counts as none: the task is still listed, with empty text and
  // branch.
  corvandel::testing::write_file(dir_ / "dot" / "reports" / "t-mid.json", "{not json");

  // The limit takes the two newest of four tasks, times 200 and 300, and the answer lists them
  // oldest first.
  json listed = result_of("dot_tasks", {{"limit", 2}});
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["id"], "t-mid");
  EXPECT_EQ(listed[0]["status"], "unknown");
  EXPECT_EQ(listed[0]["text"], "");
  EXPECT_EQ(listed[0]["branch"], "");
  json newest = listed[1];
  EXPECT_EQ(newest["status"], "failed");
  EXPECT_EQ(newest["branch"], "dot/t-new");
  EXPECT_EQ(newest["text"], dot::report::words::render(report));
  EXPECT_EQ(newest["nextStep"], report.window_next_step());
  // The two long texts were compared above. Without them the rest can be compared as a whole,
  // which also catches unexpected keys.
  newest.erase("text");
  newest.erase("nextStep");
  EXPECT_EQ(newest.dump(), json::parse(R"({"id":"t-new","ts":300,"project":"/work/widgets","projectName":"widgets",)"
                                       R"("agent":"codex","task":"task t-new","status":"failed",)"
                                       R"("result":"failed, tests did not pass","worktree":"/work/widgets-wt",)"
                                       R"("branch":"dot/t-new"})")
                               .dump());

  // Without a limit all four tasks come back, starting with the folded line at time 50. A limit of
  // 0 means no tasks, not all of them.
  json all = result_of("dot_tasks", json::object());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], "folded:old");
  EXPECT_EQ(all[0]["text"], "");
  EXPECT_EQ(result_of("dot_tasks", {{"limit", 0}}), json::array());
  EXPECT_EQ(result_of("dot_task", {{"id", "t-old"}})["status"], "done");
}

TEST_F(DotCommands, DotRunAnswersTheIdAndTheTaskRunsInTheBackground) {
  std::mutex mutex;
  std::vector<dot::TaskRequest> seen;
  // The stub runs on a background thread, hence the lock. It returns a planned report under the
  // request's id, which dot_task must find again afterwards.
  dot_tasks::set_pipeline([&](const dot::TaskRequest& request) -> Result<dot::report::Report> {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    dot::report::Report report = dot::report::testing::planned();
    report.id = request.id.value_or("");
    report.branch = "dot/fake";
    return report;
  });
  json started = result_of("dot_run", {{"task", "  add a flag  "}, {"project", "   "}});
  // The wait comes first because `seen` is read without the lock below. The pipeline is then reset
  // because the stub refers to locals of this test.
  dot_tasks::wait_for_tasks();
  dot_tasks::set_pipeline({});

  const std::string id = started.value("taskId", "");
  // The id is a UUID in text form, 36 characters with its hyphens, and the pipeline must receive
  // the same one.
  EXPECT_EQ(id.size(), 36u) << started;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].task, "add a flag");
  EXPECT_EQ(seen[0].id, id);
  // A project of spaces counts as none, so the task runs as a global one with the home as its
  // working folder.
  EXPECT_TRUE(seen[0].global);
  EXPECT_EQ(seen[0].project, std::nullopt);
  EXPECT_EQ(seen[0].cwd, dir_.path());
  json shown = result_of("dot_task", {{"id", id}});
  EXPECT_EQ(shown["task"], "add a flag");
  EXPECT_EQ(shown["branch"], "dot/fake");
}

TEST_F(DotCommands, DotRunWithEverySlotHeldSaysHowManyRunAtOnce) {
  // A wait of zero seconds means the slot is taken at once or not at all. With both held, the
  // command must refuse the task instead of queueing it.
  auto first = dot::global::Slot::acquire(dir_.path(), dot::global::kRunSlots, std::chrono::seconds(0));
  auto second = dot::global::Slot::acquire(dir_.path(), dot::global::kRunSlots, std::chrono::seconds(0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(error_of("dot_run", {{"task", "add a flag"}}),
            "Dot is already running 2 tasks, the most this computer takes at once. Try again when one finishes.");
}

TEST_F(DotCommands, ChatWithoutABrainAnswersTheTemplateAndStartsNothing) {
  // With PATH set to an empty folder no agent program can be found, so the reply has to come from
  // the template.
  corvandel::testing::TempDir empty_path;
  corvandel::testing::ScopedEnv path("PATH", util::path_text(empty_path.path()));
  json reply = result_of("dot_chat", {{"message", "  hello  "}});
  EXPECT_EQ(reply["user"]["role"], "user");
  EXPECT_EQ(reply["user"]["text"], "hello");
  EXPECT_EQ(reply["dot"]["role"], "dot");
  EXPECT_EQ(reply["dot"]["taskId"], json(nullptr));
  dot::chat::ChatContext context;
  // The expected text is built from the trimmed message, as the command must trim before it fills
  // the template.
  context.message = "hello";
  EXPECT_EQ(reply["dot"]["text"], dot::chat::fallback(context).text);
  EXPECT_EQ(result_of("dot_tasks", json::object()), json::array());
  json log = result_of("dot_chat_log", json::object());
  // One exchange leaves two turns in the log, the user's before dot's, equal to those in the
  // reply.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], reply["user"]);
  EXPECT_EQ(log[1], reply["dot"]);
}

TEST_F(DotCommands, ChatLogAnswersTheLatestTurnsOldestFirst) {
  auto log = dot::chat_log::ChatLog::open_default();
  ASSERT_TRUE(log);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(log->record(dot::chat_log::ChatTurn::make("user", "/work/widgets", text)));
  }
  // Of three turns a limit of 2 drops the oldest, leaving "two" and "three" in the order they were
  // said.
  json latest = result_of("dot_chat_log", {{"limit", 2}});
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0]["text"], "two");
  EXPECT_EQ(latest[1]["text"], "three");
  EXPECT_EQ(latest[1]["projectName"], "widgets");
  EXPECT_EQ(result_of("dot_chat_log", {{"limit", 0}}), json::array());
}

// In "a: b: no room left..\r\nsecond line" the first line counts, the part after its last colon is
// kept, and the closing dots go, giving "no room left". An empty error or a phrase with a Unix or
// Windows path is replaced by a general one.
TEST(DotChatRefusal, ShowsTheLastPlainPhraseAndNeverAPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"start failed: the task log is locked.", "the task log is locked"},
      {"a: b: no room left..\r\nsecond line", "no room left"},
      {"cannot write: /home/u/.corvandel/dot", "something went wrong on this machine"},
      {"bad: C:\\x", "something went wrong on this machine"},
      {"", "something went wrong on this machine"},
  };
  for (const auto& [error, reason] : cases) {
    EXPECT_EQ(chat::decide::could_not_start(error), "I couldn't start that one: " + reason + ".") << error;
  }
}

// A reply without a task starts nothing, even with a project chosen. A chosen folder that is no
// repository is refused although the reply names another, and a chosen root of /work/widgets wins
// over the reply's /work/other.
TEST(DotChatDecide, TheUsersChoiceOutweighsTheReplysProject) {
  using namespace chat::decide;
  const std::filesystem::path root = "/work/widgets";
  const dot::chat::Start elsewhere = dot::chat::TaskInProject{"/work/other"};
  EXPECT_EQ(decide("say hi", Chosen{root}, dot::chat::NoTask{}), Decision(ReplyOnly{}));
  EXPECT_EQ(decide("fix it", NotRepository{}, elsewhere), Decision(RefuseNotRepository{}));
  EXPECT_EQ(decide("fix it", Chosen{root}, elsewhere), Decision(StartTask{"fix it", root}));
  EXPECT_EQ(decide("fix it", NoProject{}, dot::chat::TaskWithoutProject{}), Decision(StartTask{"fix it", {}}));
  // A named project that is no repository leaves the choice to the pipeline.
  EXPECT_EQ(decide("fix it", NoProject{}, dot::chat::TaskInProject{"/no/such/folder"}),
            Decision(StartTask{"fix it", {}}));
}

// One trailing slash is ignored, while the root and an empty path have no name. The invalid byte
// 0xff becomes U+FFFD, written here as its three UTF-8 bytes, so that the name can be put into
// json.
TEST(DotTaskName, IsThePathsLastComponent) {
  EXPECT_EQ(task::last_name("/work/widgets"), "widgets");
  EXPECT_EQ(task::last_name("/work/widgets/"), "widgets");
  EXPECT_EQ(task::last_name("/"), "");
  EXPECT_EQ(task::last_name(""), "");
  EXPECT_EQ(task::last_name("/work/bad\xff"), "bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace corvandel::desktop_dot
