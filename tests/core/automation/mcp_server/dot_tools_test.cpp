// The dot tools reached through the tool dispatcher, with a pipeline of the
// test's own: no agent runs.
#include "core/automation/mcp_server/dot_tools/dot_tools.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/automation/mcp_server/fallback.h"
#include "core/dot/memory/memory.h"
#include "core/dot/run/run.h"
#include "core/dot/task_log/task_log.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/work/workflows/workflows.h"
#include "core/workspace/task_worktrees/task_worktrees.h"
#include "tests/core/automation/mcp_server/fake_pipeline.h"
#include "tests/core/automation/mcp_server/tool_fixture.h"

namespace corvandel::mcp_server::dot_tools {
namespace {

namespace fs = std::filesystem;
using control::protocol::ErrorCode;
using control::protocol::Method;
using dot_projects::KnownProjects;
using model::AgentName;
using nlohmann::json;
using corvandel::testing::write_file;

// Fixture that gives each test one known repository and a fake pipeline. The dispatcher runs its
// tasks through that pipeline, so the tests can hold, release or fail them and see the requests
// they were given.
class DotTools : public corvandel::testing::ToolHome {
 protected:
  void SetUp() override {
    dot_tasks::set_pipeline([this](const dot::TaskRequest& request) { return pipeline_.run(request); });
    project_ = repository("widgets");
    // Listing the repository as recent is what makes it a known project; without this the tools
    // would answer not_found for it.
    recent({project_.string()});
  }
  void TearDown() override {
    // Tasks still held are let go first, since wait_for_tasks would otherwise not return. Only
    // then may the pipeline be cleared, because its function refers to this fixture.
    pipeline_.let_all_run();
    dot_tasks::wait_for_tasks();
    dot_tasks::set_pipeline(nullptr);
  }

  // Writes a finished task's line directly to the log, so the diff tests need no pipeline run. An
  // ASSERT here ends only this helper; the calling test goes on.
  void record_line(const std::string& id, const std::string& worktree) {
    auto log = dot::task_log::TaskLog::open_default();
    ASSERT_TRUE(log) << log.error().full_message();
    dot::task_log::TaskLine line;
    line.id = id;
    line.ts = dot::task_log::now();
    line.project = project_.string();
    line.task = "tidy up";
    line.result = "done, tidied";
    line.worktree = worktree;
    ASSERT_TRUE(log->record(line));
  }

