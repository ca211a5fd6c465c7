// The automation commands through the command harness, on a real git
// project and a private workflow store: reviews and the saves and runs
// they allow, version conflicts, the snapshot, cancelling, and input that
// must be refused before anything is stored.
#include "src/automations/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agents/runner/provider_capability.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/github_store/github_store.h"
#include "core/base/util/paths.h"
#include "core/work/workflows/workflows.h"
#include "src/automations/review.h"
#include "src/state/desktop_state.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/command_harness.h"
#include "tests/support/git_fixture.h"
#include "tests/support/relay_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_automations {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::GitRepo;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using nlohmann::json;

constexpr std::int64_t kFirstRun = 1767605400000;

constexpr const char* kWorktreeNotice =
    "Each run starts in a fresh Git worktree from committed HEAD. Uncommitted files and dependencies are not copied. "
    "Worktrees separate file changes; they are not security sandboxes. Provider runs may incur normal model charges. "
    "Output and changes are retained locally.";
constexpr const char* kSchedulerNotice =
    "The shared background scheduler continues after closing Corvandel. Stop it explicitly to cancel active workers "
    "and suspend scheduling. After sleep or a stopped scheduler, missed intervals coalesce into one run. A scheduler "
    "crash marks unfinished runs interrupted and pauses their schedules for review. The scheduler starts when "
    "Corvandel opens or with `corvandel automation scheduler start`; it does not start automatically at system "
    "login.";

json command_config() {
  return {{"name", "Nightly lint"},
          {"execution", {{"kind", "command"}, {"program", "/bin/echo"}, {"args", {"a b", "c"}}}},
          {"request", "keep it tidy"},
          {"intervalMinutes", 60},
          {"firstRunAt", kFirstRun},
          {"timeoutMinutes", 30},
          {"enabled", true}};
}

json new_request(const json& config) { return {{"config", config}}; }

// A project window on a git repository with a GitHub remote, a private
// store and a `gh` on PATH that is never run: the commands only look for it.
class AutomationCommands : public ::testing::Test {
 protected:
  AutomationCommands() : harness_(table(), builder()) {
    repo_.git({"remote", "add", "origin", "git@github.com:Octo/Widgets.git"});
    corvandel::testing::write_script(bin_ / "gh", "exit 1\n");
    auto registered = desktop_->windows.register_window("main", project_);
    EXPECT_TRUE(registered) << registered.error();
  }
  // A test that started the background scheduler stops it.
  ~AutomationCommands() override { corvandel::testing::stop_scheduler(store_dir_, CORVANDEL_DESKTOP_BINARY); }

  static shell::CommandTable table() {
    shell::CommandTable commands;
    register_automation_commands(commands);
    return commands;
  }
  shell::AppBuilder builder() {
    shell::AppBuilder app;
    app.manage(desktop_);
    return app;
  }

  json answer(const std::string& cmd, const json& args) { return harness_.call(cmd, args); }
  json result_of(const std::string& cmd, const json& args) {
    json answered = answer(cmd, args);
    EXPECT_EQ(answered["ok"], true) << cmd << ": " << answered.dump();
    return answered["result"];
  }
  std::string error_of(const std::string& cmd, const json& args) {
    json answered = answer(cmd, args);
    EXPECT_EQ(answered["ok"], false) << cmd << ": " << answered.dump();
    return answered.value("error", "");
  }

  json review(const json& request) { return result_of("review_automation", {{"request", request}}); }
  json save(const json& config) {
    const json request = new_request(config);
    return result_of("save_automation", {{"request", request}, {"reviewToken", review(request)["token"]}});
  }

  workflows::WorkflowStore store() {
    auto opened = workflows::WorkflowStore::open(store_dir_);
    if (!opened) throw std::runtime_error(opened.error().full_message());
    return std::move(*opened);
  }
  std::vector<automations::Automation> stored() {
    auto store_now = store();
    auto listed = automations::automations(store_now, project_);
    if (!listed) throw std::runtime_error(listed.error().full_message());
    return *listed;
  }
  void move_window(const fs::path& folder) {
    auto moved = desktop_->windows.find("main")->set_cwd(folder);
    ASSERT_TRUE(moved) << moved.error();
  }
  std::int64_t job_activation(const std::string& id) {
    auto opened = store();
    return automations::github_store::github_poll_job(opened, id).value().value().state.activated_at;
  }
  // Claims the scheduler row for `owner`, as a running scheduler would.
  void hold_scheduler_row(const std::string& owner) {
    auto opened = store();
    auto claimed =
        opened.connection().exec("INSERT OR REPLACE INTO workflow_scheduler(id, owner) VALUES (1, '" + owner + "')");
    ASSERT_TRUE(claimed) << claimed.error().full_message();
  }

