/*
 * Checks what the MCP tools answer when the desktop app is not there to serve them. The tests
 * write chats, recent projects, ledger entries and receipts under a temporary folder, call the
 * tools in process and compare the JSON or the error that comes back. Tools that read files get
 * real answers, those that need the app are refused with NotRunning, and others are compared with
 * the service they pass the call to. Starting an automation also needs a live scheduler, so a
 * small socket server plays that part for one request at a time.
 */
#include "core/automation/mcp_server/fallback.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/background/background.h"
#include "core/automation/mcp_server/maint_tools/maint_tools.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/unix_socket.h"
#include "core/control/receipts/receipts.h"
#include "core/conversations/headless_chat/headless_chat.h"
#include "core/work/ledger/ledger.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "tests/core/automation/mcp_server/tool_fixture.h"
#include "tests/core/automation/store/fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::fallback {
namespace {

namespace fs = std::filesystem;
namespace protocol = control::protocol;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// The desktop's data folder: chats in "chats", recent projects beside it.
class Fallback : public ::testing::Test {
 protected:
  fs::path app() const { return temp_ / "app"; }
  void recent(const std::string& text) { write_file(app() / "recent-projects.json", text); }
  // The updated value sets the order in which chats are read. A null project leaves projectPath
  // out of the record, which is a different case from an empty or non-string one.
  void chat(const std::string& id, std::uint64_t updated, const json& project) {
    json record = {{"id", id}, {"updatedAt", updated}, {"items", json::array()}};
    if (!project.is_null()) record["projectPath"] = project;
    write_file(app() / "chats" / (id + ".json"), record.dump());
  }
  json projects(const json& params = json::object()) {
    // The message after << is evaluated only when the check fails, so error() is not touched on a
    // good answer. A failed call then gives a null JSON value, and the comparison in the test
    // fails too.
    auto answer = serve(Method::ListProjects, params);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : json();
  }
  static json project(const std::string& name, const std::string& path, bool available) {
    return {{"name", name}, {"path", path}, {"available", available}};
  }

  TempDir temp_;
  // Uses temp_ in its initializer, so it must stay declared after it: members are built in
  // declaration order.
  ScopedEnv chats_{"CORVANDEL_CHATS_DIR", (temp_ / "app" / "chats").string()};
};

// Recent projects keep their stored order and their duplicates, while a chat adds its project only
// if that path is not yet listed.
TEST_F(Fallback, ListsRecentProjectsAsStoredThenTheChatsOwnProjects) {
  const std::string real = (temp_ / "real").string();
  const std::string gone = (temp_ / "gone").string();
  const std::string from_chat = (temp_ / "from-chat").string();
  fs::create_directories(real);
  fs::create_directories(from_chat);
  fs::create_symlink(real, temp_ / "link");
  write_file(temp_ / "a-file", "x");
  // Nine entries give seven rows. The path 7 and the bare string are dropped, but the empty path
  // stays as an unavailable row. The link keeps its own name and path instead of those of its
  // target, and the plain file counts as unavailable because it is not a folder.
  recent(json{{"projects",
               {{{"path", real}, {"lastOpenedUnixMs", 2}},
                {{"path", gone}},
                {{"path", real}},
                {{"path", 7}},
                "not an object",
                {{"path", ""}},
                {{"path", (temp_ / "link").string()}},
                {{"path", (temp_ / "a-file").string()}},
                {{"path", "/"}}}}}
             .dump());
  // Six chats add one row: "new" and "old" share a path, "same" names a project the recent list
  // already has, and an empty, numeric or absent path gives nothing.
  chat("new", 30, from_chat);
  chat("old", 10, from_chat);
  chat("same", 20, real);
  chat("empty", 5, "");
  chat("number", 4, 12);
  chat("none", 3, nullptr);

  // The name is the last part of the path, so "/" has an empty name and is still available.
  EXPECT_EQ(projects(), (json{{"projects",
                               {project("real", real, true), project("gone", gone, false), project("real", real, true),
                                project("", "", false), project("link", (temp_ / "link").string(), true),
                                project("a-file", (temp_ / "a-file").string(), false), project("", "/", true),
                                project("from-chat", from_chat, true)}},
                              {"desktop", false}}));
}

TEST_F(Fallback, ABrokenOrMissingRecentFileLeavesTheChatProjectsAlone) {
  const std::string from_chat = (temp_ / "p").string();
  // The chat's folder is not created, hence available is false: a missing folder is still listed.
  const json alone = {{"projects", {project("p", from_chat, false)}}, {"desktop", false}};
  EXPECT_EQ(projects(), (json{{"projects", json::array()}, {"desktop", false}})) << "nothing at all";
  chat("c1", 1, from_chat);
  // In turn: text that does not parse, "projects" as an object instead of an array, an array at
  // the top level, and an empty file. None of them may turn into an error or hide the chat's
  // project.
  for (const std::string& text : {std::string("{not json"), std::string(R"({"projects":{"path":"/x"}})"),
                                  std::string(R"([{"path":"/x"}])"), std::string()}) {
    recent(text);
    EXPECT_EQ(projects(), alone) << text;
  }
  fs::remove(app() / "recent-projects.json");
  EXPECT_EQ(projects(), alone) << "no file";
  for (const json& params : {json(nullptr), json::array({1}), json("x")}) {
    EXPECT_EQ(projects(params), alone) << "arguments are not read: " << params;
  }
  EXPECT_FALSE(fs::exists(app() / "recent-projects.json")) << "nothing is written";
}

// The message begins with the tool's wire name, so a renamed method or a reworded hint shows up
// here.
TEST_F(Fallback, DesktopOnlyToolsSendTheAgentToTheApp) {
  struct Case {
    Method tool;
    ErrorCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {Method::ListPendingApprovals, ErrorCode::NotRunning,
            "list_pending_approvals needs the Corvandel desktop app. Open Corvandel and try again"},
           {Method::ApprovePermission, ErrorCode::NotRunning,
            "approve_permission needs the Corvandel desktop app. Open Corvandel and try again"},
           {Method::RequestApproval, ErrorCode::NotRunning,
            "request_approval needs the Corvandel desktop app. Open Corvandel and try again"},
           {Method::NotifyTest, ErrorCode::NotRunning,
            "notify_test needs the Corvandel desktop app. Open Corvandel and try again"},
       }) {
    // The four tools get the same job_id although their arguments differ: the refusal comes before
    // any complaint about arguments.
    auto answer = serve(c.tool, json{{"job_id", "j1"}});
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().code, c.code) << c.message;
    EXPECT_EQ(answer.error().message, c.message);
  }
}