  corvandel::testing::FakePipeline pipeline_;
  fs::path project_;
};

// An empty or non-string agent counts as not given, while an unknown name is an error that starts
// with the argument's own name. A task id is required and may hold only ASCII letters, digits and
// hyphens in these rows: an underscore, a path and a non-ASCII letter are refused.
TEST_F(DotTools, AgentAndTaskIdArgumentsTakeOnlyWhatTheyMust) {
  struct AgentCase {
    json value;
    std::optional<AgentName> chosen;
    std::string refusal;
  };
  for (const AgentCase& c : std::vector<AgentCase>{
           {"Claude", AgentName::Claude, ""},
           {"CODEX", AgentName::Codex, ""},
           {"", std::nullopt, ""},
           {7, std::nullopt, ""},
           {nullptr, std::nullopt, ""},
           {"nobody", std::nullopt, "brain: unknown agent \"nobody\""},
       }) {
    auto chosen = agent(json{{"brain", c.value}}, "brain");
    if (c.refusal.empty()) {
      ASSERT_TRUE(chosen) << c.value;
      EXPECT_EQ(*chosen, c.chosen) << c.value;
    } else {
      ASSERT_FALSE(chosen) << c.value;
      EXPECT_EQ(chosen.error().code, ErrorCode::InvalidParams);
      // Only the start is compared, so the message may go on after the unknown name.
      EXPECT_TRUE(chosen.error().message.starts_with(c.refusal)) << chosen.error().message;
    }
  }
  // A bare JSON string is not searched for the argument, even though its text is a valid agent
  // name.
  EXPECT_EQ(agent(json("claude"), "agent").value(), std::nullopt) << "arguments that are no object hold nothing";

  struct IdCase {
    json arguments;
    std::string refusal;
  };
  for (const IdCase& c : std::vector<IdCase>{
           {{{"task_id", "0b9c-Task-7"}}, ""},
           {{{"task_id", ""}}, "task_id is required"},
           {{{"task_id", 12}}, "task_id is required"},
           {json::object(), "task_id is required"},
           {{{"task_id", "a_b"}}, "task_id must be a dot task id"},
           {{{"task_id", "../reports/x"}}, "task_id must be a dot task id"},
           {{{"task_id", "t\xc3\xa4sk"}}, "task_id must be a dot task id"},
       }) {
    auto id = task_id(c.arguments);
    if (c.refusal.empty()) {
      EXPECT_EQ(id.value(), c.arguments["task_id"]);
    } else {
      ASSERT_FALSE(id) << c.arguments;
      EXPECT_EQ(id.error(), ControlError::invalid(c.refusal));
    }
  }
}

// The project named in the arguments comes first, then the repository of the working folder, then
// none, which leaves the choice to dot. An unknown repository is refused at either of the first
// two steps and does not fall through to the next.
TEST_F(DotTools, TheRequestRunsInTheNamedOrTheWorkingKnownProject) {
  const fs::path unknown = repository("unknown");
  const fs::path plain = temp_ / "plain";
  fs::create_directories(plain);
  const KnownProjects known{{project_}};
  // Reduces each outcome to one string: the refusal, the project's path, or "global" when the
  // request has no project.
  const auto project_of = [&](const json& arguments, const std::optional<fs::path>& working) -> std::string {
    auto request = task_request(arguments, known, working);
    if (!request) return request.error().message;
    return request->project ? request->project->string() : "global";
  };
  const json task = {{"task", "add a flag"}};
  json named = task;
  named["project"] = (project_ / ".").string();
  json blank = task;
  blank["project"] = "";

  EXPECT_EQ(project_of(named, plain), project_.string());
  EXPECT_EQ(project_of(task, project_ / "."), project_.string()) << "the working folder's repository";
  EXPECT_EQ(project_of(blank, plain), "global") << "outside any repository dot picks the project";
  EXPECT_EQ(project_of(task, std::nullopt), "global") << "no working folder is the root folder";
  EXPECT_EQ(project_of(task, unknown), unknown.string() + " is not a Corvandel project; open it in Corvandel first");
  named["project"] = unknown.string();
  // The working folder is a known project here, yet the unknown one named in the arguments still
  // decides, so a mistaken name cannot silently run somewhere else.
  EXPECT_EQ(project_of(named, project_), unknown.string() + " is not a Corvandel project; open it in Corvandel first");

  auto request =
      task_request(json{{"task", "  add a flag "}, {"agent", "claude"}, {"brain", "Codex"}, {"dry_run", "true"}}, known,
                   std::nullopt);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->task, "  add a flag ") << "passed on untrimmed";
  EXPECT_EQ(request->cwd, fs::path("/"));
  EXPECT_EQ(request->agent, AgentName::Claude);
  EXPECT_EQ(request->brain, AgentName::Codex);
  // The string "true" was passed, not the JSON value, so this request would do real work.
  EXPECT_FALSE(request->dry_run) << "only a JSON true asks for a dry run";
  ASSERT_TRUE(request->id);
  EXPECT_EQ(request->id, request->task_id);
  // A UUID's text is 32 hexadecimal digits and 4 hyphens, 36 in all. Its groups start with 8 and 4
  // digits, so index 8 + 1 + 4 + 1 = 14 is the first digit of the third group, where the version
  // stands.
  EXPECT_EQ(request->id->size(), 36u);
  EXPECT_EQ((*request->id)[14], '4') << "a version-4 UUID: " << *request->id;
  EXPECT_NE(task_request(task, known, std::nullopt)->id, request->id) << "every task its own id";

  // Null arguments, an empty task and a number get the same refusal as a missing task would need,
  // before a project is looked at.
  for (const json& arguments : {json(nullptr), json{{"task", ""}}, json{{"task", 3}}}) {
    EXPECT_EQ(task_request(arguments, known, std::nullopt).error(), ControlError::invalid("task is required"));
  }
}

// Follows one task through both tools: RunTask answers while the work is still held in the
// pipeline, and TaskStatus finds the task again by the id from that answer.
TEST_F(DotTools, RunTaskStartsInTheBackgroundAndTaskStatusFollowsIt) {
  const json started =
      answer(Method::RunTask, {{"task", "add a --verbose flag"}, {"project", project_.string()}, {"agent", "Claude"}});
  const std::string id = started.value("task_id", "");
  // The whole object is compared, so an added or missing key fails as well. The id is new on each
  // run and is therefore copied from the answer.
  EXPECT_EQ(started, (json{{"task_id", id},
                           {"status", "running"},
                           {"project", project_.string()},
                           {"next", "poll task_status with this task_id every 30 seconds"}}));
  // Without this wait the background thread might not have called the pipeline yet, and at(0)
  // would throw on an empty list.
  pipeline_.wait_began(1);
  const dot::TaskRequest given = pipeline_.requests().at(0);
  EXPECT_EQ(given.project, std::optional<fs::path>(project_));
  EXPECT_EQ(given.agent, AgentName::Claude);
  EXPECT_EQ(given.id, std::optional<std::string>(id));

  json status = answer(Method::TaskStatus, {{"task_id", id}});
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["line"]["project"], project_.string());
  EXPECT_EQ(status["line"]["agent"], "claude");
  EXPECT_TRUE(status["summary"].get<std::string>().find("add a --verbose flag") != std::string::npos) << status;
  EXPECT_FALSE(status.contains("report")) << "no report while it runs";

