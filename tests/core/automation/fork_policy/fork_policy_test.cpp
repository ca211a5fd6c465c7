/*
 * Checks the way from an automation's fork settings to what happens with its worktree. Settings
 * are read from JSON, with defaults for absent keys, and plan() combines them with the run's id
 * and name into a branch name, an isolation flag and the cleanup rule. removes_worktree() then
 * decides from that plan and from whether the run exited. The functions are called on plain
 * values, so no repository or store is needed.
 */
#include "core/automation/fork_policy/fork_policy.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::automations::fork_policy {
namespace {

// The settings read from the text and written again, or the error.
std::string read_and_write(std::string_view text) {
  // Parsing and reading can each fail. The first error is returned as text in place of the JSON,
  // so one expected string per case covers success and failure alike.
  auto value = util::parse_strict(text);
  if (!value) return value.error().full_message();
  auto settings = read_fork_settings(*value);
  if (!settings) return settings.error().full_message();
  return util::to_compact(nlohmann::ordered_json(*settings));
}

TEST(ForkSettingsJson, ReadsEachKeyWithItsDefault) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // An absent key takes its default, but an explicit null is an error. The output puts policy
  // before cleanup, whatever the order of the input.
  const Case cases[] = {
      {"{}", R"({"policy":"new_worktree","cleanup":"always_keep"})"},
      {R"({"policy":"new_branch"})", R"({"policy":"new_branch","cleanup":"always_keep"})"},
      {R"({"cleanup":"always_delete"})", R"({"policy":"new_worktree","cleanup":"always_delete"})"},
      {R"({"cleanup":"keep_on_failure","policy":"in_place"})", R"({"policy":"in_place","cleanup":"keep_on_failure"})"},
      // Other keys are skipped and gone once written.
      {R"({"policy":"in_place","note":1})", R"({"policy":"in_place","cleanup":"always_keep"})"},
      {R"({"policy":"in-place"})",
       "field `policy`: unknown variant `in-place`, expected one of `in_place`, `new_worktree`, `new_branch`"},
      {R"({"cleanup":"never"})",
       "field `cleanup`: unknown variant `never`, expected one of `always_keep`, `keep_on_failure`, `always_delete`"},
      {R"({"cleanup":1})", "field `cleanup`: invalid type: integer `1`, expected variant identifier"},
      {R"({"policy":null})", "field `policy`: invalid type: null, expected variant identifier"},
      {R"({"policy":"in_place","policy":"new_branch"})", "duplicate field `policy`"},
      {R"(["in_place","always_keep"])", "invalid type: sequence, expected struct ForkSettings"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_and_write(c.text), c.expected) << c.text;
}

TEST(ForkPolicySlug, KeepsAsciiLettersAndDigitsWithSingleHyphens) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Letters outside ASCII act as separators: in "café bar" the é and the space together become one
  // hyphen, giving "caf-bar". A name with nothing left becomes "run". The limit is 40 characters,
  // and a hyphen left at the end by the cut is dropped: 39 times b and a hyphen would be 40, so 39
  // remain.
  const Case cases[] = {
      {"Weekly: Refresh DEPS!!", "weekly-refresh-deps"},
      {"  2nd   run ", "2nd-run"},
      {"\u00c9t\u00e9 \u2014 \u2603!", "t"},
      {"\u00c9\u00e9 \u2014 \u2603!", "run"},
      {"", "run"},
      {"---", "run"},
      {"caf\u00e9 bar", "caf-bar"},
      {std::string(60, 'A'), std::string(40, 'a')},
      {std::string(39, 'b') + " more letters", std::string(39, 'b')},
      {std::string(40, 'c') + "-d", std::string(40, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.expected) << c.name;
}

TEST(ForkPolicyPlan, NamesTheBranchAfterTheRunAndCopiesCleanup) {
  const std::string run_id = "0123abcd-89ef-4a5b-8c6d-0123456789ef";
  struct Case {
    ForkSettings settings;
    ForkPlan expected;
  };
  // In place there is no branch, yet the cleanup rule is copied as it stands, even AlwaysDelete.
  // Only the new-branch policy puts the name's slug before the run id.
  const Case cases[] = {
      {{ForkPolicy::InPlace, CleanupPolicy::AlwaysDelete}, {std::nullopt, false, CleanupPolicy::AlwaysDelete}},
      {{ForkPolicy::NewWorktree, CleanupPolicy::AlwaysKeep},
       {"corvandel/automation/" + run_id, true, CleanupPolicy::AlwaysKeep}},
      {{ForkPolicy::NewBranch, CleanupPolicy::KeepOnFailure},
       {"corvandel/automation/weekly-refresh-deps/" + run_id, true, CleanupPolicy::KeepOnFailure}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.settings, run_id, "Weekly: Refresh DEPS!!"), c.expected) << policy_word(c.settings.policy);
  }
}

TEST(ForkPolicyPlan, RemovesOnlyIsolatedWorktreesAsTheCleanupSays) {
  const std::string run_id = "r";
  auto removes = [&](ForkPolicy policy, CleanupPolicy cleanup, bool exited) {
    return removes_worktree(plan({policy, cleanup}, run_id, "n"), exited);
  };
  // The flag for isolation outweighs the cleanup rule, so a run in place never loses its folder,
  // even with AlwaysDelete.
  EXPECT_FALSE(removes(ForkPolicy::InPlace, CleanupPolicy::AlwaysDelete, true));
  EXPECT_FALSE(removes(ForkPolicy::NewWorktree, CleanupPolicy::AlwaysKeep, true));
  EXPECT_TRUE(removes(ForkPolicy::NewWorktree, CleanupPolicy::KeepOnFailure, true));
  // KeepOnFailure is the one rule here that depends on the last argument: true removes the
  // worktree, as above, and false keeps it. AlwaysDelete removes it even for false.
  EXPECT_FALSE(removes(ForkPolicy::NewBranch, CleanupPolicy::KeepOnFailure, false));
  EXPECT_TRUE(removes(ForkPolicy::NewBranch, CleanupPolicy::AlwaysDelete, false));
}

}  // namespace
}  // namespace corvandel::automations::fork_policy