// The general tools on a private home: chats with their headless runs,
// the workflow store, the ledger and the receipt log.
class GeneralTools : public corvandel::testing::ToolHome {
 protected:
  // Takes extra record fields by value and then sets id and updatedAt, so a test cannot override
  // those two through fields. Items default to an empty array.
  void chat(const std::string& id, std::uint64_t updated, json fields = json::object()) {
    fields["id"] = id;
    fields["updatedAt"] = updated;
    if (!fields.contains("items")) fields["items"] = json::array();
    write_file(app() / "chats" / (id + ".json"), fields.dump());
  }
  // How the chat's last headless run ended.
  void last_run(const std::string& id, const json& run) { write_file(app() / "chats" / (id + ".run"), run.dump()); }

  // Uses at(), which throws when a row lacks the key, so a malformed row fails the test instead of
  // passing as an empty id.
  static std::vector<std::string> ids(const json& rows, const char* key = "id") {
    std::vector<std::string> out;
    for (const json& row : rows) out.push_back(row.at(key).get<std::string>());
    return out;
  }
};

// Rows come newest first by updatedAt. A held lock outranks the other signs: "busy" has a limit as
// well, yet shows as running.
TEST_F(GeneralTools, ListChatsShowsEachChatWithItsHeadlessStatus) {
  const std::string project = (temp_ / "widgets").string();
  chat("limited", 50, {{"projectPath", project}, {"limit", json::object()}});
  chat("failed", 40, {{"projectPath", project}});
  last_run("failed", {{"status", "failed"}, {"exit_code", 3}});
  // The trailing slash makes this path differ as text from the project, which is why the project
  // filter below leaves "busy" out.
  chat("busy", 30, {{"projectPath", project + "/"}, {"limit", json::object()}});
  chat("quiet", 20, {{"projectPath", project}});
  // With 60 this would be the newest chat, but a record without an id gets no row.
  write_file(app() / "chats" / "no-id.json", json{{"title", "x"}, {"updatedAt", 60}}.dump());
  // Two things can go wrong, an error or a lock that was not obtained, so both levels are checked.
  // The variable has to live until the last call, since "running" is read from the held lock.
  auto lock = headless_chat::try_lock_chat(app() / "chats", "busy");
  ASSERT_TRUE(lock && *lock) << "another run holds the chat";

  const json all = answer(Method::ListChats, nullptr);
  EXPECT_EQ(all["desktop"], false);
  std::vector<std::string> statuses;
  for (const json& row : all["chats"]) statuses.push_back(row["status"]);
  EXPECT_EQ(ids(all["chats"]), (std::vector<std::string>{"limited", "failed", "busy", "quiet"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"limited", "failed", "running", "idle"}));
  EXPECT_EQ(all["chats"][0]["project"], project);

  struct Case {
    json arguments;
    std::vector<std::string> expected;
  };
  // Filters combine, so project and idle together leave "quiet". A filter of the wrong type, such
  // as project 5 or status false, is ignored and the four chats come back.
  for (const Case& c : std::vector<Case>{
           {{{"status", "limited"}}, {"limited"}},
           {{{"status", "running"}}, {"busy"}},
           {{{"project", project}}, {"limited", "failed", "quiet"}},
           {{{"project", project}, {"status", "idle"}}, {"quiet"}},
           {{{"project", 5}, {"status", false}}, {"limited", "failed", "busy", "quiet"}},
           {{{"project", project}, {"limit", 2}}, {"limited", "failed"}},
       }) {
    EXPECT_EQ(ids(answer(Method::ListChats, c.arguments)["chats"]), c.expected) << c.arguments;
  }
}