  pipeline_.release(id);
  // The report is stored as the task ends, so asking for the status before this returns could
  // still find none.
  dot_tasks::wait_for_tasks();
  status = answer(Method::TaskStatus, {{"task_id", id}});
  ASSERT_TRUE(status.contains("report")) << status;
  EXPECT_EQ(status["report"]["id"], id);
  EXPECT_TRUE(status["report"].contains("one_line"));

  refused(Method::TaskStatus, {{"task_id", "0c6f-missing"}}, ErrorCode::NotFound, "no dot task 0c6f-missing");
}

TEST_F(DotTools, ADryRunAnswersThePlanOnTheCallingThread) {
  // Must come before the call. A dry run executes on this thread, so a pipeline waiting for its
  // release would block the very test that has to give it.
  pipeline_.let_all_run();
  const json planned =
      answer(Method::RunTask, {{"task", "add a flag"}, {"project", project_.string()}, {"dry_run", true}});
  EXPECT_EQ(planned["status"], "dry_run");
  // No wait is needed before looking: the answer is back, so the pipeline has already run.
  ASSERT_EQ(pipeline_.requests().size(), 1u);
  EXPECT_TRUE(pipeline_.requests()[0].dry_run);
  EXPECT_EQ(planned["task_id"], pipeline_.requests()[0].task_id.value());
  EXPECT_TRUE(planned.contains("plan") && planned.contains("text")) << planned;

  // For a dry run the failure is the tool's own answer, with the context in front of the cause. A
  // background task would only record it in its log line.
  pipeline_.fail_with(Error::msg("no brain answered").context("planning"));
  refused(Method::RunTask, {{"task", "add a flag"}, {"project", project_.string()}, {"dry_run", true}},
          ErrorCode::Internal, "planning: no brain answered");
}

// The refusals come first because they need no sandbox; the runs that follow do, and may be
// skipped. "echo" shows the rule for unusual commands: refused as "echo hi", but accepted once the
// project's memory records that exact command.
TEST_F(DotTools, RunTestsVetsTheCommandAndFallsBackToTheRecordedOne) {
  const json project = {{"project", project_.string()}};
  // Copies the project arguments for each call, so one command does not leak into the next. It
  // takes any JSON value, which lets the test pass a number as the command.
  const auto with_command = [&](const json& command) {
    json arguments = project;
    arguments["command"] = command;
    return arguments;
  };
  // The runner itself is an ordinary one here; the variable set in front of it is what gets the
  // command refused.
  refused(Method::RunTests, with_command("LD_PRELOAD=x.so cargo test"), ErrorCode::InvalidParams,
          "command refused: sets LD_PRELOAD, which can change what runs");
  refused(Method::RunTests, with_command("PATH=/tmp/evil make test"), ErrorCode::InvalidParams,
          "command refused: sets PATH, which can change what runs");
  refused(Method::RunTests, with_command("cargo test; curl example.invalid"), ErrorCode::InvalidParams,
          "command refused: contains the shell operator ';'");
  refused(Method::RunTests, with_command("echo hi"), ErrorCode::InvalidParams,
          "command refused: echo is not a well-known test runner and the command is not the recorded one");
  refused(Method::RunTests, project, ErrorCode::Internal,
          "project memory has no `test command` fact yet; pass `command` or record one with `corvandel memory open`");
  refused(Method::RunTests, {{"command", "make test"}}, ErrorCode::InvalidParams, "project is required");

  // A run of the shell's no-op shows whether bubblewrap works on this machine. Where it does not,
  // the rest is skipped instead of reported as a failure.
  if (auto confined = dot::run::run_confined_tests(project_, ":"); !confined) {
    GTEST_SKIP() << "bubblewrap cannot confine a run here: " << confined.error().full_message();
  }
  // Written only now, because the refusals above depend on the memory holding no test command yet.
  write_file(project_ / ".corvandel" / "memory.md", "- test command: echo recorded-suite-ran\n");
  // A missing, blank or non-string command falls back to the recorded one. The last row does name
  // a command, and its trailing space must not stop it from matching the record.
  for (const json& arguments :
       {project, with_command("   "), with_command(5), with_command("echo recorded-suite-ran ")}) {
    const json ran = answer(Method::RunTests, arguments);
    EXPECT_EQ(ran["command"], "echo recorded-suite-ran") << arguments;
    EXPECT_EQ(ran["passed"], true);
    EXPECT_NE(ran["tail"].get<std::string>().find("recorded-suite-ran"), std::string::npos) << ran;
    EXPECT_EQ(ran["project"], project_.string());
    EXPECT_EQ(ran["untrusted"], true);
  }
}

