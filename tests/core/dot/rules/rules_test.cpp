/*
 * Checks the system prompt's shape: a fixed opening, then exactly nine numbered lines with nothing
 * after them, and the full wording of the first rule.
 */
#include "core/dot/rules/rules.h"

#include <string>

#include <gtest/gtest.h>

namespace corvandel::dot::rules {
namespace {

TEST(SystemPrompt, OpensWithWhoDotIsThenNineNumberedRuleLines) {
  const std::string text = system_prompt();
  const std::string head =
      "You are dot, the brain on top of Corvandel. The user gives you a task in one sentence. You decide, dispatch, "
      "verify and report. You never write code yourself.\n\nRules:\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  size_t at = head.size();
  for (int number = 1; number <= 9; ++number) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << number;
    // Three characters cover one digit, the full stop and the blank, so a rule numbered 10 would
    // need a longer comparison as well as a higher loop bound.
    EXPECT_EQ(text.substr(at, 3), std::to_string(number) + ". ") << text.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_EQ(at, text.size()) << "ends with the ninth rule's line feed";
  EXPECT_NE(text.find("\n1. Plain words. Say what happened the way you would tell a friend: \"4 files changed, "
                      "tests pass.\" Never paste logs, stack traces or JSON at the user.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace corvandel::dot::rules
