// Both command pools at their worst, in one harness: on two processors (two
// async threads), chat runs that await their agents and chat turns through
// the machine endpoint (once two of the 64 blocking threads each) fill the
// pools, their agents blocked until the test lets them go. Another async
// command and another machine request still answer meanwhile.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/uuid.h"
#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMachineEvents = 1;
constexpr int kChatRuns = 2;
// 32 turns held all 64 blocking threads, half of them awaiting the other
// half; one more left a turn's reader, and every later task, unrun.
constexpr int kEndpointTurns = 33;

// Children started while this lives run on the first two processors this
// thread may use: the harness sizes its async pool by them.
class TwoProcessors {
 public:
  TwoProcessors() {
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    changed_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoProcessors() {
    if (changed_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_;
  bool changed_ = false;
};

class CommandPools : public ::testing::Test {
 protected:
  CommandPools() {
    ::mkfifo(release_.c_str(), 0600);
    // The agent notes its start, then waits for a line of the release pipe
    // (four minutes at most, so that a stuck pool fails the test instead of
    // hanging it).
    corvandel::testing::write_script(
        dir_ / "bin" / "opencode",
        "case \"$1\" in --version) echo 1.2.3; exit 0;; debug) exit 1;; esac\n"
        "echo \"started $$\" >> '" + log_.string() + "'\n"
        "if timeout 240 sh -c 'read line < \"$0\"' '" + release_.string() + "'; then\n"
        "  echo '{\"type\":\"done\"}'\n"
        "else\n"
        "  echo \"gave-up $$\" >> '" + log_.string() + "'\n"
        "fi\n");
    fs::create_directories(dir_ / "work");
    const char* path = std::getenv("PATH");
    TwoProcessors two;
    harness_.emplace(CORVANDEL_HARNESS_BINARY, dir_.path(),
                     corvandel::testing::HarnessOptions{
                         .home = dir_ / "h",
                         .env = {{"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                                 {"SHELL", "/bin/sh"}}});
  }
  ~CommandPools() override {
    if (released_ >= 0) ::close(released_);
  }

  json turn(const std::string& run_id) const {
    return {{"runId", run_id}, {"agent", "opencode"}, {"cwd", (dir_ / "work").string()}, {"prompt", "hi"},
            {"model", "m"}};
  }
  int agents_started() const { return count_of("started"); }
  int count_of(const std::string& word) const {
    std::string text = fs::exists(log_) ? corvandel::testing::read_file(log_) : "";
    int count = 0;
    for (std::size_t at = text.find(word + " "); at != std::string::npos; at = text.find(word + " ", at + 1)) ++count;
    return count;
  }
  // Lets every agent go, those still to come included.
  void release_agents() {
    released_ = ::open(release_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(released_, 0);
    const std::string lines(kChatRuns + kEndpointTurns, '\n');
    ASSERT_EQ(::write(released_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }

  // The harness's lines, sorted: answers by id, machine events by request.
  void absorb_until(const std::function<bool()>& done) {
    while (!done()) {
      json line = harness_->next_kept_line();
      ASSERT_FALSE(line.is_null()) << "the harness ended";
      if (line.contains("channel")) {
        const json& message = line["message"];
        if (line["channel"] == kMachineEvents && message.value("kind", "") == "reply") {
          replies_[message["id"].get<std::string>()] = message;
        }
      } else if (line.contains("id") && line["id"].is_number()) {
        answers_[line["id"].get<int>()] = line;
      }
    }
  }

  corvandel::testing::TempDir dir_;
  fs::path log_ = dir_ / "agents.log";
  fs::path release_ = dir_ / "release";
  int released_ = -1;
  std::optional<corvandel::testing::CommandHarness> harness_;
  std::map<int, json> answers_;
  std::map<std::string, json> replies_;
};

TEST_F(CommandPools, SlowAgentsLeaveNoPoolWithoutAThread) {
  ASSERT_TRUE(harness_->started());
  const int subscribed = harness_->send("machine_subscribe", {{"onEvent", {{"__channel", kMachineEvents}}}});
  harness_->send("machine_request", {{"request", {{"id", "start"}, {"method", "machine.start"}}}});
  absorb_until([&] { return replies_.contains("start"); });
  ASSERT_EQ(replies_["start"]["ok"], true) << replies_["start"].dump();
  std::vector<int> runs;
  for (int n = 0; n < kChatRuns; ++n) {
    runs.push_back(harness_->send(
        "chat_run", {{"turn", turn("run-" + std::to_string(n))}, {"onEvent", {{"__channel", 100 + n}}}}));
  }
  std::vector<std::string> turns;
  for (int n = 0; n < kEndpointTurns; ++n) {
    turns.push_back("turn-" + std::to_string(n));
    harness_->send("machine_request",
                   {{"request", {{"id", turns.back()},
                                 {"method", "chats.send"},
                                 {"params", {{"request_id", corvandel::util::new_uuid_v4()},
                                             {"turn", turn(turns.back())}}}}}});
  }
  corvandel::testing::wait_until([&] { return agents_started() == kChatRuns + kEndpointTurns; });

  // Every agent holds its command or turn: an async command and a request
  // on the blocking pool answer all the same.
  const int quick = harness_->send("simple_chats_load");
  harness_->send("machine_request", {{"request", {{"id", "quick"}, {"method", "approvals.list"}}}});
  absorb_until([&] { return answers_.contains(quick) && replies_.contains("quick"); });
  EXPECT_EQ(answers_[quick]["ok"], true) << answers_[quick].dump();
  EXPECT_EQ(replies_["quick"]["result"], json::array()) << replies_["quick"].dump();
  EXPECT_EQ(count_of("gave-up"), 0) << "the agents were still waiting when the others answered";
  for (int run : runs) EXPECT_FALSE(answers_.contains(run));
  for (const std::string& id : turns) EXPECT_FALSE(replies_.contains(id));

  release_agents();
  absorb_until([&] {
    for (int run : runs) {
      if (!answers_.contains(run)) return false;
    }
    for (const std::string& id : turns) {
      if (!replies_.contains(id)) return false;
    }
    return answers_.contains(subscribed);
  });
  for (int run : runs) EXPECT_EQ(answers_[run]["ok"], true) << answers_[run].dump();
  for (const std::string& id : turns) EXPECT_EQ(replies_[id]["ok"], true) << replies_[id].dump();
  EXPECT_EQ(harness_->exit(), 0);
}

}  // namespace