  std::string expected_description(const std::string& execution, const json& config,
                                   const std::string& first_notice = kWorktreeNotice) {
    return "Project: " + util::path_text(project_) + "\n\n" + execution +
           "\n\nElapsed-time schedule every 60 minutes. Missed intervals coalesce into one run.\n\nRun request: " +
           config["request"].get<std::string>() + "\n\nEvery 60 minutes \u00b7 time limit 30 minutes\nSchedule: " +
           (config["enabled"].get<bool>() ? "enabled" : "paused") + "\n" + first_notice + "\n\n" + kSchedulerNotice;
  }

  TempDir home_dir_;
  ScopedEnv home_{"HOME", home_dir_.path().string()};
  fs::path bin_ = home_dir_ / "bin";
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  GitRepo repo_;
  fs::path project_ = fs::canonical(repo_.root());
  fs::path store_dir_ = fs::canonical(repo_.dir().path()) / "tasks";
  std::shared_ptr<state::DesktopState> desktop_ =
      std::make_shared<state::DesktopState>(automations::background::BackgroundScheduler(store_dir_, CORVANDEL_DESKTOP_BINARY),
                                            store_dir_, home_dir_ / "recent.json", home_dir_ / "onboarding.json", true);
  shell::testing::Harness harness_;
};

TEST_F(AutomationCommands, AReviewDescribesTheCommandAndItsTokenSavesExactlyThatDefinition) {
  const json config = command_config();
  const json reviewed = review(new_request(config));
  const std::string token = reviewed["token"];
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(reviewed["description"],
            expected_description("Executable: /bin/echo\nArguments: [\"a b\",\"c\"]\nArguments are passed literally. A "
                                 "shell is used only if you explicitly choose one. The command uses your account's "
                                 "permissions and environment.",
                                 config));
  EXPECT_TRUE(stored().empty()) << "a review stores nothing";

  const json saved = result_of("save_automation", {{"request", new_request(config)}, {"reviewToken", token}});
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["workspace"], util::path_text(project_));
  EXPECT_EQ(saved["config"]["name"], "Nightly lint");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, saved["id"]);
}

TEST_F(AutomationCommands, ATokenNamesOneDefinitionOfOneProjectAndNothingElse) {
  const json config = command_config();
  const std::string token = review(new_request(config))["token"];
  const std::string run_token = desktop_automations::run_token(project_, "a", 1);
  json in_place = config;
  in_place["fork"] = {{"policy", "in_place"}, {"cleanup", "always_keep"}};
  json channels = config;
  channels["postTo"] = {"ops"};
  json renamed = config;
  renamed["name"] = "Nightly lint ";
  struct Case {
    std::string what;
    json request;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"a fork policy the description does not show", new_request(in_place), token},
      {"a channel to post to", new_request(channels), token},
      {"one more space in the name", new_request(renamed), token},
      {"an id", {{"id", "b6d3c8a0-5f3c-4a0e-9a51-2b9f3c1d7e10"}, {"config", config}}, token},
      {"an expected version", {{"expectedVersion", 1}, {"config", config}}, token},
      {"a run token", new_request(config), run_token},
      {"an empty token", new_request(config), ""},
      {"another token of the same length", new_request(config), std::string(16, '0')},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(error_of("save_automation", {{"request", each.request}, {"reviewToken", each.token}}),
              "Automation differs from the reviewed definition")
        << each.what;
  }
  EXPECT_EQ(error_of("save_automation", {{"request", new_request(config)}}),
            "invalid args `reviewToken` for command `save_automation`: missing required key");

  // Another project's window presenting this project's token.
  GitRepo other("other");
  move_window(fs::canonical(other.root()));
  EXPECT_EQ(error_of("save_automation", {{"request", new_request(config)}, {"reviewToken", token}}),
            "Automation differs from the reviewed definition");
  EXPECT_TRUE(stored().empty());
}

