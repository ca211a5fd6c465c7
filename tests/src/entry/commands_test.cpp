// The command table through the harness's path: permission check,
// dispatcher and parameter reading, one answer per call whatever comes in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/entry/command_table.h"
#include "src/entry/permission_table.h"
#include "tests/src/entry/desktop_fixture.h"

namespace corvandel::entry {
namespace {

using nlohmann::json;
using testing::Desktop;

// Hands back the error text of an answer that should be a refusal. The check on `ok` is non-fatal,
// so the text is still returned, and an answer without an `error` key gives an empty string, which
// no expected message here matches.
std::string error_of(const json& answer) {
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  return answer.value("error", "");
}

TEST(DesktopCommands, EveryCommandAnswersExactlyOnceWhateverItsArguments) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  // Three of these are not objects at all. The last one is an object whose `root` and `enabled`
  // have the wrong types, next to a list under `extra`.
  const std::vector<json> argument_objects = {
      json::object(), json::array(), "text", nullptr, json{{"root", 5}, {"enabled", "yes"}, {"extra", {1, 2}}}};
  for (const std::string& name : command_table().names()) {
    // These two end the application or its window; the menu's tests cover them.
    if (name == "quit_app" || name == "close_window_confirmed") continue;
    // These look for every agent tool on this machine: once is enough.
    if (name == "onboarding_agent_auth" || name == "troubleshooting_report") {
      // Called once with the default empty argument object, and here success itself is required.
      EXPECT_EQ(desktop.call(name)["ok"], true);
      continue;
    }
    // The answer is dropped because some shapes are accepted and others refused. The check sits
    // inside `call`, which fails the test unless exactly one written line carries an `id`.
    for (const json& args : argument_objects) desktop.call(name, args);
  }
  EXPECT_FALSE(desktop.headless().exited());
}

TEST(DesktopCommands, ArgumentErrorsNameTheKeyAndTheCommand) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  // An absent key and an explicit null must give this same text, so null counts as missing and not
  // as a value of the wrong type.
  const std::string missing = "invalid args `enabled` for command `set_close_guard`: missing required key";
  EXPECT_EQ(error_of(desktop.call("set_close_guard", json::object())), missing);
  EXPECT_EQ(error_of(desktop.call("set_close_guard", {{"enabled", nullptr}})), missing);
  // For a value of the wrong type only the prefix with key and command is pinned; the wording
  // after the colon is left open.
  EXPECT_TRUE(error_of(desktop.call("set_close_guard", {{"enabled", "yes"}}))
                  .starts_with("invalid args `enabled` for command `set_close_guard`: "));
  EXPECT_TRUE(error_of(desktop.call("preview_set_root", {{"root", 3}}))
                  .starts_with("invalid args `root` for command `preview_set_root`: "));
  // A command without payload parameters ignores what it is given.
  EXPECT_EQ(desktop.call("preview_token", {{"unused", true}})["ok"], true);
}

TEST(DesktopCommands, UnknownNamesAndOtherWindowsAreRefusedByTheAcl) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  struct Case {
    std::string command;
    std::string window;
  };
  // Names and labels must match exactly: a capital letter or a trailing space is enough for a
  // refusal, and `main-2` does not pass for starting with `main`.
  const std::vector<Case> cases = {
      {"nope", "main"},          {"Preview_token", "main"}, {"preview_token ", "main"},
      {"", "main"},              {"preview_token", "settings"}, {"set_close_guard", "main-2"},
      {"window|close", "main"},  {"dialog|save", "main"},
  };
  for (const Case& c : cases) {
    // The refused name is repeated as sent, so the empty name gives "Command  not allowed by ACL"
    // with two spaces.
    EXPECT_EQ(error_of(desktop.call(c.command, json::object(), c.window)),
              "Command " + c.command + " not allowed by ACL")
        << c.command << " from " << c.window;
  }
}

TEST(DesktopCommands, APreviewPageCannotCallCommands) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  shell::WindowPtr main = desktop.app().window("main");
  ASSERT_TRUE(main);
  // `handle_call` is used directly because the fixture's `call` has no way to set an origin. The
  // window is the permitted `main` and `preview_token` is a permitted command, so the origin alone
  // causes the refusal.
  for (const char* origin : {"corvandel-preview://x", "http://localhost:5173", ""}) {
    auto handled = desktop.app().handle_call(main, origin, json{{"id", 7}, {"cmd", "preview_token"}});
    // A refused call still returns a truthy result here; the refusal itself is read from the
    // output lines.
    ASSERT_TRUE(handled);
    auto answer = Desktop::only_answer(desktop.take_lines(), origin);
    EXPECT_EQ(error_of(answer), "Command preview_token not allowed by ACL") << origin;
  }
}

