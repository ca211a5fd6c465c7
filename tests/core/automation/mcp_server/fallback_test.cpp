#include "core/automation/mcp_server/fallback.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::mcp_server::fallback {
namespace {

namespace fs = std::filesystem;
namespace protocol = control::protocol;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The desktop's data folder: chats in "chats", recent projects beside it.
class Fallback : public ::testing::Test {
 protected:
  fs::path app() const { return temp_ / "app"; }
  void recent(const std::string& text) { write_file(app() / "recent-projects.json", text); }
  void chat(const std::string& id, std::uint64_t updated, const json& project) {
    json record = {{"id", id}, {"updatedAt", updated}, {"items", json::array()}};
    if (!project.is_null()) record["projectPath"] = project;
    write_file(app() / "chats" / (id + ".json"), record.dump());
  }
  json projects(const json& params = json::object()) {
    auto answer = serve(Method::ListProjects, params);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : json();
  }
  static json project(const std::string& name, const std::string& path, bool available) {
    return {{"name", name}, {"path", path}, {"available", available}};
  }

  TempDir temp_;
  ScopedEnv chats_{"CORVANDEL_CHATS_DIR", (temp_ / "app" / "chats").string()};
};

TEST_F(Fallback, ListsRecentProjectsAsStoredThenTheChatsOwnProjects) {
  const std::string real = (temp_ / "real").string();
  const std::string gone = (temp_ / "gone").string();
  const std::string from_chat = (temp_ / "from-chat").string();
  fs::create_directories(real);
  fs::create_directories(from_chat);
  fs::create_symlink(real, temp_ / "link");
  write_file(temp_ / "a-file", "x");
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
  chat("new", 30, from_chat);
  chat("old", 10, from_chat);
  chat("same", 20, real);
  chat("empty", 5, "");
  chat("number", 4, 12);
  chat("none", 3, nullptr);

  EXPECT_EQ(projects(), (json{{"projects",
                               {project("real", real, true), project("gone", gone, false), project("real", real, true),
                                project("", "", false), project("link", (temp_ / "link").string(), true),
                                project("a-file", (temp_ / "a-file").string(), false), project("", "/", true),
                                project("from-chat", from_chat, true)}},
                              {"desktop", false}}));
}

TEST_F(Fallback, ABrokenOrMissingRecentFileLeavesTheChatProjectsAlone) {
  const std::string from_chat = (temp_ / "p").string();
  const json alone = {{"projects", {project("p", from_chat, false)}}, {"desktop", false}};
  EXPECT_EQ(projects(), (json{{"projects", json::array()}, {"desktop", false}})) << "nothing at all";
  chat("c1", 1, from_chat);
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
    auto answer = serve(c.tool, json{{"job_id", "j1"}});
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().code, c.code) << c.message;
    EXPECT_EQ(answer.error().message, c.message);
  }
}

}  // namespace
}  // namespace corvandel::mcp_server::fallback