TEST_F(AutomationCommands, EveryWindowScopedCommandRefusesARootProject) {
  move_window("/");
  const json id = {{"id", "x"}};
  const json versioned = {{"id", "x"}, {"version", 1}};
  const std::vector<std::pair<std::string, json>> calls = {
      {"review_automation", {{"request", new_request(command_config())}}},
      {"save_automation", {{"request", new_request(command_config())}, {"reviewToken", "0"}}},
      {"pause_automation", versioned},
      {"delete_automation", versioned},
      {"review_automation_run", versioned},
      {"read_automation_run", id},
      {"cancel_automation_run", id},
      {"automation_run_detail", id},
      {"automation_github_target", {{"remote", "origin"}}},
  };
  for (const auto& [cmd, args] : calls) EXPECT_EQ(error_of(cmd, args), "Choose a project first") << cmd;
}

TEST_F(AutomationCommands, RunsInTheProjectFolderAreDescribedAsSuch) {
  for (const char* policy : {"new_worktree", "new_branch", "in_place"}) {
    json config = command_config();
    config["fork"] = {{"policy", policy}, {"cleanup", "always_delete"}};
    const std::string description = review(new_request(config))["description"];
    const bool in_place = std::string(policy) == "in_place";
    EXPECT_EQ(description.find(kWorktreeNotice) != std::string::npos, !in_place) << policy;
    EXPECT_EQ(description.find("Each run works in the project folder itself, with its uncommitted files") !=
                  std::string::npos,
              in_place)
        << policy;
    EXPECT_TRUE(description.ends_with(kSchedulerNotice)) << policy;
  }
}

TEST_F(AutomationCommands, EditsPausesAndDeletesNameTheVersionTheUserSaw) {
  const json saved = save(command_config());
  const std::string id = saved["id"];
  json edited = command_config();
  edited["request"] = "edited";
  const json edit = {{"id", id}, {"expectedVersion", 1}, {"config", edited}};
  const std::string edit_token = review(edit)["token"];
  EXPECT_EQ(result_of("save_automation", {{"request", edit}, {"reviewToken", edit_token}})["version"], 2);
  // The same edit again names a version that is gone.
  EXPECT_EQ(error_of("save_automation", {{"request", edit}, {"reviewToken", edit_token}}),
            "Automation changed in another window. Reload before saving");
  const json without_version = {{"id", id}, {"config", edited}};
  EXPECT_EQ(error_of("save_automation",
                     {{"request", without_version}, {"reviewToken", review(without_version)["token"]}}),
            "An edit requires the current automation version");

  EXPECT_NE(error_of("pause_automation", {{"id", id}, {"version", 1}}), "");
  EXPECT_TRUE(stored()[0].config.enabled) << "a stale pause leaves it enabled";
  const json paused = result_of("pause_automation", {{"id", id}, {"version", 2}});
  EXPECT_EQ(paused["version"], 3);
  EXPECT_EQ(paused["config"]["enabled"], false);
  EXPECT_EQ(paused["config"]["request"], "edited");

  EXPECT_EQ(error_of("review_automation_run", {{"id", id}, {"version", 2}}), "Automation changed; reload before running");
  EXPECT_EQ(error_of("delete_automation", {{"id", id}, {"version", 2}}),
            "Automation changed or was removed; refresh before deleting");
  EXPECT_EQ(result_of("delete_automation", {{"id", id}, {"version", 3}}), json(nullptr));
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(error_of("pause_automation", {{"id", id}, {"version", 4}}), "Automation not found in this project");
}

