/*
 * Checks both directions of the Claude driver: a DriverRequest becomes an argument list, standard
 * input and a session id, and the tool's printed JSON becomes StructuredSignals. The prompt
 * travels on standard input and not among the arguments. Identifiers are checked before they reach
 * the command line, so one table of refusals is run through the Claude and Codex drivers alike. No
 * test here starts a real tool.
 */
#include "core/agents/provider_driver/claude.h"

#include <gtest/gtest.h>

#include "core/agents/provider_driver/codex.h"
#include "core/base/util/uuid.h"

namespace corvandel::provider_driver {
namespace {

using Args = std::vector<std::string>;

TEST(ClaudeInvocation, NewTurnGetsAFreshSessionId) {
  // The braces give, in order, working folder, prompt, allowed commands, session id to resume and
  // model.
  DriverRequest request{"/work/project", "fix the bug", {}, std::nullopt, std::nullopt};
  auto invocation = ClaudeDriver().invocation(request);
  ASSERT_TRUE(invocation) << invocation.error().full_message();
  ASSERT_TRUE(invocation->session_id);
  const std::string id = *invocation->session_id;
  EXPECT_TRUE(util::is_uuid(id));
  // Index 14 comes after eight digits, a hyphen, four digits and a hyphen (8+1+4+1), which makes
  // it the UUID's version digit; 4 marks a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id, util::Uuid::parse(id)->to_string());  // lower case
  EXPECT_EQ(invocation->argv,
            (Args{"-p", "--output-format", "json", "--session-id", id, "--permission-mode", "dontAsk",
                  "--allowedTools", "Read,Glob,Grep,Edit,Write", "--setting-sources", "user", "--strict-mcp-config"}));
  EXPECT_EQ(invocation->stdin, "fix the bug");
  // The same request must give another id, or two new turns would share one session.
  EXPECT_NE(ClaudeDriver().invocation(request)->session_id, id);
}

TEST(ClaudeInvocation, ResumeAndModel) {
  DriverRequest request{"/work", "go", {{"npm", "test"}}, "sess_1.a-b", "claude-opus-4/x:1"};
  auto invocation = ClaudeDriver().invocation(request);
  ASSERT_TRUE(invocation) << invocation.error().full_message();
  EXPECT_EQ(invocation->argv,
            (Args{"-p", "--output-format", "json", "--resume", "sess_1.a-b", "--permission-mode", "dontAsk",
                  "--allowedTools", "Read,Glob,Grep,Edit,Write,Bash(npm test)", "--setting-sources", "user",
                  "--strict-mcp-config", "--model", "claude-opus-4/x:1"}));
  EXPECT_EQ(invocation->session_id, "sess_1.a-b");
}

// Neither path exists, so an attempt to start the tool would fail; an empty list shows that none
// was made.
TEST(ClaudeConfiguredArgs, NoneAndNothingRuns) {
  std::atomic<bool> cancel{false};
  EXPECT_EQ(ClaudeDriver().configured_args("/nonexistent/claude", "/nonexistent", cancel), Args{});
}

TEST(DriverInvocation, RefusesIdentifiersThatCouldBecomeOptions) {
  struct Case {
    std::optional<std::string> session_id;
    std::optional<std::string> model;
    const char* error;  // nullptr: accepted
  };
  // Each length limit is tested on both sides: 128 characters pass and 129 fail for a session id,
  // 100 and 101 for a model. A slash is allowed in a model name but not in a session id.
  const Case cases[] = {
      {"-resume", std::nullopt, "invalid provider session id"},
      {std::string(129, 'a'), std::nullopt, "invalid provider session id"},
      {"two words", std::nullopt, "invalid provider session id"},
      {"", std::nullopt, "invalid provider session id"},
      {"a/b", std::nullopt, "invalid provider session id"},
      {std::string(128, 'a'), std::nullopt, nullptr},
      {std::nullopt, "gpt 5", "invalid model name"},
      {std::nullopt, std::string(101, 'm'), "invalid model name"},
      {std::nullopt, "-m", "invalid model name"},
      {std::nullopt, std::string(100, 'm'), nullptr},
      {std::nullopt, "openrouter/anthropic:claude-4.5_x", nullptr},
  };
  const ClaudeDriver claude;
  const CodexDriver codex;
  for (const Case& c : cases) {
    DriverRequest request{"/w", "p", {}, c.session_id, c.model};
    for (const ProviderDriver* driver : {static_cast<const ProviderDriver*>(&claude),
                                         static_cast<const ProviderDriver*>(&codex)}) {
      auto invocation = driver->invocation(request);
      if (c.error) {
        ASSERT_FALSE(invocation) << c.session_id.value_or("") << c.model.value_or("");
        EXPECT_EQ(invocation.error().message(), c.error);
      } else {
        EXPECT_TRUE(invocation) << c.session_id.value_or("") << c.model.value_or("");
      }
    }
  }
}

// A command is joined with spaces into one rule, so an argument that holds a space or a quote, or
// is empty, would lose its bounds. Such commands are left out, as is the empty one, and the rest
// still become rules.
TEST(ClaudeAllowedTools, OnlyPlainCommandsBecomeBashRules) {
  const std::vector<Args> commands = {
      {"npm", "test"}, {"echo", "two words"}, {"echo", "it's"}, {}, {"make", ""},
      {"cargo", "test", "--features=a+b", "user@host:/x%"}};
  EXPECT_EQ(claude::allowed_tools(commands),
            "Read,Glob,Grep,Edit,Write,Bash(npm test),Bash(cargo test --features=a+b user@host:/x%)");
}

// The result object wins over the earlier system object, whose session id must not leak into the
// signals. The carriage return and the log line after it do no harm.
TEST(ClaudeParse, ChoosesTheResultObject) {
  const std::string lines =
      "{\"type\":\"system\",\"session_id\":\"early\"}\n"
      "{\"type\":\"result\",\"is_error\":false,\"result\":\" done \",\"session_id\":\"s-1\"}\r\n"
      "trailing log line\n";
  StructuredSignals signals = claude::parse(lines);
  EXPECT_EQ(signals.final_text, "done");
  EXPECT_EQ(signals.session_id, "s-1");
  EXPECT_EQ(signals.succeeded, true);
  EXPECT_FALSE(signals.error);

  // A single object is taken whatever its type.
  EXPECT_EQ(claude::parse("  {\"result\":\"whole\"}  ").final_text, "whole");
  // With several lines and no result object nothing is chosen, so the signals stay at their
  // defaults.
  EXPECT_EQ(claude::parse("not json\n{\"type\":\"assistant\"}\n"), StructuredSignals{});
  EXPECT_EQ(claude::parse(""), StructuredSignals{});
}

TEST(ClaudeParse, ErrorsAndStatus) {
  struct Case {
    const char* output;
    std::optional<bool> succeeded;
    std::optional<std::string> error;
    std::optional<std::string> final_text;
    // A status must be a JSON number that fits 16 bits: 70000, -1 and the string "429" all leave
    // it empty and are not wrapped or converted.
    std::optional<std::uint16_t> status;
  };
  // The first case fails although is_error is false, because its subtype names an error, whose
  // underscores become spaces. A blank result falls back to the error object's message.
  const Case cases[] = {
      {R"({"type":"result","is_error":false,"subtype":"error_max_turns"})", false, "error max turns", {}, {}},
      {R"({"type":"result","is_error":true,"result":" quota ","api_error_status":429})", false, "quota", {}, 429},
      {R"({"type":"result","is_error":true,"result":" ","error":{"message":"overloaded"}})", false, "overloaded",
       {}, {}},
      {R"({"type":"error"})", false, "", {}, {}},
      {R"({"type":"result","result":"ok","api_error_status":70000})", {}, {}, "ok", {}},
      {R"({"type":"result","is_error":"no","result":"ok","api_error_status":"429"})", {}, {}, "ok", {}},
      {R"({"type":"result","is_error":false,"result":"ok","api_error_status":-1})", true, {}, "ok", {}},
  };
  for (const Case& c : cases) {
    StructuredSignals signals = claude::parse(c.output);
    EXPECT_EQ(signals.succeeded, c.succeeded) << c.output;
    EXPECT_EQ(signals.error, c.error) << c.output;
    EXPECT_EQ(signals.final_text, c.final_text) << c.output;
    EXPECT_EQ(signals.api_error_status, c.status) << c.output;
  }
}

TEST(ClaudeParse, ReportedModelHasTheMostOutputTokens) {
  struct Case {
    const char* usage;
    std::optional<std::string> model;
  };
  // On a tie at 7 tokens the model listed first wins; b-model comes first so that an alphabetical
  // choice would show up. Unusable counts tie in the same way.
  const Case cases[] = {
      {R"({"b-model":{"outputTokens":5},"a-model":{"outputTokens":9}})", "a-model"},
      {R"({"b-model":{"outputTokens":7},"a-model":{"outputTokens":7}})", "b-model"},
      {R"({"b":{"outputTokens":"many"},"a":{"outputTokens":-3}})", "b"},
      {R"({" spaced ":{"outputTokens":1}})", " spaced "},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string output = std::string(R"({"type":"result","modelUsage":)") + c.usage + "}";
    EXPECT_EQ(claude::parse(output).model, c.model) << c.usage;
  }
}

}  // namespace
}  // namespace corvandel::provider_driver
