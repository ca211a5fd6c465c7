// Where an automation run works (the project folder, or a fresh worktree on
// a new branch) and what becomes of that worktree afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::automations::fork_policy {

enum class ForkPolicy { InPlace, NewWorktree, NewBranch };
enum class CleanupPolicy { AlwaysKeep, KeepOnFailure, AlwaysDelete };

// "in_place", "new_worktree", "new_branch".
std::string_view policy_word(ForkPolicy policy);
// "always_keep", "keep_on_failure", "always_delete".
std::string_view cleanup_word(CleanupPolicy cleanup);

struct ForkSettings {
  ForkPolicy policy = ForkPolicy::NewWorktree;
  CleanupPolicy cleanup = CleanupPolicy::AlwaysKeep;

  bool operator==(const ForkSettings&) const = default;
};

// {"policy","cleanup"} in this order.
void to_json(nlohmann::ordered_json& out, const ForkSettings& settings);
// Each key may be missing (its default); other keys are skipped; a variant
// name outside the three of its kind is refused, listing them.
[[nodiscard]] Result<ForkSettings> read_fork_settings(const nlohmann::json& value);

// What one run gets: a worktree on `branch`, or the project folder itself.
struct ForkPlan {
  // Absent when the run works in place.
  std::optional<std::string> branch;
  bool isolated = false;
  CleanupPolicy cleanup = CleanupPolicy::AlwaysKeep;

  bool operator==(const ForkPlan&) const = default;
};

// Branches are "corvandel/automation/<run id>", or with the new-branch
// policy "corvandel/automation/<slug of name>/<run id>".
ForkPlan plan(const ForkSettings& settings, std::string_view run_id, std::string_view automation_name);

// The name's ASCII letters (lower-cased) and digits, every other run of
// characters one "-", none at either end, at most 40 bytes; "run" when
// nothing is left.
std::string slug(std::string_view name);

// Whether the run's worktree goes once the run has its final status:
// never for a run in place; with keep-on-failure only after a run that
// exited on its own with status 0 (`exited`).
bool removes_worktree(const ForkPlan& plan, bool exited);

}  // namespace corvandel::automations::fork_policy