TEST(DesktopCommands, MalformedAndOversizedRequestsGetOneAnswerEach) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  std::string huge(8 * 1024 * 1024, 'a');
  // Eight MiB as a `root` must come back as an ordinary refusal. The next call puts the same text
  // under a key that `preview_token` ignores and succeeds, so size alone is no ground for refusal.
  EXPECT_EQ(desktop.call("preview_set_root", {{"root", huge}})["ok"], false);
  EXPECT_EQ(Desktop::only_answer(desktop.send("{\"id\":1,\"cmd\":\"preview_token\",\"args\":{\"a\":\"" + huge + "\"}}"),
                                 "huge args")["ok"],
            true);
  // Even a line that is not JSON needs an answer with an `id` key, since `only_answer` counts no
  // other lines. Two entries name `quit_app` with a missing or negative id; the check on `exited`
  // at the end proves that neither was run.
  const std::vector<std::string> malformed = {"not json", "[1,2]", "{\"cmd\":\"quit_app\"}",
                                              "{\"id\":-1,\"cmd\":\"quit_app\"}", "{\"id\":2}", huge};
  for (const std::string& line : malformed) {
    // The label is cut to 40 characters so that a failure does not print the eight MiB line.
    auto answer = Desktop::only_answer(desktop.send(line), line.substr(0, 40));
    EXPECT_EQ(answer["ok"], false) << line.substr(0, 40);
  }
  EXPECT_FALSE(desktop.headless().exited());
}

TEST(DesktopCommands, PreviewServesOnlyTheWindowsProject) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  std::string token = desktop.call("preview_token")["result"];
  EXPECT_EQ(token.size(), 32u);
  // The page must receive the very token that the preview object from the setup holds, not a fresh
  // one.
  EXPECT_EQ(token, desktop.values().preview->token());
  std::filesystem::create_directories(desktop.path("elsewhere"));
  struct Case {
    std::string root;
    std::optional<std::string> refusal;
  };
  // Home and the missing folder are not the open project either, yet each gets its own message, so
  // those checks take precedence over the comparison with the project. `elsewhere` is created
  // above so that only that comparison can refuse it.
  const std::vector<Case> cases = {
      {desktop.project().string(), std::nullopt},
      {desktop.path("elsewhere").string(), "Preview only serves the project this window has open"},
      {desktop.path("home").string(), "Preview a project folder, not the filesystem root or home folder"},
      {"/", "Preview a project folder, not the filesystem root or home folder"},
      {desktop.path("missing").string(), "Cannot preview a folder that does not exist"},
  };
  for (const Case& c : cases) {
    json answer = desktop.call("preview_set_root", {{"root", c.root}});
    if (c.refusal) {
      EXPECT_EQ(error_of(answer), *c.refusal) << c.root;
    } else {
      // Comparing the whole object also rules out extra keys. The id is copied from the answer
      // because the fixture picks it.
      EXPECT_EQ(answer, (json{{"id", answer["id"]}, {"ok", true}, {"result", nullptr}}));
    }
  }
  // Four refusals followed the one accepted root, so this shows that a refusal leaves the root as
  // it was.
  EXPECT_EQ(desktop.values().preview->root(), desktop.project());
}

TEST(DesktopCommands, ADestroyedWindowsProjectIsGone) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  ASSERT_TRUE(desktop.app().window("main")->destroy());
  EXPECT_EQ(desktop.app().window("main"), nullptr);
  // A page still calling under the label reaches the dispatcher, but its
  // window's project is no longer known.
  EXPECT_EQ(error_of(desktop.call("preview_set_root", {{"root", desktop.project().string()}})),
            "Unknown or closed project window");
}

TEST(DesktopCommands, PairingCommandsAnswerOnlyAnOpenProjectWindow) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  // While the window is open, cancelling with no pairing started is no error but a null result,
  // and a fresh private home lists no devices.
  EXPECT_EQ(desktop.call("remote_pair_cancel")["result"], nullptr);
  EXPECT_EQ(desktop.call("remote_devices_list")["result"], json::array());
  ASSERT_TRUE(desktop.app().window("main")->destroy());
  // The arguments are well formed, so the refusal has to come from the destroyed window and not
  // from reading parameters.
  const std::vector<std::pair<std::string, json>> calls = {
      {"remote_pair_start", {{"host", "10.1.2.3"}, {"port", 4180}}},
      {"remote_pair_cancel", json::object()},
      {"remote_devices_list", json::object()},
      {"remote_device_revoke", {{"device", "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b"}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(error_of(desktop.call(command, args)), "Unknown or closed project window") << command;
  }
}

TEST(DesktopPermissions, EveryCommandOfTheTableIsPermittedToTheMainWindowOnly) {
  shell::CommandTable table = command_table();
  shell::PermissionTable permissions = permission_table(table);
  std::vector<std::string> keys = permissions.command_keys();
  // The one permitted combination. The refusals below change either the first two fields together
  // or only the origin, so neither part is enough by itself.
  shell::CallSource main{"main", "main", "corvandel-app://localhost"};
  for (const std::string& name : table.names()) {
    EXPECT_NE(std::find(kAppCommandPermissions.begin(), kAppCommandPermissions.end(), name),
              kAppCommandPermissions.end())
        << name << " has no permission";
    EXPECT_TRUE(permissions.permits(name, main)) << name;
    EXPECT_FALSE(permissions.permits(name, shell::CallSource{"other", "other", "corvandel-app://localhost"}));
    EXPECT_FALSE(permissions.permits(name, shell::CallSource{"main", "main", "http://127.0.0.1:1420"}));
  }
  for (std::string_view operation : kShellPermissions) EXPECT_TRUE(permissions.permits(operation, main));
  // Nothing else: the landed commands and the shell's eleven operations.
  EXPECT_EQ(keys.size(), table.names().size() + kShellPermissions.size());
}

}  // namespace
}  // namespace corvandel::entry
