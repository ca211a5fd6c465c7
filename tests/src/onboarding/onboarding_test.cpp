#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/onboarding/commands.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/endless_files.h"
#include "tests/support/test_support.h"

namespace corvandel::onboarding {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using model::AgentInstall;
using model::AgentName;
using nlohmann::json;
using shell::testing::Harness;

// What the commands need of the desktop state, under the name the refusals
// show.
struct DesktopState {
  DesktopState(const fs::path& data_dir, bool explicit_project)
      : explicit_project(explicit_project),
        onboarding(data_dir / kFileName),
        recent(data_dir / recent::kFileName) {}
  bool explicit_project;
  OnboardingStore onboarding;
  recent::SharedRecentStore recent;
  std::optional<fs::path> recorded_at_start;
};

shell::CommandTable onboarding_table() {
  shell::CommandTable table;
  register_onboarding_commands<DesktopState>(table);
  return table;
}

class OnboardingCommands : public ::testing::Test {
 protected:
  Harness harness(bool explicit_project, std::optional<fs::path> recorded_at_start = std::nullopt) {
    auto desktop = std::make_shared<DesktopState>(data_dir, explicit_project);
    desktop->recorded_at_start = std::move(recorded_at_start);
    shell::AppBuilder builder;
    builder.manage(desktop);
    return Harness(onboarding_table(), std::move(builder));
  }
  void add_recent_project() {
    fs::create_directories(tmp / "project");
    ASSERT_TRUE(recent::RecentStore(data_dir / recent::kFileName).record(tmp / "project"));
  }

  TempDir tmp;
  fs::path data_dir = tmp / "data/dev.corvandel.terminal";
};

json ok(const json& result) { return {{"ok", true}, {"result", result}}; }
json answer_of(json line) {
  line.erase("id");
  return line;
}

TEST_F(OnboardingCommands, ShownOnlyToNewUsersWithoutAProject) {
  struct Case {
    std::string name;
    bool explicit_project;
    const char* onboarding_file;  // nullptr: none
    bool recent_project;
    bool show;
  };
  const std::vector<Case> cases = {
      {"first start", false, nullptr, false, true},
      {"project on the command line", true, nullptr, false, false},
      {"finished before", false, "{\"onboarded\":true,\"extra\":1}", false, false},
      {"not finished, one project", false, "{\"onboarded\":false}", true, false},
      {"not finished, no project", false, "{\"onboarded\":false}", false, true},
      {"garbage, one project", false, "{oops", true, false},
      {"garbage, no project", false, "{oops", false, true},
      {"not a boolean", false, "{\"onboarded\":\"yes\"}", false, true},
      {"duplicate key", false, "{\"onboarded\":true,\"onboarded\":true}", false, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp.path() / "data");
    if (c.onboarding_file != nullptr) write_file(data_dir / kFileName, c.onboarding_file);
    if (c.recent_project) add_recent_project();
    Harness h = harness(c.explicit_project);
    EXPECT_EQ(answer_of(h.call("onboarding_state")), ok({{"show", c.show}})) << c.name;
    if (c.onboarding_file != nullptr) {
      EXPECT_EQ(read_file(data_dir / kFileName), c.onboarding_file) << c.name << ": never rewritten";
    }
  }
}

// A launcher start records the folder it made for itself; that is no
// project the user opened, but one opened before or since is.
TEST_F(OnboardingCommands, TheProjectThisStartRecordedIntoAnEmptyListDoesNotCount) {
  const fs::path made = tmp / "home/Corvandel";
  fs::create_directories(made);
  ASSERT_TRUE(recent::RecentStore(data_dir / recent::kFileName).record(made));
  EXPECT_EQ(answer_of(harness(false, fs::canonical(made)).call("onboarding_state")), ok({{"show", true}}));
  EXPECT_EQ(answer_of(harness(false).call("onboarding_state")), ok({{"show", false}}));
  add_recent_project();
  EXPECT_EQ(answer_of(harness(false, fs::canonical(made)).call("onboarding_state")), ok({{"show", false}}));
}

TEST_F(OnboardingCommands, ARecentProjectsFileThatDoesNotReadIsSetAsideAndOnboardingIsDue) {
  const std::string damaged = "{\"projects\":7}";
  write_file(data_dir / recent::kFileName, damaged);
  Harness h = harness(false);
  EXPECT_EQ(answer_of(h.call("onboarding_state")), ok({{"show", true}}));
  EXPECT_FALSE(fs::exists(data_dir / recent::kFileName));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    if (entry.path().filename().string().starts_with("recent-projects.json.corrupt-")) {
      kept.push_back(read_file(entry.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
}

// A FIFO or a link to /dev/zero as onboarding.json is no finished
// introduction, and is never waited on nor read without end.
TEST_F(OnboardingCommands, WhatIsNotARegularFileIsNotOnboarded) {
  for (const std::string kind : {"fifo", "zero"}) {
    fs::remove_all(tmp.path() / "data");
    std::optional<corvandel::testing::WaitingFifo> fifo;
    if (kind == "fifo") {
      fifo.emplace(data_dir / kFileName, "{\"onboarded\":true}");
    } else {
      corvandel::testing::link_to_zero(data_dir / kFileName);
    }
    EXPECT_EQ(answer_of(harness(false).call("onboarding_state")), ok({{"show", true}})) << kind;
  }
}

TEST_F(OnboardingCommands, MarkOnboardedWritesThePrivateThreeLineFile) {
  Harness h = harness(false);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(answer_of(h.call("mark_onboarded")), ok(nullptr));
    EXPECT_EQ(read_file(data_dir / kFileName), "{\n  \"onboarded\": true\n}");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"onboarding.json"}) << "no temporary file remains";
  }
  struct stat st {};
  ASSERT_EQ(::stat((data_dir / kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(answer_of(h.call("onboarding_state")), ok({{"show", false}}));
}

TEST_F(OnboardingCommands, FailuresAnswerTheirTexts) {
  OnboardingStore at_root("/");
  auto marked = at_root.mark_onboarded();
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "Missing onboarding directory");

  write_file(tmp / "file", "x");
  OnboardingStore below_a_file(tmp / "file/onboarding.json");
  marked = below_a_file.mark_onboarded();
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "Not a directory");

  // A folder where the file should be: the rename fails and the sibling goes.
  fs::create_directories(data_dir / kFileName / "inside");
  OnboardingStore blocked(data_dir / kFileName);
  marked = blocked.mark_onboarded();
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "Is a directory");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"onboarding.json"});
}

