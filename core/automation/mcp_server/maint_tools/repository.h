// Which repositories this machine maintains: the folder
// `maintenance/owner--name` of the home holds a valid `policy.json` naming
// the repository and an `intake.json`. Only reads; and the
// get_repository_status tool over it, the job store and GitHub.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/automation/mcp_server/maint_tools/context.h"

namespace corvandel::mcp_server::maint_tools::repository {

struct Enrollment {
  // owner/name in the policy's spelling: the canonical name.
  std::string repository, revision;
  // The policy's providers in its order: "codex", "claude".
  std::vector<std::string> providers;
  // The admission label an issue must carry.
  std::string label = "maintenance";
  std::uint64_t repository_id = 0;
};

// The repository's folder: the exact `owner--name`, else the first entry
// whose name differs only in ASCII letter case; none otherwise.
std::optional<std::filesystem::path> directory(const std::filesystem::path& home, const std::string& repository);
// None when not enrolled (no folder, no readable policy, no intake file, a
// policy for another repository); "the enrollment policy of <repo> does not
// validate: <error>" (internal) when the policy breaks a rule.
ToolResult<std::optional<Enrollment>> enrollment(const std::filesystem::path& home, const std::string& repository);
// The repositories named by the valid policies of the home, sorted, with
// duplicates; intake files are not required here.
std::vector<std::string> enrolled(const std::filesystem::path& home);
// The enrollment's spelling of the name, else the name as given.
std::string canonical(const std::filesystem::path& home, const std::string& repository);

// The get_repository_status tool: enrollment facts, active jobs and the
// last finished one among the newest 100, and our open pull requests.
control::protocol::CallResult status(const ToolContext& context, const nlohmann::json& arguments);

}  // namespace corvandel::mcp_server::maint_tools::repository
