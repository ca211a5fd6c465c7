// The run summary's text and the standard-error lines of posting it.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/automation/automations/records.h"
#include "core/automation/connector_config/connector_config.h"
#include "core/automation/run_worker/run_worker_internal.h"
#include "core/connector/qiro/qiro.h"
#include "tests/support/relay_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::runner {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

// Checks the text built from a finished run, and the lines reported when that text is posted. The
// posting tests write connectors.json under a temporary CORVANDEL_HOME, name channels in post_to
// and collect what post_run_summary hands to its callback. Sending goes through a replaceable
// hook: one test puts a fake there, one leaves it empty, and one installs the real connector
// against a local relay. The hook outlives a test, so the fixture clears it after each one.
AutomationRun finished_run() {
  AutomationRun run;
  run.id = "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88";
  run.automation.config.name = "Nightly deps";
  run.status = RunStatus::Failed;
  return run;
}

TEST(RunSummary, LinesInOrderWithCutsOnCharacterBoundaries) {
  AutomationRun run = finished_run();
  EXPECT_EQ(summary_message(run), "automation: Nightly deps\nrun: " + run.id + " (failed)");

  run.exit_code = 3;
  run.branch = "corvandel/automation/" + run.id;
  // 199 ASCII bytes and a two-byte character across the 200-byte cut.
  run.error = "  " + std::string(199, 'e') + "é tail \n";
  // Leading whitespace goes before the cut at 600 bytes is made: "M a.txt" and its newline take 8,
  // which leaves room for 592 of the 700 letters.
  run.changes = "\n M a.txt\n" + std::string(700, 'c');
  EXPECT_EQ(summary_message(run), "automation: Nightly deps\nrun: " + run.id +
                                      " (failed)\nexit: 3\nbranch: corvandel/automation/" + run.id + "\nerror: " +
                                      std::string(199, 'e') + " …[truncated]\n" + "M a.txt\n" +
                                      std::string(592, 'c') + " …[truncated]");

  // Changes made of whitespace alone trim to nothing and must add no line, just like the unset
  // fields below.
  run.changes = " \n\t ";
  run.error.reset();
  run.exit_code.reset();
  run.branch.reset();
  run.status = RunStatus::Exited;
  EXPECT_EQ(summary_message(run), "automation: Nightly deps\nrun: " + run.id + " (exited)");

  // The whole message has a cap of its own. The label "automation: " takes 12 bytes, so 3788 of
  // the 5000 letters fill the first 3800 bytes, and the closing marker follows on a new line.
  run.automation.config.name = std::string(5000, 'n');
  const std::string capped = summary_message(run);
  EXPECT_TRUE(capped.ends_with("\n…(truncated)"));
  EXPECT_EQ(capped.substr(0, 3800), "automation: " + std::string(3788, 'n'));
}

class PostRunSummaryTest : public ::testing::Test {
 protected:
  // The hook may hold a lambda that refers to a finished test's locals, so it must be emptied
  // before the next test runs.
  void TearDown() override { connector::qiro::post::set_post_once({}); }

