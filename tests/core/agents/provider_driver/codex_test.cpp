/*
 * Checks the Codex driver from the command line it builds to the event lines it reads back, and
 * the step in between that asks the installed tool for its MCP servers. That listing is turned
 * into one override per enabled server, and a listing that can't be fully understood is refused as
 * a whole. The parsing tests work on plain strings. The fixture tests run a fake codex script that
 * records how it was called.
 */
#include "core/agents/provider_driver/codex.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::provider_driver {
namespace {

using Args = std::vector<std::string>;
using corvandel::testing::TempDir;

// The driver puts these ahead of the subcommand, both for a turn and for the server listing, so
// the tests below share one list.
const Args kFeatures = {"-c", "features.apps=false",          "-c", "features.plugins=false",
                        "-c", "features.remote_plugin=false", "-c", "features.computer_use=false",
                        "-c", "features.browser_use=false",   "-c", "features.browser_use_external=false",
                        "-c", "features.in_app_browser=false"};

// Takes head by value, so the caller's list stays as it was and calls can be nested.
Args concat(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The final "-" makes codex read the prompt from standard input. The folder stays one argument
// despite its space, and the allowed npm command leaves no trace in the arguments. No session id
// is known yet: it arrives later in the thread.started event.
TEST(CodexInvocation, NewTurn) {
  auto invocation = CodexDriver().invocation({"/work/my project", "prompt", {{"npm", "test"}}, {}, {}});
  ASSERT_TRUE(invocation) << invocation.error().full_message();
  EXPECT_EQ(invocation->argv,
            concat(concat({"--ask-for-approval", "never"}, kFeatures),
                   {"exec", "--json", "--sandbox", "workspace-write", "--cd", "/work/my project", "-"}));
  EXPECT_FALSE(invocation->session_id);
  EXPECT_EQ(invocation->stdin, "prompt");
}

TEST(CodexInvocation, ResumeWithModel) {
  auto invocation = CodexDriver().invocation({"/work", "p", {}, "0199-abc", "gpt-5.1"});
  ASSERT_TRUE(invocation) << invocation.error().full_message();
  // A resumed turn gets its sandbox through a configuration override, where a new turn uses
  // --sandbox and --cd. The quotes belong to the argument, since the value is a TOML string.
  const std::string sandbox = "sandbox_mode=\"workspace-write\"";
  // 12 characters for the key, 1 for the equals sign and 17 for the quoted value make 30.
  EXPECT_EQ(sandbox.size(), 30u);
  EXPECT_EQ(invocation->argv,
            concat(concat({"--ask-for-approval", "never"}, kFeatures),
                   {"exec", "resume", "--json", "-c", sandbox, "--model", "gpt-5.1", "0199-abc", "-"}));
  EXPECT_EQ(invocation->session_id, "0199-abc");
}

// Blank values must not replace good ones: the agent message of two spaces comes after "answer",
// and the empty thread id comes after "t-1". Text from a reasoning item isn't taken as the answer.
TEST(CodexParse, EventsGiveTheSignals) {
  const std::string events =
      "{\"type\":\"thread.started\",\"thread_id\":\" t-1 \"}\r\n"
      "not json\n"
      "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"thinking\"}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" answer \"}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"  \"}}\n"
      "{\"type\":\"turn.completed\",\"model\":\"gpt-5\"}\n"
      "{\"type\":\"thread.started\",\"thread_id\":\"\"}\n";
  StructuredSignals signals = codex::parse(events);
  EXPECT_EQ(signals.session_id, "t-1");
  EXPECT_EQ(signals.final_text, "answer");
  // The reconnect message stays recorded although the turn completed, so a filled error alone
  // doesn't mean failure; succeeded decides that.
  EXPECT_EQ(signals.error, "Reconnecting... 1/5");
  EXPECT_EQ(signals.model, "gpt-5");
  EXPECT_EQ(signals.succeeded, true);
  EXPECT_FALSE(signals.api_error_status);
}

TEST(CodexParse, Outcome) {
  struct Case {
    const char* events;
    std::optional<bool> succeeded;
    std::optional<std::string> error;
  };
  // A failure outweighs a completed turn in the same output, and an error event with no completed
  // turn counts as failure too. Events that tell no outcome leave succeeded empty, not false.
  const Case cases[] = {
      {"{\"type\":\"turn.completed\"}\n{\"type\":\"turn.failed\",\"error\":{\"message\":\"limit\"}}", false,
       "limit"},
      {"{\"type\":\"error\",\"error\":\"bad\"}", false, "bad"},
      {"{\"type\":\"turn.failed\"}", false, std::nullopt},
      {"{\"type\":\"item.started\"}", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    StructuredSignals signals = codex::parse(c.events);
    EXPECT_EQ(signals.succeeded, c.succeeded) << c.events;
    EXPECT_EQ(signals.error, c.error) << c.events;
  }
}

TEST(CodexErrorMessage, FirstUsableText) {
  // The nested message comes first, then the outer one, and blank text counts as missing. An error
  // object without a message gives nothing, not its JSON text.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"error":{"message":" inner "},"message":"outer"})", "inner"},
      {R"({"error":{"message":" "},"message":"outer"})", "outer"},
      {R"({"error":" plain "})", "plain"},
      {R"({"error":{"code":1}})", std::nullopt},
      {R"({"message":5})", std::nullopt},
  };
  for (const auto& [event, message] : cases) {
    EXPECT_EQ(codex::error_message(nlohmann::json::parse(event)), message) << event;
  }
}

// A server without an enabled field counts as enabled. A disabled one is skipped before its name
// is checked, which is why "bad name" causes no refusal.
TEST(CodexMcpOverrides, TurnsOffEveryEnabledServer) {
  auto args = codex::mcp_server_overrides(
      " [{\"name\":\"docs\",\"enabled\":true},{\"name\":\"bad name\",\"enabled\":false},{\"name\":\"git_hub-2\"}] \n");
  ASSERT_TRUE(args) << args.error().full_message();
  EXPECT_EQ(*args, (Args{"-c", "mcp_servers.docs.enabled=false", "-c", "mcp_servers.git_hub-2.enabled=false"}));
  EXPECT_EQ(codex::mcp_server_overrides("[]"), Args{});
}

// One unusable entry refuses the whole listing, even after a good one such as "ok"; a partial list
// would leave a server running unnoticed.
TEST(CodexMcpOverrides, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"servers\":[]}", "`codex mcp list --json` did not print a JSON list"},
      {"No MCP servers configured", "`codex mcp list --json` did not print a JSON list"},
      {"[{\"enabled\":true}]", "an MCP server in `codex mcp list --json` has no name"},
      {"[\"docs\"]", "an MCP server in `codex mcp list --json` has no name"},
      {"[{\"name\":\"ok\"},{\"name\":\"my \\\"server\\\"\"}]",
       "MCP server name \"my \\\"server\\\"\" cannot be turned off safely; rename it to letters, digits, '-' or "
       "'_'"},
      {"[{\"name\":\"\"}]",
       "MCP server name \"\" cannot be turned off safely; rename it to letters, digits, '-' or '_'"},
  };
  for (const auto& [listing, message] : cases) {
    auto args = codex::mcp_server_overrides(listing);
    ASSERT_FALSE(args) << listing;
    EXPECT_EQ(args.error().message(), message) << listing;
  }
}

