// Every git run that only reads a repository (status, diff, log, show and
// the like) is built here, so that it runs none of the programs the
// repository's configuration, attributes or hooks name and writes nothing
// into its index: a project that arrived as an archive, a shared folder or
// a copied checkout can name any program there. What the user asks git to
// do (a commit, a checkout) keeps git's own rules instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/process.h"
#include "core/base/workspace_process/workspace_process.h"

namespace corvandel::source_control {

// The options before a read's subcommand: no optional locks, no fsmonitor,
// hooks looked for where there are none, no index refresh by `git diff`,
// no signature check and no signing program.
const std::vector<std::string>& read_options();

// Runs a git command for `read_git_command` as the caller runs its own: its
// standard output when it succeeded, else the caller's failure.
using GitRunner = std::function<Result<std::string>(util::Command)>;

// `workspace_process::run` within `limit` and `byte_limit`, a failed exit
// status its failure.
GitRunner bounded_runner(std::chrono::nanoseconds limit, std::size_t byte_limit);

// git (a path, or a name found on PATH) in `folder` with the workspace
// environment, ready to read `args` (its subcommand first): `options` and
// the read options come before the subcommand, `--no-ext-diff` and
// `--no-textconv` right after it when it diffs, and every clean, smudge and
// process filter the configuration defines is emptied and made optional.
// Unless the subcommand never reads a working file, the filters' names are
// first asked of git through `run`.
[[nodiscard]] Result<util::Command> read_git_command(const std::filesystem::path& git,
                                                     const std::filesystem::path& folder,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& options, const GitRunner& run);

// `read_git_command` without options, each run by `bounded_runner`'s
// runner, the read itself whatever its exit status.
[[nodiscard]] Result<workspace_process::ProcessOutput> read_git(const std::filesystem::path& git,
                                                                const std::filesystem::path& folder,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::nanoseconds limit,
                                                                std::size_t byte_limit);

}  // namespace corvandel::source_control
