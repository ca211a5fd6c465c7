// Carrying out a connect plan: every file it may change is backed up first,
// then the writes and commands run in order, the checks are evaluated, the
// bridge settings written, and a receipt left behind. Nothing is rolled
// back: a failed connection keeps what it did and its error ends with the
// receipt id that undoes it (uninstall.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/engine/plan.h"
#include "core/memory/memory_connect/engine/records.h"
#include "core/memory/memory_connect/engine/runner.h"

namespace corvandel::memory_connect::engine {

[[nodiscard]] Result<Receipt> apply(const ConnectRoots& roots, const Plan& plan, Runner& runner);

// The exit code of each step that ran as a command, in step order.
using StepResults = std::vector<std::optional<std::int32_t>>;
std::vector<HealthItem> health(const std::vector<HealthCheck>& checks, const StepResults& results);

// A whole file as UTF-8 text, links followed, no size limit: checks and
// backup copies, which the engine itself wrote or only looks into.
[[nodiscard]] Result<std::string> read_whole_text(const std::filesystem::path& path);

// `base` joined with `relative`, checked component by component without
// following links: plain names only, existing folders real folders, an
// existing last component a regular file. Later components may be missing.
[[nodiscard]] Result<std::filesystem::path> checked_path(const std::filesystem::path& base,
                                                         const std::filesystem::path& relative);

}  // namespace corvandel::memory_connect::engine