TEST_F(AutomationCommands, ARunIsCancelledReadAndShownInFullOnlyInItsProject) {
  const json saved = save(command_config());
  hold_scheduler_row("owner-1");
  auto opened = store();
  auto queued = automations::queue_automation(opened, project_, saved["id"].get<std::string>(), 1, kFirstRun, "owner-1");
  ASSERT_TRUE(queued) << queued.error().full_message();
  const json id = {{"id", queued->id}};

  json detail = result_of("automation_run_detail", id);
  EXPECT_EQ(detail["status"], "queued");
  EXPECT_EQ(detail["read"], false);
  EXPECT_EQ(result_of("read_automation_run", id), json(nullptr));
  EXPECT_EQ(result_of("cancel_automation_run", id), json(nullptr));
  detail = result_of("automation_run_detail", id);
  EXPECT_EQ(detail["status"], "cancelled");
  EXPECT_TRUE(detail["finishedAt"].is_number());

  GitRepo other("other");
  move_window(fs::canonical(other.root()));
  for (const char* cmd : {"automation_run_detail", "read_automation_run", "cancel_automation_run"}) {
    EXPECT_EQ(error_of(cmd, id), "Run not found in this project") << cmd;
  }
}

TEST_F(AutomationCommands, BadInputIsRefusedWithItsReasonAndNothingIsStored) {
  json extra_key = command_config();
  extra_key["colour"] = "blue";
  json too_long = command_config();
  too_long["intervalMinutes"] = 4294967296;
  json fractional = command_config();
  fractional["timeoutMinutes"] = 1.5;
  json no_uuid = command_config();
  no_uuid["execution"] = {{"kind", "agent"}, {"revisionId", "not-a-uuid"}};
  json relative = command_config();
  relative["execution"]["program"] = "echo";
  json slow = command_config();
  slow["timeoutMinutes"] = 121;
  json early = command_config();
  early["firstRunAt"] = 946684799999;
  struct Case {
    json request;
    std::string message;
  };
  const std::string invalid = "invalid args `request` for command `review_automation`: ";
  const std::vector<Case> cases = {
      {{{"config", command_config()}, {"expected", 1}},
       invalid + "unknown field `expected`, expected one of `id`, `expectedVersion`, `config`"},
      {new_request(extra_key), ""},
      {new_request(too_long), ""},
      {new_request(fractional), ""},
      {{{"expectedVersion", 1.0}, {"config", command_config()}}, ""},
      {new_request(no_uuid), "Choose a saved task revision"},
      {new_request(relative), "Choose an absolute executable path"},
      {new_request(slow), "Time limits must be 1\u2013120 minutes"},
      {new_request(early), "Choose a first run between 2000 and 2100"},
  };
  for (const Case& each : cases) {
    const std::string error = error_of("review_automation", {{"request", each.request}});
    if (each.message.empty()) {
      EXPECT_TRUE(error.starts_with(invalid)) << error;
    } else {
      EXPECT_EQ(error, each.message) << each.request.dump();
    }
    EXPECT_NE(error_of("save_automation", {{"request", each.request}, {"reviewToken", "0123456789abcdef"}}), "");
  }
  EXPECT_NE(error_of("pause_automation", {{"id", "x"}, {"version", 1.5}}).find("invalid args `version`"),
            std::string::npos);
  EXPECT_TRUE(stored().empty());
}

TEST_F(AutomationCommands, AnAgentTaskIsDescribedWithItsCapabilityWhichOnlyAnEnabledSaveRequires) {
  ScopedEnv missing("CORVANDEL_GOOSE_BIN", (home_dir_ / "no-goose").string());
  auto opened = store();
  workflows::TaskConfig task;
  task.name = "Triage";
  task.agent = model::AgentName::Goose;
  task.instructions = "Sort the issues.\nBe brief.";
  auto revision = opened.save(project_, std::nullopt, std::nullopt, task);
  ASSERT_TRUE(revision) << revision.error().full_message();
  const std::atomic<bool> never{false};
  const std::string summary =
      automations::provider_capability::installed(model::AgentName::Goose, project_, never).capability.summary;

  json config = command_config();
  config["execution"] = {{"kind", "agent"}, {"revisionId", revision->revision_id}};
  const std::string description = review(new_request(config))["description"];
  EXPECT_NE(description.find("\n\nTask: Triage \u00b7 revision 1\nProvider: goose\nUses this provider's existing "
                             "unattended permissions and integrations. Corvandel adds no blanket approval flags. A Git "
                             "worktree is not a security sandbox.\nCapability check: " +
                             summary + "\n\nInstructions:\nSort the issues.\nBe brief.\n\nFiles: \nSkills: \n\n"),
            std::string::npos)
      << description;

  const json request = new_request(config);
  EXPECT_EQ(error_of("save_automation", {{"request", request}, {"reviewToken", review(request)["token"]}}), summary);
  EXPECT_TRUE(stored().empty());
  config["enabled"] = false;
  EXPECT_EQ(save(config)["config"]["enabled"], false);

  config["execution"]["revisionId"] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  EXPECT_EQ(error_of("review_automation", {{"request", new_request(config)}}),
            "Task revision not found in this project");
}