  std::vector<std::string> post(const AutomationRun& run, bool cancelled = false) {
    std::vector<std::string> lines;
    std::atomic<bool> cancel{cancelled};
    post_run_summary(run, cancel, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }

  void settings(const std::string& text) { corvandel::testing::write_file(home_ / "connectors.json", text); }

  // Order matters: home_ is built from dir_, and the environment variable from home_, so each must
  // be declared after the one it reads.
  TempDir dir_;
  fs::path home_ = dir_ / "home";
  ScopedEnv corvandel_home_{"CORVANDEL_HOME", home_.string()};
};

TEST_F(PostRunSummaryTest, ReportsEachChannelAndNeverPostsWhatItMustNot) {
  std::vector<std::string> posted;
  connector::qiro::post::set_post_once([&](const fs::path& home, const connector::config::QiroSettings& qiro,
                                           const std::string& channel, const std::string& text) -> Result<std::string> {
    EXPECT_EQ(home, home_);
    EXPECT_EQ(qiro.relay_url, "ws://relay");
    // Recorded before the failure below, so posted counts attempts, the refused one included.
    posted.push_back(channel + ":" + text);
    if (channel == "down") return fail(Error::msg("socket closed").context("relay refused"));
    return "ev-" + channel;
  });
  AutomationRun run = finished_run();
  // Covers each outcome: ops is posted, and twice because duplicates are kept; quiet lacks
  // postRuns and is passed over without a line; the third is not in the settings, and its quotes
  // exercise the escaping; down is refused by the hook.
  run.automation.config.post_to = {"ops", "quiet", "missing \"one\"", "down", "ops"};
  settings(R"({"qiro":{"relayUrl":"ws://relay","channels":[
      {"name":"ops","postRuns":true},{"name":"quiet"},{"name":"down","postRuns":true}]}})");
  EXPECT_EQ(post(run), (std::vector<std::string>{
                           "corvandel: posted run summary to #ops (ev-ops)",
                           "corvandel: postTo channel \"missing \\\"one\\\"\" is not in connectors.json",
                           "corvandel: could not post run summary to #down: relay refused: socket closed",
                           "corvandel: posted run summary to #ops (ev-ops)",
                       }));
  const std::string text = summary_message(run);
  EXPECT_EQ(posted, (std::vector<std::string>{"ops:" + text, "down:" + text, "ops:" + text}));

  posted.clear();
  // The run still names its channels here, so the flag alone must prevent both the posts and the
  // lines.
  EXPECT_TRUE(post(run, /*cancelled=*/true).empty());
  run.automation.config.post_to.clear();
  EXPECT_TRUE(post(run).empty());
  EXPECT_TRUE(posted.empty());
}

TEST_F(PostRunSummaryTest, SettingsThatCannotServe) {
  AutomationRun run = finished_run();
  run.automation.config.post_to = {"ops"};
  const std::string unreadable = "corvandel: postTo set but connectors.json is missing or unreadable";
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::nullopt, {unreadable}},
      {"{\"qiro\":", {unreadable}},
      {"{\"hermes\":{}}", {"corvandel: postTo set but the Qiro connector is not configured"}},
      // No relay installed yet: the post itself fails.
      {R"({"qiro":{"channels":[{"name":"ops","postRuns":true}]}})",
       {"corvandel: could not post run summary to #ops: posting to the Qiro relay is not available in this build"}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file, which would otherwise serve a case without one; removing an
    // absent file is not an error.
    fs::remove(home_ / "connectors.json");
    if (c.file) settings(*c.file);
    EXPECT_EQ(post(run), c.lines) << c.file.value_or("no file");
  }
}

// The runner's text through the relay connector's own post, to a relay on
// 127.0.0.1.
TEST_F(PostRunSummaryTest, ReachesALoopbackRelayAsASignedMessage) {
  corvandel::testing::RelayPeer peer;
  connector::qiro::install();
  AutomationRun run = finished_run();
  run.automation.config.post_to = {"ops"};
  settings(R"({"qiro":{"enabled":true,"relayUrl":")" + peer.url() + R"(",
      "channels":[{"name":"ops","id":"chan-9","postRuns":true}],"agents":[{"name":"runner"}]}})");
  const std::vector<std::string> lines = post(run);
  const auto events = peer.events();
  // Must end the test on a wrong count, since events[1] is read below.
  ASSERT_EQ(events.size(), 2u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines, std::vector<std::string>{"corvandel: posted run summary to #ops (" +
                                            events[1].event["id"].get<std::string>() + ")"});
  EXPECT_TRUE(events[1].id_matches && events[1].signature_verifies);
  EXPECT_EQ(events[1].event["content"], summary_message(run));
  // The test itself writes only connectors.json, so this file, named like the agent in the
  // settings, has to come from the code under test.
  EXPECT_TRUE(fs::exists(home_ / "connector" / "identity" / "runner.json"));
}

}  // namespace
}  // namespace corvandel::automations::runner
