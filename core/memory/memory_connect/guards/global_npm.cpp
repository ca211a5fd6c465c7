/*
 * Judges one command by its words alone, without looking at the disk.
 */
#include "core/memory/memory_connect/guards/global_npm.h"

#include <algorithm>
#include <filesystem>

namespace corvandel::memory_connect::guards {

bool forbidden_global_npm(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // Folders are dropped, so `/usr/bin/npm` counts as `npm`; a path ending in a slash has no file
  // name and is compared whole.
  std::string program = std::filesystem::path(argv.front()).filename().string();
  if (program.empty()) program = argv.front();
  if (program != "npm") return false;
  return std::any_of(argv.begin(), argv.end(), [](const std::string& arg) { return arg == "--global" || arg == "-g"; });
}

}  // namespace corvandel::memory_connect::guards
