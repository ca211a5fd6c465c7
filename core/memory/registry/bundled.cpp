#include "core/memory/registry/bundled.h"

#include <array>

namespace corvandel::memory::load::detail {

std::span<const BundledRecord> bundled_records() {
  static constexpr std::array<BundledRecord, 0> records{};
  return records;
}

}  // namespace corvandel::memory::load::detail