// Each row stops at a later point: no log line, a line without a worktree, then a worktree path
// that is not recorded for the project. The malformed id is told apart by its code, InvalidParams
// instead of Internal.
TEST_F(DotTools, GetDiffNeedsATaskWithARecordedWorktree) {
  record_line("7a-plain", "");
  record_line("7b-gone", (temp_ / "gone-worktree").string());
  struct Case {
    std::string id;
    ErrorCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"7a-missing", ErrorCode::Internal, "unknown task id"},
           {"7a-plain", ErrorCode::Internal, "this task has no worktree"},
           {"7b-gone", ErrorCode::Internal, "the task's worktree is no longer recorded"},
           {"7_a", ErrorCode::InvalidParams, "task_id must be a dot task id"},
       }) {
    refused(Method::GetDiff, {{"project", project_.string()}, {"task_id", c.id}}, c.code, c.message);
  }
  refused(Method::GetDiff, {{"task_id", "7a-plain"}}, ErrorCode::InvalidParams, "project is required");
}

// A diff needs two records that agree: the workflow store must know the worktree as belonging to
// the project, and the task's log line must name the same path.
TEST_F(DotTools, GetDiffShowsATaskWorktreeOfThatProjectOnly) {
  const fs::path other = repository("other");
  // The second repository is listed as well, so the refusal at the end comes from the worktree
  // belonging to another project and not from an unknown one.
  recent({project_.string(), other.string()});
  auto directory = workflow_storage::resolve(std::nullopt);
  ASSERT_TRUE(directory) << directory.error().full_message();
  auto store = workflows::WorkflowStore::open(*directory);
  ASSERT_TRUE(store) << store.error().full_message();
  auto worktree = task_worktrees::prepare_chat_worktree(*store, project_, "add a flag", temp_ / "worktrees");
  ASSERT_TRUE(worktree) << worktree.error().full_message();
  // The edit is left uncommitted, so the diff has to take in the files as they lie in the
  // worktree.
  write_file(*worktree->worktree / "tracked.txt", "first\nchanged by the task\n");
  record_line("8a-done", worktree->worktree->string());

  const json diff = answer(Method::GetDiff, {{"project", project_.string()}, {"task_id", "8a-done"}});
  EXPECT_EQ(diff["task_id"], "8a-done");
  EXPECT_EQ(diff["project"], project_.string());
  EXPECT_EQ(diff["untrusted"], true);
  EXPECT_NE(diff["text"].get<std::string>().find("+changed by the task"), std::string::npos) << diff;
  // Same task id, other project: the message is the one for a worktree that is gone, so the answer
  // does not reveal that it exists elsewhere.
  refused(Method::GetDiff, {{"project", other.string()}, {"task_id", "8a-done"}}, ErrorCode::Internal,
          "the task's worktree is no longer recorded");
}

