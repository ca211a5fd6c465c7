// Skill bundles: a folder holding one skill (its SKILL.md and resources),
// inspected for review and then copied into an agent's skills folder. The
// review's fingerprint is the only link between the two steps, so the copy
// is refused when the folder changed in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::catalog {

// What the user approves before an import.
struct BundleReview {
  // The bundle folder's name, which is the skill's name.
  std::string name;
  // Relative paths of the bundle's regular files, in walk order.
  std::vector<std::string> files;
  // Total size of the files.
  std::uint64_t bytes = 0;
  // SHA-256 of the bundle's names, contents and execute flags, as 64
  // lower-case hexadecimal digits.
  std::string fingerprint;
};

// One file of an inspected bundle, held in memory until it is copied.
struct BundleFile {
  // Plain names joined by "/".
  std::string path;
  std::string content;
  // Any of the three execute permission bits is set.
  bool executable = false;
};

struct InspectedBundle {
  BundleReview review;
  std::vector<BundleFile> files;  // in walk order
};

inline constexpr std::size_t kBundleEntryLimit = 500;
inline constexpr std::uint64_t kBundleByteLimit = 16ull * 1024 * 1024;

// {"name","files","bytes","fingerprint"} in this order.
nlohmann::ordered_json bundle_review_json(const BundleReview& review);

// Reads the whole bundle: the folder's entries in file-name order, depth
// first, links refused rather than followed.
[[nodiscard]] Result<InspectedBundle> bundle(const std::filesystem::path& folder);

// The review part of `bundle`.
[[nodiscard]] Result<BundleReview> review_import(const std::filesystem::path& folder);

// Inspects the folder again, refuses it unless its fingerprint is still
// `fingerprint`, and copies it into the provider's skills folder of the
// scope. Returns the new SKILL.md's path as text. A failed copy leaves no
// skill folder behind.
[[nodiscard]] Result<std::string> import_bundle(const std::filesystem::path& project,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& folder, std::string_view provider,
                                                std::string_view scope, std::string_view fingerprint);

}  // namespace corvandel::catalog
