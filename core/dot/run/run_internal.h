// Internal to the run module: the command every child of a dot run starts
// from, and the error that hands a worktree to the user.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"
#include "core/base/util/process.h"
#include "core/dot/run/run.h"

namespace corvandel::dot::run {

// `program` in `folder` as an automation child, without the secrets that
// provider runs must not see. Not started.
util::Command child(const std::filesystem::path& program, const std::filesystem::path& folder);

// Runs a prepared test command (the shell and the command text it runs)
// with CI=1, no input and the 900 s limit; the tails of both streams,
// scrubbed.
[[nodiscard]] Result<TestRun> run_test_command(util::Command shell, const std::string& command);

// The cause under "task worktree <path> requires review": the worktree is
// left as it is for the user.
Error requires_review(const std::filesystem::path& worktree, Error cause);

}  // namespace corvandel::dot::run