TEST_F(AutomationCommands, AGithubWatchMustStillPointAtItsRemotesRepository) {
  EXPECT_EQ(result_of("automation_github_target", {{"remote", "origin"}}), "Octo/Widgets");
  EXPECT_EQ(error_of("automation_github_target", {{"remote", "upstream"}}), "Choose a configured GitHub remote");

  auto watched = [](const std::string& repository) {
    json config = command_config();
    config["trigger"] = {{"kind", "github"},
                         {"watch",
                          {{"remote", "origin"},
                           {"repository", repository},
                           {"resource", "issue"},
                           {"activity", "opened"},
                           {"labels", json::array()}}}};
    return new_request(config);
  };
  const std::string description = review(watched("octo/widgets"))["description"];
  EXPECT_NE(description.find("\n\nGitHub octo/widgets \u00b7 issues \u00b7 newly opened\nRemote: origin\nRequired "
                             "labels: any\nAuthors: repository owners, members and collaborators\nCheck every 60 "
                             "minutes while the background scheduler is running, using your GitHub CLI account."),
            std::string::npos)
      << description;
  EXPECT_EQ(error_of("review_automation", {{"request", watched("octo/gadgets")}}),
            "The GitHub remote differs from this watch. Resolve its repository and review again");

  // Reviewed while the remote pointed there, saved after it moved.
  const json request = watched("octo/widgets");
  const std::string token = review(request)["token"];
  repo_.git({"remote", "set-url", "origin", "https://github.com/octo/gadgets.git"});
  EXPECT_EQ(error_of("save_automation", {{"request", request}, {"reviewToken", token}}),
            "The GitHub remote differs from this watch. Resolve its repository and review again");
  EXPECT_TRUE(stored().empty());
}

TEST_F(AutomationCommands, TheSnapshotListsTheProjectAndAStoppedSchedulerRefusesRunsWithItsMessage) {
  const json saved = save(command_config());
  const json stopped = {{"running", false},
                        {"message",
                         "Background scheduler stopped or unavailable. Start it to resume enabled schedules; missed "
                         "intervals coalesce into one run. Existing definitions and history are retained."},
                        {"owner", ""}};
  const json snapshot = result_of("automation_snapshot", json::object());
  EXPECT_EQ(snapshot.size(), 5u) << snapshot.dump();
  EXPECT_EQ(snapshot["automations"], json::array({saved}));
  EXPECT_EQ(snapshot["runs"], json::array());
  EXPECT_EQ(snapshot["scheduler"], stopped);
  EXPECT_EQ(snapshot["watches"], json::array());
  EXPECT_EQ(snapshot["github_not_before"], 0);

  const json run = {{"id", saved["id"]}, {"version", 1}};
  const std::string token = result_of("review_automation_run", run)["token"];
  EXPECT_EQ(error_of("run_automation", {{"id", saved["id"]}, {"version", 1}, {"reviewToken", token}}),
            stopped["message"]);
  EXPECT_EQ(result_of("automation_snapshot", json::object())["runs"], json::array());

  move_window("/");
  EXPECT_EQ(error_of("automation_snapshot", json::object()), "Choose a project first");
}

