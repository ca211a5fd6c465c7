// A file system of a test's own over one folder, for what a full disk
// does, without privileges: a child process enters a user and mount
// namespace of its own and mounts a small tmpfs over the folder, then runs
// the test's code there. The test's own process and the machine's folders
// stay as they are.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvandel::testing {

// What `body` returned (a test's convention: "" when all held, else what
// did not), run in a child process that sees `folder` (which must exist)
// as an empty file system of 1 MiB; nothing written there outlives the
// child. None when this machine gives no such namespace; a child that
// ends otherwise gives a text saying how.
std::optional<std::string> on_own_file_system(const std::filesystem::path& folder,
                                              const std::function<std::string()>& body);

// The same with the file system full before `body` runs.
std::optional<std::string> on_a_full_disk(const std::filesystem::path& folder,
                                          const std::function<std::string()>& body);

// Takes every byte still free on the file system that holds `folder`;
// whether it came to "No space left on device".
bool fill_up(const std::filesystem::path& folder);

}  // namespace corvandel::testing
