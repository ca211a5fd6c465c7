// A file system of a test's own over one folder, for what a full disk
// does: a child process mounts a small one there in a user and mount
// namespace of its own, so no privilege is needed and the machine's
// folders stay as they are.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvandel::testing {

// Runs `body` in a child process that sees `folder` as an empty file
// system of 1 MiB; nothing it writes there outlives the child. Gives
// what `body` returned (a test's convention: "" when all held, else what
// did not), or none when this machine gives no such namespace.
std::optional<std::string> on_own_file_system(const std::filesystem::path& folder,
                                              const std::function<std::string()>& body);

// Takes every byte still free on the file system that holds `folder`.
void fill_up(const std::filesystem::path& folder);

}  // namespace corvandel::testing
