/*
 * Checks how a permission request's options, the mode and the tool kind come down to the one
 * option id sent back. The first test hands JSON option lists straight to option_for_decision,
 * once for a yes and once for a no. The second runs choose_option over pairs of mode and tool kind
 * against one fixed list. Both print the choice through shown, so a missing choice compares as
 * "none".
 */
#include "core/conversations/acp/permission.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel::acp {
namespace {

using nlohmann::json;

std::string shown(const std::optional<std::string>& option) { return option.value_or("none"); }

// The ids tell the kinds apart: a1 can only come from allow_once and r1 from reject_once, while aa
// or ra in a result would mean that a lasting option was taken.
const json kOnceBoth = json::parse(R"([
  {"optionId":"a1","kind":"allow_once","name":"Allow"},
  {"optionId":"aa","kind":"allow_always"},
  {"optionId":"r1","kind":"reject_once"},
  {"optionId":"ra","kind":"reject_always"}])");

TEST(AcpPermission, DecisionPicksTheOnceOptionsAndNeverAllowAlways) {
  struct Case {
    const char* name;
    json options;
    const char* allow;
    const char* deny;
  };
  // A yes without a usable allow-once option turns into a rejection: with only aa and r1 on offer,
  // true gives r1, not aa. A lasting rejection serves only when no reject_once is there.
  const Case cases[] = {
      {"all kinds", kOnceBoth, "a1", "r1"},
      {"always-allow and reject-once", json::parse(R"([{"optionId":"aa","kind":"allow_always"},
                                                        {"optionId":"r1","kind":"reject_once"}])"),
       "r1", "r1"},
      {"only reject-always", json::parse(R"([{"optionId":"ra","kind":"reject_always"}])"), "ra", "ra"},
      {"only allow-always", json::parse(R"([{"optionId":"aa","kind":"allow_always"}])"), "none", "none"},
      // The first allow-once option decides, even when its id is no text.
      {"first allow-once id not a text", json::parse(R"([{"optionId":7,"kind":"allow_once"},
                                                         {"optionId":"a2","kind":"allow_once"},
                                                         {"optionId":"r1","kind":"reject_once"}])"),
       "r1", "r1"},
      {"kinds compared exactly", json::parse(R"([{"optionId":"x","kind":"Allow_Once"},"allow_once",null,
                                                 {"optionId":"r","kind":"reject_once"}])"),
       "r", "r"},
      {"no options", json::array(), "none", "none"},
      {"options not a list", json{{"optionId", "a1"}, {"kind", "allow_once"}}, "none", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(option_for_decision(true, c.options)), c.allow) << c.name;
    EXPECT_EQ(shown(option_for_decision(false, c.options)), c.deny) << c.name;
  }
}

TEST(AcpPermission, ModeAndToolKindDecide) {
  struct Case {
    const char* mode;
    std::optional<std::string> kind;
    const char* expected;
  };
  // "full" allows even a missing kind, "auto" adds edit and move to read, think and search, and
  // the other modes allow just those three. Case matters: "Full" is not "full".
  const Case cases[] = {
      {"full", "read", "a1"},   {"auto", "read", "a1"},    {"ask", "read", "a1"},
      {"full", "think", "a1"},  {"auto", "think", "a1"},   {"", "think", "a1"},
      {"full", "search", "a1"}, {"auto", "search", "a1"},  {"plan", "search", "a1"},
      {"full", "edit", "a1"},   {"auto", "edit", "a1"},    {"plan", "edit", "r1"},
      {"full", "move", "a1"},   {"auto", "move", "a1"},    {"", "move", "r1"},
      {"full", "execute", "a1"}, {"auto", "execute", "r1"}, {"plan", "execute", "r1"},
      {"full", std::nullopt, "a1"}, {"auto", std::nullopt, "r1"}, {"", std::nullopt, "r1"},
      {"Full", "execute", "r1"}, {"auto", "Edit", "r1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(choose_option(c.mode, c.kind, kOnceBoth)), c.expected)
        << "mode " << c.mode << " kind " << c.kind.value_or("(none)");
  }
  // Even "full" can only pick from what the agent offered.
  EXPECT_EQ(shown(choose_option("full", "read", json::array())), "none");
}

}  // namespace
}  // namespace corvandel::acp
