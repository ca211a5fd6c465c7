// The fixture of chat runs through the command harness: the agents are the
// Python fakes of tests/fixtures/chat (found on PATH or named by their
// override variable), each run in a folder of its own whose file "scenario"
// tells the fake what to play and where it records what it was given. The
// events of each run's channel, the answers of calls and the window events
// are sorted as the harness's lines arrive.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace corvandel::testing::chat_e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path kFakes = CORVANDEL_CHAT_FAKES;

inline json read_json(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

inline pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  if (text.empty()) return false;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline char proc_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class ChatRuns : public ::testing::Test {
 protected:
  // `extra` variables go on top of the defaults.
  explicit ChatRuns(const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) {
    const char* path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"PATH", kFakes.string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"SHELL", "/bin/sh"},
        {"CLAUDE_CONFIG_DIR", (dir_ / "inherited-claude").string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    harness_.emplace(CORVANDEL_HARNESS_BINARY, dir_.path(),
                     corvandel::testing::HarnessOptions{.home = home(), .env = std::move(env)});
  }

  fs::path home() const { return dir_ / "h"; }

  // A run's own folder, with the fake's scenario.
  fs::path folder(const std::string& name, const std::string& scenario = "ok") {
    fs::path made = dir_ / "runs" / name;
    fs::create_directories(made);
    std::ofstream(made / "scenario") << scenario;
    return made;
  }
  static fs::path record(const fs::path& run_folder) { return run_folder / "record"; }

  static json turn(const std::string& run_id, const std::string& agent, const fs::path& cwd, json extra = {}) {
    json made = {{"runId", run_id}, {"agent", agent}, {"cwd", cwd.string()}, {"prompt", "hi"}};
    if (extra.is_object()) made.update(extra);
    return made;
  }
  static json claude_profile(json extra = {}) {
    json made = {{"id", "p1"}, {"name", "Work"}, {"executablePath", "claude"}};
    if (extra.is_object()) made.update(extra);
    return made;
  }

  // Starts a turn on its own channel without waiting; the call's id.
  int start(const json& chat_turn, int channel, const std::string& window = "main") {
    return harness_->send("chat_run", {{"turn", chat_turn}, {"onEvent", {{"__channel", channel}}}}, window);
  }
  // The answer of a call sent earlier; what comes before it is kept.
  json answer(int id) {
    while (!answers_.contains(id)) {
      if (!absorb_next()) return json{{"ok", false}, {"error", "harness ended"}};
    }
    return answers_[id];
  }
  json call(const std::string& cmd, const json& args, const std::string& window = "main") {
    return answer(harness_->send(cmd, args, window));
  }
  // Runs a turn to its end: its answer, its events in events(channel).
  json run(const json& chat_turn, int channel) { return answer(start(chat_turn, channel)); }

  const std::vector<json>& events(int channel) { return events_[channel]; }
  // Reads on until an event of the channel satisfies `done`.
  void wait_for(int channel, const std::function<bool(const json&)>& done) {
    std::size_t seen = 0;
    while (true) {
      const std::vector<json>& got = events_[channel];
      for (; seen < got.size(); ++seen) {
        if (done(got[seen])) return;
      }
      ASSERT_TRUE(absorb_next()) << "harness ended first";
    }
  }
  void wait_for_line(int channel, const std::string& line) {
    wait_for(channel, [&](const json& event) { return event["kind"] == "line" && event["line"] == line; });
  }
  void wait_for_exit(int channel) {
    wait_for(channel, [](const json& event) { return event["kind"] == "exit"; });
  }
  // The payload of the first window event of that name that matches.
  json window_event(const std::string& name, const std::function<bool(const json&)>& match = {}) {
    std::size_t seen = 0;
    while (true) {
      for (; seen < window_events_.size(); ++seen) {
        const json& line = window_events_[seen];
        if (line["event"] == name && (!match || match(line["payload"]))) return line["payload"];
      }
      if (!absorb_next()) return nullptr;
    }
  }
  std::vector<std::string> kinds(int channel) {
    std::vector<std::string> found;
    for (const json& event : events_[channel]) found.push_back(event["kind"]);
    return found;
  }
  std::vector<std::string> texts(int channel, const std::string& kind) {
    std::vector<std::string> found;
    for (const json& event : events_[channel]) {
      if (event["kind"] == kind) found.push_back(event["line"]);
    }
    return found;
  }

  corvandel::testing::TempDir dir_;
  std::optional<corvandel::testing::CommandHarness> harness_;

 private:
  bool absorb_next() {
    json line = harness_->next_kept_line();
    if (line.is_null()) return false;
    if (line.contains("channel")) {
      events_[line["channel"].get<int>()].push_back(line["message"]);
    } else if (line.contains("event")) {
      window_events_.push_back(line);
    } else if (line.contains("id") && line["id"].is_number()) {
      answers_[line["id"].get<int>()] = line;
    }
    return true;
  }

  std::map<int, std::vector<json>> events_;
  std::map<int, json> answers_;
  std::vector<json> window_events_;
};

}  // namespace corvandel::testing::chat_e2e
