#include "core/automation/fork_policy/fork_policy.h"

#include <nlohmann/json.hpp>

namespace corvandel::automations::fork_policy {

std::string_view policy_word(ForkPolicy) { return "new_worktree"; }
std::string_view cleanup_word(CleanupPolicy) { return "always_keep"; }
void to_json(nlohmann::ordered_json&, const ForkSettings&) {}
Result<ForkSettings> read_fork_settings(const nlohmann::json&) { return fail("not built yet"); }
ForkPlan plan(const ForkSettings&, std::string_view, std::string_view) { return {}; }
std::string slug(std::string_view) { return "run"; }
bool removes_worktree(const ForkPlan&, bool) { return false; }

}  // namespace corvandel::automations::fork_policy
