// A private home for the tool tests: the Corvandel home, the desktop's
// chats folder with its recent projects beside it, and the user's home,
// all in one temporary folder, plus git repositories made there, and tool
// calls through the dispatcher.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/fallback.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

class ToolHome : public ::testing::Test {
 protected:
  std::filesystem::path app() const { return temp_ / "app"; }
  std::filesystem::path home() const { return temp_ / "home"; }
  std::filesystem::path user() const { return temp_ / "user"; }

  // The desktop's recent projects file, listing the paths as given.
  void recent(const std::vector<std::string>& paths) {
    nlohmann::json projects = nlohmann::json::array();
    for (const std::string& path : paths) projects.push_back({{"path", path}});
    write_file(app() / "recent-projects.json", nlohmann::json{{"projects", projects}}.dump());
  }
  // One tool call through the dispatcher, as the control server makes it.
  static control::protocol::CallResult call(control::protocol::Method tool, const nlohmann::json& arguments) {
    return mcp_server::fallback::serve(tool, arguments);
  }
  static nlohmann::json answer(control::protocol::Method tool, const nlohmann::json& arguments) {
    auto got = call(tool, arguments);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : nlohmann::json();
  }
  static void refused(control::protocol::Method tool, const nlohmann::json& arguments,
                      control::protocol::ErrorCode code, const std::string& message) {
    auto got = call(tool, arguments);
    ASSERT_FALSE(got) << arguments;
    EXPECT_EQ(got.error(), (control::protocol::ControlError{code, message})) << arguments;
  }
  // A git repository with one commit at the relative path; its canonical
  // folder.
  std::filesystem::path repository(const std::string& relative) {
    GitRepo::init(temp_ / relative);
    return std::filesystem::canonical(temp_ / relative);
  }

  TempDir temp_;
  ScopedEnv home_env_{"CORVANDEL_HOME", (temp_ / "home").string()};
  ScopedEnv chats_env_{"CORVANDEL_CHATS_DIR", (temp_ / "app" / "chats").string()};
  ScopedEnv user_env_{"HOME", (temp_ / "user").string()};
  // A test run keeps the tools' caches there (go-build, pip, …).
  ScopedEnv cache_env_{"XDG_CACHE_HOME", (temp_ / "user" / ".cache").string()};
};

}  // namespace corvandel::testing