TEST_F(GeneralTools, CountsTakeOnlyNonNegativeIntegersWithinTheirBounds) {
  // 205 chats are more than the upper bound of 200, so the cap can be told apart from simply
  // running out of rows.
  for (int i = 0; i < 205; ++i) chat("c" + std::to_string(i), 1000 - i);
  struct Case {
    json limit;
    std::size_t rows;
  };
  // Null, -5, 3.5 and "7" are not usable counts and fall back to 20. Usable ones are clamped to 1
  // through 200: 0 becomes 1, 7 stays, 1000 becomes 200.
  for (const Case& c : std::vector<Case>{
           {nullptr, 20}, {-5, 20}, {3.5, 20}, {"7", 20}, {0, 1}, {7, 7}, {1000, 200}}) {
    EXPECT_EQ(answer(Method::ListChats, {{"limit", c.limit}})["chats"].size(), c.rows) << c.limit;
  }
}

TEST_F(GeneralTools, ChatStatusCopiesTheHeadlessStatus) {
  chat("idle-limited", 3, {{"title", "Fix"}, {"limit", json::object()}});
  chat("failed", 2);
  last_run("failed", {{"status", "failed"}, {"exit_code", 3}});
  chat("busy", 1);
  auto lock = headless_chat::try_lock_chat(app() / "chats", "busy");
  ASSERT_TRUE(lock && *lock);
  struct Case {
    std::string id;
    // Held as JSON so that one column can carry a number, a boolean or null and still compare
    // exactly.
    json status, running, exit_code;
  };
  // The exit code comes from the last recorded run. A chat with no such record, or one that is
  // running now, reports null.
  for (const Case& c : std::vector<Case>{
           {"idle-limited", "limited", false, nullptr},
           {"failed", "failed", false, 3},
           {"busy", "running", true, nullptr},
       }) {
    const json got = answer(Method::ChatStatus, {{"chat_id", c.id}});
    EXPECT_EQ(got["id"], c.id);
    EXPECT_EQ(got["status"], c.status) << c.id;
    EXPECT_EQ(got["running"], c.running) << c.id;
    EXPECT_EQ(got["exit_code"], c.exit_code) << c.id;
    // Both keys must be present even when their value is null, so that a client can tell "no
    // value" from a missing field.
    EXPECT_TRUE(got.contains("exit_code") && got.contains("pendingApproval")) << got;
    EXPECT_EQ(got["pendingApproval"], nullptr);
    EXPECT_EQ(got["desktop"], false);
  }
  EXPECT_EQ(answer(Method::ChatStatus, {{"chat_id", "idle-limited"}})["title"], "Fix") << "the summary's keys";

  // A chat file that exists but has no id is an Internal error here, not NotFound, whereas
  // ListChats leaves such a file out without an error.
  write_file(app() / "chats" / "noid.json", json{{"title", "x"}}.dump());
  refused(Method::ChatStatus, nullptr, ErrorCode::InvalidParams, "chat_id is required");
  refused(Method::ChatStatus, {{"chat_id", ""}}, ErrorCode::InvalidParams, "chat_id is required");
  // The id becomes part of a file name, so one with a path in it is refused as a bad parameter
  // before any lookup; otherwise the answer would be NotFound.
  refused(Method::ChatStatus, {{"chat_id", "../busy"}}, ErrorCode::InvalidParams, "invalid chat id");
  refused(Method::ChatStatus, {{"chat_id", "nope"}}, ErrorCode::NotFound, "no chat nope");
  refused(Method::ChatStatus, {{"chat_id", "noid"}}, ErrorCode::Internal, "chat file has no id");
  refused(Method::GetTranscript, {{"chat_id", "nope"}}, ErrorCode::NotFound, "no chat nope");
}

