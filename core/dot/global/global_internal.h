// Internal to the global module (and its tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "core/base/util/error.h"
#include "core/dot/global/global.h"

namespace corvandel::dot::global {

struct SlotMaker {
  static Slot make(std::filesystem::path path) { return Slot(std::move(path)); }
};

// How a waiting acquire passes the time between two rounds.
using Pause = std::function<void(std::chrono::steady_clock::duration)>;

// Slot::acquire with the pause between rounds given.
[[nodiscard]] Result<Slot> acquire_with(const std::filesystem::path& home, std::size_t count,
                                        std::chrono::steady_clock::duration longest_wait, const Pause& pause);

// rename(2) that fails with EEXIST instead of replacing an existing
// target. Gives 0 or the errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvandel::dot::global
