// The loader over any list of records, and the once-cell behind tools(),
// open to tests (internal).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "core/memory/registry/bundled.h"
#include "core/memory/registry/load.h"

namespace corvandel::memory::load::detail {

// parse_tool on each record in order (the first failure is returned at
// once), then the catalogue-wide id check.
[[nodiscard]] Result<Catalogue> load_records(std::span<const BundledRecord> records);

// Runs its loader on the first get() only and keeps the result, failure
// included; concurrent first callers wait for the one run.
class OnceCatalogue {
 public:
  explicit OnceCatalogue(std::function<Result<Catalogue>()> loader) : loader_(std::move(loader)) {}
  const Result<Catalogue>& get();

 private:
  std::function<Result<Catalogue>()> loader_;
  std::once_flag once_;
  std::optional<Result<Catalogue>> result_;
};

}  // namespace corvandel::memory::load::detail
