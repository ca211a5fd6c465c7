// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build
// parts) and their precedence, used to tell whether the feed's release is
// newer than the running build.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // kept for the text, ignored by precedence

  // Refuses leading zeros in numbers, empty identifiers, characters outside
  // [0-9A-Za-z-] and anything else semantic versioning does not allow.
  [[nodiscard]] static Result<Version> parse(std::string_view text);
  std::string text() const;
};

// Precedence: numbers first; a pre-release ranks below its release;
// pre-release identifiers compare numerically when both are numbers,
// numbers rank below words, and a shorter list below a longer one that
// starts the same. Build metadata does not count.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace corvandel::updater
