// Reading the brain's answer: finding the object, parsing and validation.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/dot/plan/plan.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::plan {
namespace {

using model::AgentName;

// Braces inside strings must not count, and an escaped quote must not end a string; otherwise
// "close } and open {" would cut the object short.
TEST(ExtractObject, FindsTheFirstBalancedObject) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The unbalanced case goes to depth 2, back to 1, up to 2 and down to 1 again, so it never
  // closes. The result is then nothing at all: the search does not start over at an inner brace,
  // though {"unbalanced": 1} would be complete by itself. A closer before the first opening brace
  // is skipped.
  const Case cases[] = {
      {R"(Here is the plan: {"a":1} Hope it helps {"b":2})", R"({"a":1})"},
      {R"({"prompt":"close } and open { in text","x":{"y":{}}} trailing })",
       R"({"prompt":"close } and open { in text","x":{"y":{}}})"},
      {R"(x {"p":"say \"}\" then \\"} y)", R"({"p":"say \"}\" then \\"})"},
      {R"(} stray closer first {"a":"é}"})", R"({"a":"é}"})"},
      {R"({"a": {"unbalanced": 1} ... later {"b": 2})", std::nullopt},
      {R"({"p":"never closed})", std::nullopt},
      {"no object at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = extract_object(c.text);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected) << c.text;
  }
}

// Turns success into "ok" and a failure into its full text, so one table can hold accepted and
// refused answers.
std::string parse_result(const std::string& answer) {
  auto plan = parse(answer);
  return plan ? "ok" : plan.error().full_message();
}

// The extra text lands just before the closing brace, so it must be empty or begin with a comma.
std::string answer_with(const std::string& extra) {
  return R"({"project":"/p","agent":"claude","prompt":"do it","done_when":"done")" + extra + "}";
}

TEST(ParsePlan, RefusesWithItsMessages) {
  const std::string schema = "the brain's JSON does not match the plan schema: ";
  struct Case {
    std::string answer;
    std::string expected;
  };
  // Three layers show in the messages: no complete object found, an object that does not fit the
  // schema, and fields that fit but are blank. Whitespace alone counts as blank. test_command may
  // be null or left out, but not blank, so that "no command" has just one meaning.
  const Case cases[] = {
      {"I would rather not plan this.", "the brain did not return a JSON object"},
      {R"({"project":"/p", {"nested)", "the brain did not return a JSON object"},
      {answer_with(R"(,"extra":true)"),
       schema + "unknown field `extra`, expected one of `project`, `agent`, `prompt`, `done_when`, "
                "`test_command`, `kind`"},
      {R"({"project":"/p","prompt":"do it","done_when":"done"})", schema + "missing field `agent`"},
      {R"({"project":"/p","agent":"claude","prompt":"do it","prompt":"again","done_when":"done"})",
       schema + "duplicate field `prompt`"},
      {R"({"project":" \t","agent":"claude","prompt":"do it","done_when":"done"})", "plan.project is empty"},
      {R"({"project":"/p","agent":"claude","prompt":"\n","done_when":"done"})", "plan.prompt is empty"},
      {R"({"project":"/p","agent":"claude","prompt":"do it","done_when":""})", "plan.done_when is empty"},
      {answer_with(R"(,"test_command":"")"), "plan.test_command is empty; use null when there is none"},
      {answer_with(R"(,"test_command":"  ")"), "plan.test_command is empty; use null when there is none"},
      {answer_with(R"(,"test_command":null)"), "ok"},
      {answer_with(""), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.answer), c.expected) << c.answer;

  // A syntax error's own wording is the JSON parser's; only the context is ours.
  std::string broken = parse_result(R"({"project": /p})");
  // rfind with position 0 can match only at the start, so this checks a prefix. The braces balance
  // here, so the object is found and it is the JSON parser that refuses it.
  EXPECT_EQ(broken.rfind(schema, 0), 0u) << broken;
}

// Parsing trims only to test for blank text and then keeps the spaces. The kind stays " tests " as
// well: trimming and checking it is left to validate. The code fence and the braces inside the
// prompt must not disturb the search for the object.
TEST(ParsePlan, KeepsTheBrainsTextAsWritten) {
  auto plan = parse("Sure!\n```json\n" +
                    std::string(R"({"project":" /p ","agent":"codex","prompt":" fix {it} ","done_when":"green",)") +
                    R"("test_command":" go test ./x ","kind":" tests "})" + "\n```\nGood luck.");
  ASSERT_TRUE(plan) << plan.error().full_message();
  EXPECT_EQ(*plan, (Plan{" /p ", AgentName::Codex, " fix {it} ", "green", " go test ./x ", " tests "}));
}