TEST_F(AutomationCommands, TheSnapshotShowsEachWatchsLastCheckErrorAndWaitingEventsAndTheGlobalBackOff) {
  json config = command_config();
  config["intervalMinutes"] = 5;
  config["trigger"] = {{"kind", "github"},
                       {"watch",
                        {{"remote", "origin"},
                         {"repository", "Octo/Widgets"},
                         {"resource", "issue"},
                         {"activity", "opened"},
                         {"labels", json::array()}}}};
  const json saved = save(config);
  const std::string id = saved["id"];
  const std::int64_t checked = kFirstRun + 60'000;
  {
    auto opened = store();
    auto job = automations::github_store::github_poll_job(opened, id).value().value();
    automations::github_trigger::PollBatch found;
    automations::github_trigger::GithubEvent event;
    event.key = "octo/widgets:4:" + std::to_string(kFirstRun);
    event.repository = "Octo/Widgets";
    event.number = 4;
    event.url = "https://github.com/Octo/Widgets/issues/4";
    found.events = {event};
    found.cursor_at = kFirstRun;
    ASSERT_TRUE(automations::github_store::apply_github_poll(opened, job.automation, job.state, found, checked).value());
    const automations::github_trigger::PollError limited{"GitHub rate limit reached.", 0, true, false};
    ASSERT_TRUE(automations::github_store::fail_github_poll(opened, job.automation, job.state, limited.to_error(),
                                                            checked + 1));
  }
  const json snapshot = result_of("automation_snapshot", json::object());
  const json expected = {{"automationId", id},
                         {"activatedAt", job_activation(id)},
                         {"lastCheckedAt", checked + 1},
                         {"error", "GitHub rate limit reached. Will retry with backoff."},
                         {"pending", 1}};
  EXPECT_EQ(snapshot["watches"], json::array({expected}));
  EXPECT_EQ(snapshot["github_not_before"], checked + 1 + 5 * 60'000);
}

TEST_F(AutomationCommands, TheSchedulerStartsAndStopsOnlyForTheOwnerTheUserSaw) {
  const json started = result_of("automation_scheduler_start", json::object());
  ASSERT_EQ(started["running"], true) << started.dump();
  const std::string owner = started["owner"];
  EXPECT_EQ(owner.size(), 36u);
  EXPECT_EQ(result_of("automation_scheduler_start", json::object())["owner"], owner) << "one scheduler per store";
  EXPECT_EQ(result_of("automation_snapshot", json::object())["scheduler"], started);

  EXPECT_EQ(error_of("automation_scheduler_stop", {{"owner", ""}}), "Refresh scheduler status before stopping it");
  EXPECT_EQ(error_of("automation_scheduler_stop", {{"owner", "someone-else"}}),
            "Scheduler owner changed; refresh before stopping it");
  EXPECT_EQ(result_of("automation_snapshot", json::object())["scheduler"]["running"], true);
  const json stopped = result_of("automation_scheduler_stop", {{"owner", owner}});
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["owner"], "");
}

TEST_F(AutomationCommands, RunNowQueuesTheReviewedVersionForTheRunningSchedulerAndTheRunEnds) {
  json config = command_config();
  config["execution"] = {{"kind", "command"}, {"program", "/bin/sh"}, {"args", {"-c", "echo ran-$((6*7))"}}};
  const json saved = save(config);
  const std::string id = saved["id"];
  const json owner = result_of("automation_scheduler_start", json::object())["owner"];
  const std::string token = result_of("review_automation_run", {{"id", id}, {"version", 1}})["token"];
  const std::string definition = review(new_request(config))["token"];
  EXPECT_EQ(error_of("run_automation", {{"id", id}, {"version", 1}, {"reviewToken", definition}}),
            "Review this run before starting it");
  EXPECT_EQ(error_of("run_automation", {{"id", id}, {"version", 2}, {"reviewToken", token}}),
            "Review this run before starting it");

  const json queued = result_of("run_automation", {{"id", id}, {"version", 1}, {"reviewToken", token}});
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["trigger"], "manual");
  EXPECT_EQ(queued["automation"]["version"], 1);
  const json run_id = {{"id", queued["id"]}};
  json detail;
  corvandel::testing::wait_until([&] {
    detail = result_of("automation_run_detail", run_id);
    return detail["status"] != "queued" && detail["status"] != "running";
  });
  EXPECT_EQ(detail["status"], "exited") << detail.dump();
  EXPECT_TRUE(detail["stdout"].get<std::string>().starts_with("ran-42")) << detail.dump();
  EXPECT_EQ(detail["read"], false);
  const json listed = result_of("automation_snapshot", json::object());
  ASSERT_EQ(listed["runs"].size(), 1u);
  EXPECT_EQ(listed["runs"][0]["stdout"], "") << "listed runs are summaries";
  EXPECT_EQ(listed["scheduler"]["owner"], owner);
  EXPECT_EQ(result_of("read_automation_run", run_id), json(nullptr));
  EXPECT_EQ(result_of("automation_run_detail", run_id)["read"], true);

  // Edited in another window after the review: the old token still matches
  // the old version, which is gone.
  json edited = config;
  edited["request"] = "edited";
  const json edit = {{"id", id}, {"expectedVersion", 1}, {"config", edited}};
  ASSERT_EQ(result_of("save_automation", {{"request", edit}, {"reviewToken", review(edit)["token"]}})["version"], 2);
  EXPECT_EQ(error_of("run_automation", {{"id", id}, {"version", 1}, {"reviewToken", token}}),
            "Automation changed; review it again");
}