TEST_F(GeneralTools, GetTranscriptGivesTheLastMessagesWithinTheBudget) {
  const std::string long_text(1000, 'a');
  chat("talk", 1,
       {{"items", {{{"kind", "user"}, {"text", "first"}},
                   {{"kind", "text"}, {"text", "second"}},
                   {{"kind", "user"}, {"text", long_text}}}}});
  // Without tail or max_bytes the three messages come back, and the 1000-character one is uncut.
  const json all = answer(Method::GetTranscript, {{"chat_id", "talk"}});
  EXPECT_EQ(all["chat_id"], "talk");
  EXPECT_EQ(all["untrusted"], true);
  EXPECT_EQ(all["messages"].size(), 3u);
  EXPECT_EQ(all["messages"][2]["text"], long_text);

  // Both values are below their minimum and are raised instead of refused: the tail of 0 to 1
  // message, the 10 bytes to 256.
  const json last = answer(Method::GetTranscript, {{"chat_id", "talk"}, {"tail", 0}, {"max_bytes", 10}});
  ASSERT_EQ(last["messages"].size(), 1u) << "a tail of 0 keeps one";
  const std::string cut = last["messages"][0]["text"];
  // Exactly 256 of the 1000 letters may survive. The check leaves open what follows the cut, as
  // long as it does not start with another "a".
  EXPECT_TRUE(cut.starts_with(std::string(256, 'a')) && !cut.starts_with(std::string(257, 'a')))
      << "the budget is at least 256 bytes: " << cut;
}

// Compares with direct calls, so the wording of the errors stays the concern of headless_chat and
// is not repeated here.
TEST_F(GeneralTools, HeadlessTurnToolsAnswerWhatTheHeadlessChatsAnswer) {
  struct Case {
    Method tool;
    json arguments;
    protocol::CallResult expected;
  };
  // The direct calls run while this list is built, before the first serve. Their arguments must be
  // ones that fail, or the test would start or stop a real turn.
  for (const Case& c : std::vector<Case>{
           {Method::SendPrompt, json::object(), headless_chat::send(json::object())},
           {Method::StopRun, {{"chat_id", "nope"}}, headless_chat::stop({{"chat_id", "nope"}})},
           {Method::Handoff, {{"chat_id", "nope"}}, headless_chat::handoff({{"chat_id", "nope"}})},
       }) {
    ASSERT_FALSE(c.expected) << "no turn may start here";
    EXPECT_EQ(serve(c.tool, c.arguments), c.expected) << protocol::method_name(c.tool);
  }
}

// Both sides are asked with no arguments and with an unknown job, so errors have to match as well
// as answers.
TEST_F(GeneralTools, MaintenanceToolsGoToTheirOwnService) {
  for (const Method tool : {Method::ListJobs, Method::GetJob, Method::MaintRunTask, Method::GetRepositoryStatus}) {
    for (const json& arguments : {json(nullptr), json{{"job_id", "nope"}}}) {
      EXPECT_EQ(serve(tool, arguments), maint_tools::serve_local(tool, arguments)) << protocol::method_name(tool);
    }
  }
}