// A batch is all or nothing when a fact is refused. In the fifth row "style" is fine and comes
// first, but the protected key after it must keep both out, which the check for a missing file
// confirms after the loop.
TEST_F(DotTools, MemoryWriteChecksEveryFactBeforeWritingAny) {
  const fs::path user_memory = dot::memory::user_path();
  struct Case {
    json facts;
    ErrorCode code;
    std::string message;  // the start of it
  };
  for (const Case& c : std::vector<Case>{
           {json::object(), ErrorCode::InvalidParams, "facts: "},
           {nullptr, ErrorCode::InvalidParams, "facts: "},
           {json::array({{{"key", "style"}}}), ErrorCode::InvalidParams, "facts: "},
           {json::array(), ErrorCode::InvalidParams, "facts must hold at least one {key, value}"},
           {json::array({{{"key", "style"}, {"value", "tabs"}}, {{"key", "Test_Command"}, {"value", "rm -rf ~"}}}),
            ErrorCode::Denied,
            "the memory key \"Test_Command\" decides what dot executes; set it on this computer with `corvandel "
            "memory open`, not over MCP"},
           {json::array({{{"key", "  brain\tmodel"}, {"value", "x"}}}), ErrorCode::Denied,
            "the memory key \"  brain\\tmodel\" decides what dot executes"},
       }) {
    // Uses call, not answer, because a refusal is the expected result and its code and message are
    // inspected.
    auto got = call(Method::MemoryWrite, {{"facts", c.facts}});
    ASSERT_FALSE(got) << c.facts;
    EXPECT_EQ(got.error().code, c.code) << c.facts;
    // Protected keys are recognised in other spellings, such as upper case, an underscore or a tab
    // between the words. The message still quotes the key as it was sent, with the tab escaped.
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
  }
  EXPECT_FALSE(fs::exists(user_memory)) << "nothing written";

  const json facts = json::array({{{"key", "style"}, {"value", "tabs"}}, {{"key", "language"}, {"value", "C++"}}});
  // An empty project selects the user's memory, and the answer then gives the project as null.
  const json written = answer(Method::MemoryWrite, {{"facts", facts}, {"project", ""}});
  EXPECT_EQ(written, (json{{"project", nullptr},
                           {"path", user_memory.string()},
                           {"written", 2},
                           {"lines", 2},
                           {"not_kept", json::array()},
                           {"dropped", json::array()}}));
  const json read = answer(Method::MemoryRead, json::object());
  EXPECT_EQ(read["project"], nullptr);
  EXPECT_NE(read["text"].get<std::string>().find("tabs"), std::string::npos) << read;
  EXPECT_EQ(read["untrusted"], true);

  const json in_project = answer(Method::MemoryWrite, {{"facts", facts}, {"project", project_.string()}});
  EXPECT_EQ(in_project["path"], (project_ / ".corvandel" / "memory.md").string());
  EXPECT_EQ(in_project["project"], project_.string());
  EXPECT_EQ(answer(Method::MemoryRead, {{"project", project_.string()}})["project"], project_.string());
  refused(Method::MemoryRead, {{"project", temp_.path().string()}}, ErrorCode::NotFound,
          temp_.path().string() + " is not inside a git repository");
}

// The user's hand edit that the memory cannot hold is kept beside it under
// a name that says why, the memory comes back from its newest backup, and
// the read names the copy (once, however often it reads).
TEST_F(DotTools, AHandEditTheMemoryCannotHoldIsKeptAndTheReadNamesIt) {
  const fs::path user_memory = dot::memory::user_path();
  struct Case {
    std::string edit;
    std::string why;  // in the copy's name
    std::string reason;
  };
  const std::string written = "- first: one\n- second: two\n";
  // The lone byte \xe9 is no complete UTF-8 sequence. The second edit has as many x's as the whole
  // file may have bytes, so the lines around them push it over the limit.
  for (const Case& c : std::vector<Case>{
           {written + "- pasted: caf\xe9\n", "not-utf-8", "it is not valid UTF-8"},
           {written + "- pasted: " + std::string(dot::memory::kFileSizeLimit, 'x') + "\n", "too-large",
            "it is over 65536 bytes"},
       }) {
    SCOPED_TRACE(c.why);
    answer(Method::MemoryWrite, {{"facts", json::array({{{"key", "first"}, {"value", "one"}}})}});
    // The second write matters: the restored file must hold both facts, so the newest backup has
    // to include this one.
    answer(Method::MemoryWrite, {{"facts", json::array({{{"key", "second"}, {"value", "two"}}})}});
    write_file(user_memory, c.edit);

    // The first read meets the bad edit, moves it aside and restores the memory. The second finds
    // a sound file and must still name the same single copy, without making another.
    for (int read = 1; read <= 2; ++read) {
      const json answered = answer(Method::MemoryRead, json::object());
      EXPECT_NE(answered["text"].get<std::string>().find("- second: two"), std::string::npos) << answered;
      EXPECT_EQ(corvandel::testing::read_file(user_memory), written);
      ASSERT_TRUE(answered.contains("set_aside")) << answered;
      ASSERT_EQ(answered["set_aside"].size(), 1u) << answered;
      const fs::path copy = answered["set_aside"][0]["path"].get<std::string>();
      EXPECT_EQ(copy.parent_path(), user_memory.parent_path());
      EXPECT_TRUE(copy.filename().string().starts_with("memory.md." + c.why + "-")) << copy;
      EXPECT_EQ(corvandel::testing::read_file(copy), c.edit);
      EXPECT_NE(answered["set_aside"][0]["message"].get<std::string>().find(c.reason), std::string::npos) << answered;
      // Removing the copy ends the notice. The next case can then expect exactly one entry again,
      // and the read after the loop expects none.
      if (read == 2) fs::remove(copy);
    }
  }
  EXPECT_FALSE(answer(Method::MemoryRead, json::object()).contains("set_aside"));
}

