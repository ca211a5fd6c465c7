// Enrolled repositories for the maintenance tools' tests: a valid policy
// document and the folder `maintenance/owner--name` that holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::testing {

// A policy that passes every rule; `providers` are the policy's own names
// ("codexApi", "claudeApi").
inline std::string maintenance_policy(const std::string& repository, std::uint64_t repository_id = 7,
                                      const std::string& revision = "r1",
                                      const std::vector<std::string>& providers = {"codexApi"}) {
  const nlohmann::json policy = {
      {"revision", revision},
      {"repository", {{"id", repository_id}, {"name", repository}}},
      {"allowedPaths", {{{"path", "src"}, {"kind", "directory"}}}},
      {"commands",
       {{{"id", "test"}, {"program", "/usr/bin/make"}, {"args", {"test"}}, {"cwd", "."}, {"timeoutSeconds", 60}}}},
      {"reproductionIds", {"test"}},
      {"requiredCheckIds", {"test"}},
      {"providers", providers},
      {"budget",
       {{"attemptTimeoutSeconds", 600},
        {"jobTimeoutSeconds", 1200},
        {"maxCostMicrousd", 1000000},
        {"maxCodeRepairIterations", 0},
        {"maxTestRepairIterations", 0},
        {"maxReviewRepairIterations", 0},
        {"maxHandoffs", providers.size() > 1 ? 1 : 0}}}};
  return policy.dump();
}

// home/maintenance/<folder> with the policy text and, when asked, an
// intake file; the folder.
inline std::filesystem::path enroll_folder(const std::filesystem::path& home, const std::string& folder,
                                           const std::string& policy, bool intake = true) {
  const std::filesystem::path dir = home / "maintenance" / folder;
  write_file(dir / "policy.json", policy);
  if (intake) write_file(dir / "intake.json", "{}");
  return dir;
}

// The repository enrolled in its own folder with a valid policy.
inline std::filesystem::path enroll(const std::filesystem::path& home, const std::string& repository,
                                    std::uint64_t repository_id = 7) {
  std::string folder = repository;
  for (std::size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 2)) {
    folder.replace(slash, 1, "--");
  }
  return enroll_folder(home, folder, maintenance_policy(repository, repository_id));
}

}  // namespace corvandel::testing
