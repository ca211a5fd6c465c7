// The front end's files as the build embeds them: a constant table generated
// from the build folder's dist-ui/ (see tools/embed_assets.cpp), one Brotli stream per file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvandel::assets {

struct EmbeddedFile {
  // "/" and the file's path under dist-ui/, e.g. "/assets/index-CFFdXoc7.js".
  std::string_view key;
  std::string_view content_type;
  // One complete Brotli stream holding exactly the file's bytes.
  std::string_view stream;
  // The file's size once decompressed.
  std::size_t size;
};

// Sorted by key, each key once.
std::span<const EmbeddedFile> embedded_files();

// "'sha256-" + base64 of the SHA-256 of the file + "'" for every ".js" file,
// in key order: the script sources every page's policy allows.
std::span<const std::string_view> script_hashes();

}  // namespace corvandel::assets
