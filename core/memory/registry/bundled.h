// The eight built-in catalogue records as TOML text, in load order (internal).
#pragma once

#include <span>
#include <string_view>

namespace corvandel::memory::load::detail {

struct BundledRecord {
  std::string_view file;
  std::string_view text;
};

std::span<const BundledRecord> bundled_records();

}  // namespace corvandel::memory::load::detail