// Builds the plan directly, without parse, so the validation tests can use values that parsing
// does not judge.
Plan plan_for(std::string project, AgentName agent, std::optional<std::string> kind = std::nullopt) {
  return Plan{std::move(project), agent, "do it", "done", std::nullopt, std::move(kind)};
}

// Outer whitespace is removed and then the name must match exactly, including case: " tests "
// becomes "tests", while "Tests" and "testing" become null. An unknown kind is dropped and does
// not refuse the plan. The empty context keeps the project and agent checks out of the way.
TEST(ValidatePlan, KeepsOnlyKindsNamedExactly) {
  struct Case {
    std::optional<std::string> kind;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" tests ", "tests"},      {"\ttests\n", "tests"},   {"Tests", std::nullopt},
      {"testing", std::nullopt}, {"", std::nullopt},       {"security-review", "security-review"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = validate(plan_for("/p", AgentName::Claude, c.kind), PlanContext{});
    ASSERT_TRUE(plan) << c.kind.value_or("null");
    EXPECT_EQ(plan->kind, c.expected) << c.kind.value_or("null");
  }
}

TEST(ValidatePlan, ChecksTheAgentAgainstTheInstalledOnes) {
  // With no installed agents listed there is nothing to compare with, so any agent passes.
  PlanContext none;
  EXPECT_TRUE(validate(plan_for("/p", AgentName::Hermes), none));

  PlanContext two;
  two.agents = {AgentName::Claude, AgentName::Codex};
  EXPECT_TRUE(validate(plan_for("/p", AgentName::Codex), two));
  auto refused = validate(plan_for("/p", AgentName::OpenCode), two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "plan.agent opencode is not installed");

  // The user's choice replaces the brain's before the check. OpenCode is not installed, yet the
  // plan passes because Codex has already taken its place.
  PlanContext chosen = two;
  chosen.agent = AgentName::Codex;
  auto overridden = validate(plan_for("/p", AgentName::OpenCode), chosen);
  ASSERT_TRUE(overridden) << overridden.error().full_message();
  EXPECT_EQ(overridden->agent, AgentName::Codex);

  chosen.agent = AgentName::Kimi;  // the user's choice is checked like the brain's
  auto not_installed = validate(plan_for("/p", AgentName::Claude), chosen);
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(not_installed.error().full_message(), "plan.agent kimi is not installed");
}

TEST(ValidatePlan, ChecksTheProjectAsAPlace) {
  corvandel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directory_symlink(dir / "app", dir / "link");
  const std::string app = (dir / "app").string();

  PlanContext known;
  // Only the link is known, not the folder it points to, so the plain path of app can match only
  // if links are resolved. "other" is never created, which shows that a known project missing from
  // disk does not break the comparison.
  known.projects = {dir / "other", dir / "link"};
  // Four spellings of one place: the real path, a trailing slash, the link, and a detour through
  // "sub", which does not exist.
  for (const std::string& named : {app, app + "/", (dir / "link").string(), app + "/./sub/.."}) {
    auto plan = validate(plan_for(named, AgentName::Claude), known);
    ASSERT_TRUE(plan) << named << ": " << plan.error().full_message();
    EXPECT_EQ(plan->project, named);  // accepted as the brain wrote it
  }
  // "app2" begins with the path of a known project but is a different place, so comparing prefixes
  // would wrongly accept it.
  auto refused = validate(plan_for(app + "2", AgentName::Claude), known);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "plan.project " + app + "2 is not a known project");

  // An empty project list turns the check off, as it does for agents.
  EXPECT_TRUE(validate(plan_for("/anywhere", AgentName::Claude), PlanContext{}));

  PlanContext chosen = known;
  chosen.project = dir / "link";
  auto overwritten = validate(plan_for("/somewhere/else", AgentName::Claude), chosen);
  ASSERT_TRUE(overwritten) << overwritten.error().full_message();
  // The chosen project is written in as the user gave it, so the link stays a link and is not
  // replaced by its target.
  EXPECT_EQ(overwritten->project, (dir / "link").string());
}

}  // namespace
}  // namespace corvandel::dot::plan