// A background scheduler's control socket that answers one status request
// with the given status, on a thread of the test.
class FakeScheduler {
 public:
  // The path is derived from the store folder, so the tool finds this socket only if it resolves
  // the same folder.
  FakeScheduler(const fs::path& store, automations::background::SchedulerStatus status)
      : socket_(automations::background::socket_path(store).value()) {
    // A leftover socket file would make the bind fail.
    fs::remove(socket_);
    // Listening starts before the thread and before the constructor returns, so a client that
    // connects at once waits in the queue instead of being refused.
    listening_ = util::unix_socket::listen_at(socket_).value();
    ::chmod(socket_.c_str(), 0600);
    // The thread holds this, so the object must stay where it is until the destructor has joined.
    // The status is copied and does not depend on the caller's argument.
    thread_ = util::OwnedThread::start("fake-scheduler", [this, status] { serve_one(status); }).value();
  }
  ~FakeScheduler() {
    // Wakes an accept that no client came to.
    ::shutdown(listening_.get(), SHUT_RDWR);
    // Joined before the members go, because the thread still uses listening_.
    thread_.join();
    fs::remove(socket_);
  }

 private:
  // Handles a single connection and then ends. A test that makes another request needs a new
  // FakeScheduler.
  void serve_one(const automations::background::SchedulerStatus& status) {
    util::UniqueFd peer(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The accept fails when the destructor shuts the socket down with no client waiting; the
    // thread then just ends.
    if (!peer) return;
    std::string line;
    // The request is one line, read byte by byte up to its newline. Its content is not looked at,
    // and the reply goes out even if the client stops early.
    char c = 0;
    while (::read(peer.get(), &c, 1) == 1 && c != '\n') line += c;
    const std::string reply = automations::background::reply_line({status, std::nullopt}) + "\n";
    (void)util::unix_socket::send_all(peer.get(), reply);
  }

  fs::path socket_;
  util::UniqueFd listening_;
  util::OwnedThread thread_;
};

class AutomationTools : public GeneralTools {
 protected:
  // SetUp writes this owner into the store and the fake scheduler reports it in its status, so the
  // two agree on who runs the automations.
  static constexpr const char* kOwner = "5f2c1e0a-8b7d-4c3e-9a1f-2d4b6c8e0f13";

  // Leaves a project folder with one saved automation and a scheduler row. The store is a local,
  // so it is gone before the test body and the tools read what was saved. A failed ASSERT here
  // keeps the body from running.
  void SetUp() override {
    fs::create_directories(project_);
    store_dir_ = workflow_storage::resolve(std::nullopt).value();
    auto store = workflows::WorkflowStore::open(store_dir_).value();
    // The upsert works whether or not row 1 already exists.
    ASSERT_TRUE(store.connection().exec(std::string("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'") + kOwner +
                                        "') ON CONFLICT(id) DO UPDATE SET owner=excluded.owner"));
    automation_ = automations::save_automation(store, project_, std::nullopt, std::nullopt,
                                               automations::test::command_config(), automations::test::kTen)
                      .value();
  }
  json project_only() const { return {{"project", project_.string()}}; }
  json with(const char* key, const std::string& value) const {
    json arguments = project_only();
    arguments[key] = value;
    return arguments;
  }