TEST_F(OnboardingCommands, WithoutTheDesktopStateTheCommandsAreRefused) {
  Harness h(onboarding_table());
  for (const std::string command : {"onboarding_state", "mark_onboarded"}) {
    json answer = h.call(command);
    EXPECT_EQ(answer["error"], "state `DesktopState` not registered for command `" + command + "`");
  }
  EXPECT_FALSE(fs::exists(data_dir));
}

// Fake probes: which agents are installed, what their checks decide.
struct FakeAgents {
  std::map<AgentName, SignIn> installed;
  std::vector<AgentName> throwing_checks;
  bool scan_throws = false;

  AgentProbes probes() const {
    FakeAgents copy = *this;
    return AgentProbes{
        [copy](AgentName agent) -> std::optional<AgentInstall> {
          if (copy.scan_throws) throw std::runtime_error("scan exploded");
          if (!copy.installed.contains(agent)) return std::nullopt;
          return AgentInstall{.agent = agent, .path = "/usr/bin/" + std::string(model::id(agent))};
        },
        [copy](AgentName agent, const AgentInstall& install) {
          EXPECT_EQ(install.agent, agent) << "the scan's record is passed on";
          if (std::count(copy.throwing_checks.begin(), copy.throwing_checks.end(), agent)) {
            throw std::runtime_error("check exploded");
          }
          return copy.installed.at(agent);
        }};
  }
};

json agent_auth_answer(const FakeAgents& agents) {
  shell::CommandTable table;
  register_onboarding_agent_auth(table, agents.probes());
  Harness h(std::move(table));
  return answer_of(h.call("onboarding_agent_auth"));
}

TEST(OnboardingAgentAuth, ListsInstalledAgentsInAgentOrder) {
  struct Case {
    std::string name;
    FakeAgents agents;
    json expected;
  };
  const std::vector<Case> cases = {
      {"none installed", {}, ok(json::array())},
      {"signed in before signed out",
       {{{AgentName::Codex, SignIn::SignedOut}, {AgentName::Claude, SignIn::SignedIn}}},
       ok({{{"name", "claude"}, {"auth", "ok"}}, {{"name", "codex"}, {"auth", "missing"}}})},
      {"undecided and failed checks are unknown",
       {{{AgentName::Hermes, SignIn::Undecided}, {AgentName::Pi, SignIn::SignedIn}}, {AgentName::Pi}},
       ok({{{"name", "pi"}, {"auth", "unknown"}}, {{"name", "hermes"}, {"auth", "unknown"}}})},
      {"a failed scan fails the command",
       {{{AgentName::Claude, SignIn::SignedIn}}, {}, true},
       {{"ok", false}, {"error", "scan exploded"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_auth_answer(c.agents), c.expected) << c.name;
}

TEST(OnboardingAgentAuth, ChecksRunAtTheSameTime) {
  // Each check waits for the other: run one after the other, the first
  // would wait forever.
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  AgentProbes probes{
      [](AgentName agent) -> std::optional<AgentInstall> {
        if (agent != AgentName::Claude && agent != AgentName::Codex) return std::nullopt;
        return AgentInstall{.agent = agent};
      },
      [&](AgentName, const AgentInstall&) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return arrived == 2; });
        return SignIn::SignedIn;
      }};
  shell::CommandTable table;
  register_onboarding_agent_auth(table, probes);
  Harness h(std::move(table));
  EXPECT_EQ(answer_of(h.call("onboarding_agent_auth")),
            ok({{{"name", "claude"}, {"auth", "ok"}}, {{"name", "codex"}, {"auth", "ok"}}}));
}

}  // namespace
}  // namespace corvandel::onboarding