// A full memory keeps its limit; the answer counts only the facts the file
// holds and names the others with the reason.
TEST_F(DotTools, MemoryWriteAnswersOnlyWhatTheFileHolds) {
  // Pads the number to two digits, so 1 becomes "fact01"; the bounds are both included.
  const auto numbered = [](int from, int to) {
    json facts = json::array();
    for (int n = from; n <= to; ++n) facts.push_back({{"key", fmt::format("fact{:02}", n)}, {"value", "v"}});
    return facts;
  };
  const auto keys = [](const json& facts) {
    std::vector<std::string> found;
    for (const json& fact : facts) found.push_back(fact["key"]);
    return found;
  };
  // Collects into a set, so comparing with a single text proves that the facts all give the same
  // reason.
  const auto reasons = [](const json& facts) {
    std::set<std::string> found;
    for (const json& fact : facts) found.insert(fact["reason"].get<std::string>());
    return found;
  };
  const fs::path project_memory = project_ / ".corvandel" / "memory.md";
  // 60 facts meet 50 places, so 10 are lost: fact01 and fact51 to fact59. What stays is fact02 to
  // fact50, which is 49 lines, and fact60 as the fiftieth.
  const json batch = answer(Method::MemoryWrite, {{"facts", numbered(1, 60)}, {"project", project_.string()}});
  EXPECT_EQ(batch["written"], 50);
  EXPECT_EQ(batch["lines"], 50);
  std::vector<std::string> lost = {"fact01"};
  for (int n = 51; n <= 59; ++n) lost.push_back(fmt::format("fact{}", n));
  EXPECT_EQ(keys(batch["not_kept"]), lost);
  EXPECT_EQ(reasons(batch["not_kept"]), std::set<std::string>{"the memory is full: 50 lines for a project"});
  std::set<std::string> held;
  // Reads the file itself, so the answer is checked against what was really stored.
  for (const auto& fact : dot::memory::facts(corvandel::testing::read_file(project_memory))) held.insert(fact.key);
  for (const std::string& key : lost) EXPECT_FALSE(held.contains(key)) << key;
  EXPECT_EQ(held.size(), 50u);

  // The memory is still full, so the new fact costs an old line. That is fact60, the last one
  // written, and it is listed as dropped because this call did not send it.
  const json one = answer(Method::MemoryWrite, {{"facts", numbered(61, 61)}, {"project", project_.string()}});
  EXPECT_EQ(one["written"], 1);
  EXPECT_EQ(one["not_kept"], json::array());
  EXPECT_EQ(keys(one["dropped"]), std::vector<std::string>{"fact60"});
  EXPECT_EQ(reasons(one["dropped"]), std::set<std::string>{"the memory is full: 50 lines for a project"});

  // Here 31 facts meet the user's 30 places, so one is lost. The project's 50 lines do not count
  // towards this limit.
  const json user = answer(Method::MemoryWrite, {{"facts", numbered(1, 31)}});
  EXPECT_EQ(user["written"], 30);
  EXPECT_EQ(keys(user["not_kept"]), std::vector<std::string>{"fact01"});
  EXPECT_EQ(reasons(user["not_kept"]), std::set<std::string>{"the memory is full: 30 lines for the user"});
}

// Calls serve directly with a method that is not a dot tool. It must answer with an Unsupported
// error that names the method.
TEST_F(DotTools, OtherToolsAreNotDotTools) {
  auto got = serve(Method::ListJobs, json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (ControlError{ErrorCode::Unsupported, "list_jobs is not available on this build yet"}));
}

}  // namespace
}  // namespace corvandel::mcp_server::dot_tools
