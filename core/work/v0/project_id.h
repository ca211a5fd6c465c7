// How the local engine names a project in its paths
// ("/v0/projects/<id>/stream"): a digest of the project folder's canonical
// path, so every program that knows the folder finds the same id.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvandel::v0 {

inline constexpr std::size_t kMaxIdLength = 128;

// Base64url of the first 16 bytes of SHA-256 of the canonical path (links
// resolved where the folder exists, else lexically normalised): 22
// characters of [A-Za-z0-9_-].
std::string project_id(const std::filesystem::path& folder);
// 1 to 128 characters of [A-Za-z0-9_-]: the form of every id in the
// engine's paths.
bool is_path_id(std::string_view text);

}  // namespace corvandel::v0
