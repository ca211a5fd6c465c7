// The built-in catalogue, read once per process on first use and shared
// read-only afterwards. A catalogue that failed to load stays failed until
// the process ends: every reader gets the same error.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory::load {

using Catalogue = std::vector<registry::ToolRecord>;

// Reads and checks the eight built-in records in load order; the first
// failing record's error, or "registry: two tools share an id". Keeps
// nothing; tools() is the one caller that matters.
[[nodiscard]] Result<Catalogue> load_bundled();

// The process-wide result of load_bundled() (the records or its error),
// computed by the first caller while concurrent first callers wait.
const Result<Catalogue>& tools();

// The record whose id equals `id` byte for byte, or null.
const registry::ToolRecord* find(const Catalogue& catalogue, std::string_view id);

}  // namespace corvandel::memory::load
