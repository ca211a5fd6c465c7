// The automation runner's lock: one background scheduler per store folder,
// and no import of an older store beside it.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::automations::service {

inline constexpr const char* kRunnerLockName = "automation-runner.lock";

// Held while the handle lives; closing the descriptor releases it.
class RunnerLock {
 public:
  explicit RunnerLock(util::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  util::UniqueFd fd_;
};

// Opens (or creates, mode 0600) `automation-runner.lock` in the folder
// without following a link, and takes an exclusive lock without waiting.
// Fails with "Runner lock must be a regular file" or "Another Corvandel
// process owns the automation runner"; other I/O failures as they are.
[[nodiscard]] Result<RunnerLock> lock(const std::filesystem::path& directory);

}  // namespace corvandel::automations::service
