// The maintenance policy of an enrolled repository: which repository it
// is, the paths a job may change, the check commands, the approved
// providers and the budget. Read only through from_json, which refuses
// any document that breaks a rule; nothing is defaulted or corrected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::automations::maintenance {

// The largest policy document, before parsing and in its written form.
inline constexpr std::size_t kMaxPolicyBytes = 131072;

struct RepositoryIdentity {
  // GitHub's numeric repository id; valid from 1 to 2^63 - 1.
  std::uint64_t id = 0;
  // owner/name.
  std::string name;

  bool operator==(const RepositoryIdentity&) const = default;
};

enum class PathKind { File, Directory };

struct AllowedPath {
  std::string path;
  PathKind kind = PathKind::File;

  [[nodiscard]] Result<void> validate() const;
  bool operator==(const AllowedPath&) const = default;
};

struct MaintenanceCommand {
  std::string id;
  // Canonical absolute path of the executable, never shell text.
  std::string program;
  std::vector<std::string> args;
  // "." (the repository root) or a repository path.
  std::string cwd;
  std::uint32_t timeout_seconds = 0;

  [[nodiscard]] Result<void> validate() const;
  bool operator==(const MaintenanceCommand&) const = default;
};

// An API-authenticated agent provider: "codexApi", "claudeApi".
enum class MaintenanceProvider { CodexApi, ClaudeApi };

std::string_view provider_name(MaintenanceProvider provider);

struct MaintenanceBudget {
  std::uint32_t attempt_timeout_seconds = 0;
  std::uint32_t job_timeout_seconds = 0;
  // Millionths of a US dollar.
  std::uint64_t max_cost_microusd = 0;
  std::uint8_t max_code_repair_iterations = 0;
  std::uint8_t max_test_repair_iterations = 0;
  std::uint8_t max_review_repair_iterations = 0;
  std::uint8_t max_handoffs = 0;

  [[nodiscard]] Result<void> validate() const;
  bool operator==(const MaintenanceBudget&) const = default;
};

struct MaintenancePolicy {
  std::string revision;
  RepositoryIdentity repository;
  std::vector<AllowedPath> allowed_paths;
  std::vector<MaintenanceCommand> commands;
  std::vector<std::string> reproduction_ids;
  std::vector<std::string> required_check_ids;
  // In the policy's order.
  std::vector<MaintenanceProvider> providers;
  MaintenanceBudget budget;

  // Reader failures come as "Invalid maintenance policy JSON" over the
  // reader's own message; a rule's failure is its one sentence.
  [[nodiscard]] static Result<MaintenancePolicy> from_json(std::string_view bytes);
  // The first rule the policy breaks.
  [[nodiscard]] Result<void> validate() const;
  // Compact, keys in their declared order.
  [[nodiscard]] Result<std::string> to_json() const;

  bool operator==(const MaintenancePolicy&) const = default;
};

// The identifier rule: 1 to 80 bytes of ASCII letters, digits, ".", "_"
// and "-". Fails with `display_name` + " must contain 1–80 ASCII letters,
// digits, dots, underscores or hyphens".
[[nodiscard]] Result<void> identifier(std::string_view value, std::string_view display_name);
// 1 to 32 distinct identifiers.
[[nodiscard]] Result<void> identifiers(const std::vector<std::string>& values, std::string_view display_name);
// 1 to 64 valid allowed paths with distinct path texts.
[[nodiscard]] Result<void> path_scopes(const std::vector<AllowedPath>& paths);
// A literal, canonical, repository-relative path outside Git metadata and
// workflows.
[[nodiscard]] Result<void> repository_path(std::string_view path);
// owner/name, nothing else.
[[nodiscard]] Result<void> validate_repository_name(std::string_view name);
// 1 to 32 valid commands with distinct ids, none over the attempt time-out.
[[nodiscard]] Result<void> commands(const std::vector<MaintenanceCommand>& commands,
                                    std::uint32_t attempt_timeout_seconds);
// One or two distinct providers, and a handoff only with somewhere to go.
[[nodiscard]] Result<void> providers(const std::vector<MaintenanceProvider>& providers, std::uint8_t handoffs);

}  // namespace corvandel::automations::maintenance
