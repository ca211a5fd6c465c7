// The desktop application as the command harness builds it (same builder,
// state, permission table and setup), in-process, with a private home and
// XDG folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/entry/desktop.h"
#include "src/state/desktop_state.h"
#include "tests/support/command_harness.h"
#include "src/shell/headless.h"
#include "tests/support/test_support.h"

namespace corvandel::entry::testing {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

class Desktop {
 public:
  // The first project defaults to the folder "project" of the private home.
  explicit Desktop(std::optional<std::filesystem::path> project = std::nullopt)
      : home_("HOME", (temp_ / "home").string()),
        data_("XDG_DATA_HOME", (temp_ / "data").string()),
        state_("XDG_STATE_HOME", (temp_ / "state").string()),
        cache_("XDG_CACHE_HOME", (temp_ / "cache").string()) {
    std::filesystem::create_directories(temp_ / "home" / "project");
    project_ = project.value_or(std::filesystem::canonical(temp_ / "home" / "project"));
  }

  // The setup started the background scheduler from this test binary.
  ~Desktop() {
    if (!app_) return;
    if (auto desktop = app_->app().state<state::DesktopState>()) {
      corvandel::testing::stop_scheduler(desktop->workflow_dir, "/proc/self/exe");
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Builds the application and runs its setup; the setup's error, if any.
  std::optional<std::string> start(bool explicit_project = true) {
    shell::AppBuilder builder;
    values_ = configure_builder(builder, project_, explicit_project);
    auto built = shell::HeadlessApp::build(std::move(builder), build_context(), out_);
    if (!built) return built.error().full_message();
    app_ = std::move(*built);
    auto setup = app_->setup();
    if (!setup) return setup.error().full_message();
    return std::nullopt;
  }

  void set_project(std::filesystem::path project) { project_ = std::move(project); }

  shell::HeadlessApp& headless() { return *app_; }
  shell::App& app() { return app_->app(); }
  const SetupValues& values() const { return values_; }
  const std::filesystem::path& project() const { return project_; }
  std::filesystem::path path(const std::string& name) const { return temp_ / name; }
  std::filesystem::path data_dir() const { return temp_ / "data" / "dev.corvandel.terminal"; }
  std::filesystem::path log_file() const {
    return temp_ / "state" / "dev.corvandel.terminal" / "logs" / "corvandel.log";
  }

  // Every line written while the request line is handled and answered.
  std::vector<nlohmann::json> send(const std::string& line) {
    app_->handle_line(line);
    EXPECT_TRUE(app_->settle(std::chrono::seconds(20))) << "no answer to " << line.substr(0, 200);
    return take_lines();
  }

  // Runs what the main thread has queued, then takes the lines written.
  std::vector<nlohmann::json> take_lines() {
    app_->settle(std::chrono::seconds(20));
    std::vector<nlohmann::json> lines;
    std::istringstream written(out_.str());
    out_.str("");
    for (std::string text; std::getline(written, text);) lines.push_back(nlohmann::json::parse(text));
    return lines;
  }

  // The one answer of a call; fails the test unless there is exactly one.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      const std::string& window = "main") {
    nlohmann::json request = {{"id", ++last_id_}, {"window", window}, {"cmd", cmd}, {"args", args}};
    return only_answer(send(request.dump()), cmd);
  }

  static nlohmann::json only_answer(const std::vector<nlohmann::json>& lines, const std::string& what) {
    std::vector<nlohmann::json> answers;
    for (const auto& line : lines) {
      if (line.contains("id")) answers.push_back(line);
    }
    EXPECT_EQ(answers.size(), 1u) << "answers to " << what;
    return answers.empty() ? nlohmann::json() : answers.front();
  }

 private:
  TempDir temp_;
  ScopedEnv home_, data_, state_, cache_;
  std::filesystem::path project_;
  std::ostringstream out_;
  SetupValues values_;
  std::unique_ptr<shell::HeadlessApp> app_;
  int last_id_ = 0;
};

}  // namespace corvandel::entry::testing