  // May use temp_ because the base class is built before these members.
  fs::path project_ = temp_ / "widgets";
  fs::path store_dir_;
  automations::Automation automation_;
};

// The three tools share one check of the project, made before their own arguments: with no project
// and no automation_id, the project is what gets reported.
TEST_F(AutomationTools, TheProjectMustBeAnExistingFolder) {
  write_file(temp_ / "a-file", "x");
  for (const Method tool : {Method::ListAutomations, Method::StartAutomation, Method::CancelAutomationRun}) {
    refused(tool, nullptr, ErrorCode::InvalidParams, "project is required");
    refused(tool, {{"project", ""}}, ErrorCode::InvalidParams, "project is required");
    for (const fs::path& path : {temp_ / "missing", temp_ / "a-file"}) {
      refused(tool, {{"project", path.string()}}, ErrorCode::NotFound, path.string() + " is not a folder");
    }
  }
  // With a valid folder the next missing argument is named.
  refused(Method::StartAutomation, project_only(), ErrorCode::InvalidParams, "automation_id is required");
  refused(Method::CancelAutomationRun, project_only(), ErrorCode::InvalidParams, "run_id is required");
}

// Follows one run from refusal through queued to cancelled. Listing and cancelling work on the
// store and need no scheduler; starting does.
TEST_F(AutomationTools, AManualRunNeedsARunningSchedulerAndCanBeCancelled) {
  fs::create_directories(temp_ / "elsewhere");
  const json listed = answer(Method::ListAutomations, project_only());
  EXPECT_EQ(ids(listed["automations"]), std::vector<std::string>{automation_.id});
  EXPECT_EQ(listed["runs"], json::array());
  EXPECT_EQ(answer(Method::ListAutomations, {{"project", (temp_ / "elsewhere").string()}})["automations"].size(), 0u)
      << "an existing folder without automations";

  // No socket exists yet. The id is unknown too, but the answer is NotRunning, so the scheduler is
  // asked before the automation is looked up.
  refused(Method::StartAutomation, with("automation_id", "not-looked-up"), ErrorCode::NotRunning,
          std::string(automations::background::kStoppedOrUnavailable));

  const automations::background::SchedulerStatus running{true, "Automation runner is running", kOwner};
  {
    // The inner block ends this scheduler, which has spent its one answer, and removes its socket
    // so that the next can listen at the same path.
    FakeScheduler scheduler(store_dir_, running);
    refused(Method::StartAutomation, with("automation_id", "unknown"), ErrorCode::NotFound,
            "Automation not found in this project");
  }
  json started;
  {
    FakeScheduler scheduler(store_dir_, running);
    started = answer(Method::StartAutomation, with("automation_id", automation_.id));
  }
  ASSERT_TRUE(started.contains("run_id")) << started;
  const std::string run_id = started["run_id"];
  EXPECT_EQ(started["status"], "queued");
  EXPECT_TRUE(started["scheduled_at"].is_number_integer());
  // The fake scheduler runs nothing, so this row was written by the start call itself.
  json runs = answer(Method::ListAutomations, project_only())["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], run_id);
  EXPECT_EQ(runs[0]["trigger"], "manual");

  EXPECT_EQ(answer(Method::CancelAutomationRun, with("run_id", run_id)),
            (json{{"run_id", run_id}, {"cancelled", true}}));
  // A cancelled run stays in the list with its new status instead of being removed.
  EXPECT_EQ(answer(Method::ListAutomations, project_only())["runs"][0]["status"], "cancelled");
  refused(Method::CancelAutomationRun, with("run_id", "8d1e6a52-0000-4000-8000-000000000000"), ErrorCode::NotFound,
          "Run not found in this project");
}

TEST_F(GeneralTools, ReceiptsListTheLedgerAndTheReceiptLog) {
  const fs::path project = temp_ / "widgets";
  const fs::path bare = temp_ / "bare";
  fs::create_directories(bare);
  // The receipt for "elsewhere" sits between the two for the project, so cutting to two before
  // filtering would leave just one match.
  for (const std::string& where : {project.string(), std::string("elsewhere"), project.string()}) {
    control::receipts::Draft draft{"claude", "tools", "run_task", json::object(), "ok", where, std::nullopt};
    ASSERT_TRUE(control::receipts::append(draft));
  }
  std::vector<std::string> handoff_ids;
  for (int i = 0; i < 3; ++i) {
    ledger::LedgerEntry entry = ledger::LedgerEntry::prepared("claude", "s" + std::to_string(i), "codex",
                                                              project.string(), std::nullopt, std::nullopt, "h.md",
                                                              std::string(64, '0'), "full", {}, {}, false);
    // Set by hand to 100, 101 and 102 so that the order does not hang on how fast the loop runs.
    entry.ts = 100 + i;
    handoff_ids.push_back(entry.id);
    ASSERT_TRUE(ledger::append(project, entry));
  }

  const json unfiltered = answer(Method::GetReceipts, nullptr);
  EXPECT_EQ(unfiltered["handoffs"], json::array()) << "no project, no handoffs";
  EXPECT_EQ(unfiltered["receipts"].size(), 3u);

  // The limit applies to each list on its own and counts matches: the newest two of three
  // handoffs, 102 then 101, and both receipts of the project.
  const json filtered = answer(Method::GetReceipts, {{"project", project.string()}, {"limit", 2}});
  EXPECT_EQ(ids(filtered["handoffs"]), (std::vector<std::string>{handoff_ids[2], handoff_ids[1]}));
  ASSERT_EQ(filtered["receipts"].size(), 2u);
  for (const json& receipt : filtered["receipts"]) EXPECT_EQ(receipt["project"], project.string());

  // A project without a ledger gives empty lists, not an error, and looking must not create its
  // data folder.
  const json none = answer(Method::GetReceipts, {{"project", bare.string()}});
  EXPECT_EQ(none, (json{{"handoffs", json::array()}, {"receipts", json::array()}}));
  EXPECT_FALSE(fs::exists(bare / ".corvandel")) << "reading leaves nothing behind";
}

}  // namespace
}  // namespace corvandel::mcp_server::fallback
