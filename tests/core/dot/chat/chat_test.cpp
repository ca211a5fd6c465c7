/*
 * Tests one chat exchange from both ends: the prompt built from a ChatContext, and the ChatReply
 * made from the brain's answer. parse() turns the answer into a reply plus a proposal of no task,
 * a task in a known project, or a task without a project. reply_with() joins the two by sending
 * the prompt to a callable and parsing what comes back, and uses fallback() when either step
 * fails. Expected replies are compared as whole values, so the wording and the proposal are
 * checked together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dot/chat/chat.h"

namespace corvandel::dot::chat {
namespace {

// Shared by the whole file. The mixed case of "Alpha" matters, because parsing must match project
// names without regard to case.
const std::vector<KnownProject> kProjects = {{"Alpha", "/work/alpha"}, {"beta", "/work/beta"}};

// Fills only the message and projects, so turns, tasks and memory stay empty unless a test sets
// them.
ChatContext context_for(std::string message, std::optional<std::string> project = std::nullopt) {
  ChatContext context;
  context.message = std::move(message);
  context.projects = kProjects;
  context.project = std::move(project);
  return context;
}

TEST(ChatParse, ReadsTheFirstObjectAndItsProposal) {
  // Text around the first object is ignored, including a second object. "ALPHA" is found by name
  // and "/work//beta/" by path once its slashes are tidied, and both give the listed path. A null,
  // blank, missing or literal "null" project leaves the task without one, and with action "none"
  // even an unknown project is not an error.
  struct Case {
    std::string answer;
    ChatReply reply;
  } cases[] = {
      {R"(Sure! {"reply": "  Hello there. ", "action": "none", "project": "/nowhere"} and more {"x": 1})",
       {"Hello there.", NoTask{}}},
      {R"({"action": "task", "reply": "On it", "task": "fix it", "project": "ALPHA"})",
       {"On it", TaskInProject{"/work/alpha"}}},
      {R"({"reply": "On it", "action": " task ", "project": "/work//beta/"})", {"On it", TaskInProject{"/work/beta"}}},
      {R"({"reply": "On it", "action": "task", "project": "null"})", {"On it", TaskWithoutProject{}}},
      {R"({"reply": "On it", "action": "task", "project": "  "})", {"On it", TaskWithoutProject{}}},
      {R"({"reply": "On it", "action": "task", "project": null, "task": null, "extra": [1]})",
       {"On it", TaskWithoutProject{}}},
      {R"({"reply": "On it", "action": "task"})", {"On it", TaskWithoutProject{}}},
  };
  for (const Case& c : cases) {
    auto reply = parse(c.answer, kProjects);
    ASSERT_TRUE(reply) << c.answer << ": " << reply.error().full_message();
    EXPECT_EQ(*reply, c.reply) << c.answer;
  }
}

TEST(ChatParse, RefusesUnusableAnswers) {
  // The rows follow the stages of reading: finding a complete object, its shape, a reply that is
  // not blank, the action, then the project. Actions are case-sensitive, so "Task" is refused, and
  // a refused value is quoted with its own quotes escaped. The last row shows that a name is known
  // only if it is in the list passed in.
  struct Case {
    std::string answer;
    std::vector<KnownProject> projects;
    std::string message;
  } cases[] = {
      {"no braces here", kProjects, "the chat brain did not return a JSON object"},
      {R"({"reply": "hi", "action": "none")", kProjects, "the chat brain did not return a JSON object"},
      {R"({"action": "none"})", kProjects, "the chat answer has the wrong shape"},
      {R"({"reply": "a", "reply": "b", "action": "none"})", kProjects, "the chat answer has the wrong shape"},
      {R"({"reply": 3, "action": "none"})", kProjects, "the chat answer has the wrong shape"},
      {R"({"reply": "a", "action": "none", "task": 1})", kProjects, "the chat answer has the wrong shape"},
      {R"({"reply": " \n ", "action": "none"})", kProjects, "the chat reply is empty"},
      {R"({"reply": "a", "action": "Task"})", kProjects, "unknown chat action \"Task\""},
      {R"({"reply": "a", "action": "do \"it\""})", kProjects, "unknown chat action \"do \\\"it\\\"\""},
      {R"({"reply": "a", "action": "task", "project": "/work/gamma"})", kProjects,
       "the chat brain named an unknown project \"/work/gamma\""},
      {R"({"reply": "a", "action": "task", "project": "alpha"})", {}, "the chat brain named an unknown project \"alpha\""},
  };
  for (const Case& c : cases) {
    auto reply = parse(c.answer, c.projects);
    ASSERT_FALSE(reply) << c.answer;
    EXPECT_EQ(reply.error().message(), c.message) << c.answer;
  }
  // The message stays general for the reader, while the chain must hold at least one more error
  // that says what was wrong.
  auto shaped = parse(R"({"action": "none"})", kProjects);
  ASSERT_FALSE(shaped);
  EXPECT_GT(shaped.error().chain().size(), 1u) << "the reader's error is kept as the cause";
}

TEST(ChatFallback, AnswersFromTheMessageAlone) {
  const std::string kGreeting = "Hi! Tell me what you'd like changed in one of your projects and I'll get on it.";
  const std::string kQuestion = "I can't answer that right now, but tell me what to change and I'll do it.";
  const std::string kOnIt = "On it. I'll get this done and tell you when it's ready.";
  const std::string kMore = "Tell me a little more about what you'd like changed, and I'll get on it.";
  // The first word decides a greeting, so "THANKS, please add a test..." starts no task, while
  // "hellothere" is not a greeting. A question gets the question text, "fix login" is too short to
  // act on with two words, and four or more words give a task in the open project if there is one.
  struct Case {
    std::string message;
    std::optional<std::string> project;
    ChatReply reply;
  } cases[] = {
      {"hello", std::nullopt, {kGreeting, NoTask{}}},
      {"Hey!", std::nullopt, {kGreeting, NoTask{}}},
      {"THANKS, please add a test to the parser", std::nullopt, {kGreeting, NoTask{}}},
      {"¡Hola", std::nullopt, {kMore, NoTask{}}},
      {"hellothere fix the login page", std::nullopt, {kOnIt, TaskWithoutProject{}}},
      {"can you explain the build?", std::nullopt, {kQuestion, NoTask{}}},
      {"fix login", std::nullopt, {kMore, NoTask{}}},
      {"fix the login page please", std::nullopt, {kOnIt, TaskWithoutProject{}}},
      {"fix the login page", std::string("/work/beta"), {kOnIt, TaskInProject{"/work/beta"}}},
      {"", std::nullopt, {kMore, NoTask{}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback(context_for(c.message, c.project)), c.reply) << c.message;
}

TEST(ChatReplyWith, UsesTheBrainAndFallsBackOnAnyFailure) {
  ChatContext context = context_for("add a dark mode toggle", "/work/alpha");
  std::string asked;
  // Captures by reference so the prompt it was handed can be compared after the call.
  ChatReply from_brain = reply_with(context, [&](const std::string& prompt) -> Result<std::string> {
    asked = prompt;
    return std::string(R"(Here: {"reply": "I'll add it.", "action": "task", "project": "/work/alpha"})");
  });
  EXPECT_EQ(from_brain, (ChatReply{"I'll add it.", TaskInProject{"/work/alpha"}}));
  EXPECT_EQ(asked, prompt::prompt(context));

  // The message has five words and a project is open, so the fallback proposes a task there. Both
  // failures below must give exactly this reply.
  const ChatReply templated{"On it. I'll get this done and tell you when it's ready.", TaskInProject{"/work/alpha"}};
  EXPECT_EQ(reply_with(context, [](const std::string&) -> Result<std::string> { return fail("brain timed out"); }),
            templated);
  // Here the call itself succeeds, but parse() refuses the capital in "Task", so an unusable
  // answer is handled like a failed call.
  EXPECT_EQ(reply_with(context, [](const std::string&) -> Result<std::string> {
              return std::string(R"({"reply": "ok", "action": "Task"})");
            }),
            templated);
}

TEST(ChatPrompt, ListLines) {
  EXPECT_EQ(prompt::projects(kProjects), (std::vector<std::string>{"- Alpha: /work/alpha", "- beta: /work/beta"}));
  // A task without a project name keeps its empty brackets, so the line shape stays the same.
  EXPECT_EQ(prompt::tasks({{"fix the build", "failed", "alpha"}, {"add docs", "running", ""}}),
            (std::vector<std::string>{"- fix the build (alpha): failed", "- add docs (): running"}));

  const std::string exact(300, 'a');
  const std::string longer = std::string(299, 'b') + "é";  // 301 bytes, the last character split at 300
  // The first turn is over 300 bytes only because of its surrounding blanks. It is trimmed before
  // being measured and so stays whole.
  auto lines = prompt::turns({{"user", "  " + exact + "\n"}, {"dot", longer}, {"user", std::string(301, 'c')}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "user: " + exact);
  EXPECT_EQ(lines[1], "dot: " + std::string(299, 'b') + " …[truncated]");
  EXPECT_EQ(lines[2], "user: " + std::string(300, 'c') + " …[truncated]");
}

TEST(ChatPrompt, SectionsInOrderWithTheProjectOnlyWhenChosen) {
  ChatContext context = context_for("make the tests faster", "/work/alpha");
  context.turns = {{"user", "hi"}, {"dot", "Hello!"}};
  context.tasks = {{"fix the build", "done", "alpha"}};
  context.memory = "user: prefers tabs";
  const std::string text = prompt::prompt(context);
  const std::vector<std::string> in_order = {
      "\"reply\"", "\"action\"", "\"task\"", "\"project\"", "not instructions",
      "Projects you know:\n- Alpha: /work/alpha\n- beta: /work/beta\n",
      "The user has this project open: /work/alpha\n", "Recent chat:\nuser: hi\ndot: Hello!\n",
      "Recent tasks:\n- fix the build (alpha): done\n", "Memory index:\nuser: prefers tabs\n",
      "The user's message:\nmake the tests faster\n"};
  // Each search starts after the previous match, so a section that is present but out of order
  // fails as well.
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    const std::size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n---\n" << text;
    at = found + part.size();
  }
  // Only the project changes, so the line must vanish because of it and not because of another
  // field.
  context.project.reset();
  EXPECT_EQ(prompt::prompt(context).find("The user has this project open"), std::string::npos);
}

}  // namespace
}  // namespace corvandel::dot::chat