// Two runs whose summaries go to a relay that never answers, asked for
// after the scheduler was stopped and started again. Each run is recorded
// as ended before its post, and its post keeps no slot: with both workers
// frozen in the middle of their posts, a third run still starts and ends.
TEST_F(AutomationCommands, RunNowAfterASchedulerRestartGoesAheadOfPostsToASilentRelay) {
  // Let go only once the relay is gone, so that their posts then end at once.
  std::vector<std::unique_ptr<corvandel::testing::StoppedProcess>> frozen;
  corvandel::testing::RelayPeerOptions silent;
  silent.challenge = corvandel::testing::RelayPeerOptions::Challenge::Never;
  silent.answer = corvandel::testing::RelayPeerOptions::Answer::Silent;
  corvandel::testing::RelayPeer relay(silent);
  const fs::path connector_home = home_dir_ / ".corvandel";
  ScopedEnv connector_home_env("CORVANDEL_HOME", connector_home.string());
  corvandel::testing::write_file(connector_home / "connectors.json",
                                 R"({"qiro":{"enabled":true,"relayUrl":")" + relay.url() +
                                     R"(","channels":[{"name":"ops","id":"chan-3","postRuns":true}],)"
                                     R"("agents":[{"name":"Runner"}]}})",
                                 0600);
  json posting = command_config();
  posting["execution"] = {{"kind", "command"}, {"program", "/bin/true"}, {"args", json::array()}};
  posting["postTo"] = {"ops"};
  json quiet = posting;
  quiet["postTo"] = json::array();
  const std::vector<std::string> posters = {save(posting)["id"], save(posting)["id"]};
  const std::string later = save(quiet)["id"];

  const std::string earlier_owner = result_of("automation_scheduler_start", json::object())["owner"];
  ASSERT_EQ(result_of("automation_scheduler_stop", {{"owner", earlier_owner}})["running"], false);
  ASSERT_NE(result_of("automation_scheduler_start", json::object())["owner"], earlier_owner);

  auto run_now = [&](const std::string& id) -> std::string {
    const json token = result_of("review_automation_run", {{"id", id}, {"version", 1}})["token"];
    return result_of("run_automation", {{"id", id}, {"version", 1}, {"reviewToken", token}})["id"];
  };
  auto status_of = [&](const std::string& run) -> std::string {
    return result_of("automation_run_detail", {{"id", run}})["status"];
  };
  std::vector<std::string> posted;
  for (const std::string& id : posters) posted.push_back(run_now(id));
  corvandel::testing::wait_until([&] { return relay.events().size() == posted.size(); });
  for (const std::string& run : posted) {
    const pid_t worker = corvandel::testing::process_with_arguments({"--corvandel-automation-worker", run});
    ASSERT_GT(worker, 0) << run;
    frozen.push_back(std::make_unique<corvandel::testing::StoppedProcess>(worker));
  }

  const std::string run = run_now(later);
  corvandel::testing::wait_until([&] { return status_of(run) != "queued" && status_of(run) != "running"; });
  EXPECT_EQ(status_of(run), "exited");
  for (const std::string& earlier : posted) EXPECT_EQ(status_of(earlier), "exited") << earlier;
  EXPECT_EQ(relay.finished_connections(), 0) << "both posts still wait for the relay";
}

}  // namespace
}  // namespace corvandel::desktop_automations