class CodexConfiguredArgsTest : public ::testing::Test {
 protected:
  // The script first writes two lines to the file "seen", its arguments joined by spaces and the
  // two environment values run together, and then runs the given body.
  void fake_codex(const std::string& body) {
    corvandel::testing::write_script(exe_, "printf '%s\\n' \"$*\" \"$NO_COLOR$CORVANDEL_AUTOMATION\" > '" +
                                    (dir_ / "seen").string() + "'\n" + body);
  }
  Result<Args> configured() { return CodexDriver().configured_args(exe_, dir_.path(), cancel_); }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path exe_ = dir_ / "codex";
  std::atomic<bool> cancel_{false};
};

TEST_F(CodexConfiguredArgsTest, ListsTheServersOfTheInstalledTool) {
  fake_codex("echo '[{\"name\":\"docs\"}]'\n");
  auto args = configured();
  ASSERT_TRUE(args) << args.error().full_message();
  EXPECT_EQ(*args, (Args{"-c", "mcp_servers.docs.enabled=false"}));
  std::string features;
  for (const std::string& arg : kFeatures) features += arg + " ";
  // The "11" is NO_COLOR and CORVANDEL_AUTOMATION, each set to 1. The space the loop leaves after
  // the last feature separates it from "mcp".
  EXPECT_EQ(corvandel::testing::read_file(dir_ / "seen"), features + "mcp list --json\n11\n");
}

TEST_F(CodexConfiguredArgsTest, AListingThatDidNotFinishCleanlyIsRefused) {
  // The first two scripts print a complete, valid list before they fail, so the exit status must
  // be checked as well as the text. Octal 377 is the byte 0xFF, which can't occur in UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"echo '[]'; exit 1", "`codex mcp list --json` did not finish cleanly"},
      {"echo '[]'; kill -9 $$", "`codex mcp list --json` did not finish cleanly"},
      {"printf '[\"\\377\"]'", "`codex mcp list --json` printed invalid UTF-8"},
  };
  for (const auto& [body, message] : cases) {
    fake_codex(std::string(body) + "\n");
    auto args = configured();
    ASSERT_FALSE(args) << body;
    EXPECT_EQ(args.error().message(), message) << body;
  }
  // The tool works again here, which leaves cancellation as the only cause of the failure. The
  // flag is not reset, so this case has to come last.
  fake_codex("echo '[]'\n");
  cancel_.store(true);
  auto cancelled = configured();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "`codex mcp list --json` did not finish cleanly");
}

// No script is written to this path. The error about starting must come through as it is, without
// wording about the listing.
TEST_F(CodexConfiguredArgsTest, AStartFailureIsReturnedUnchanged) {
  auto args = CodexDriver().configured_args(dir_ / "missing", dir_.path(), cancel_);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message(), "Could not start the configured executable");
}

}  // namespace
}  // namespace corvandel::provider_driver
