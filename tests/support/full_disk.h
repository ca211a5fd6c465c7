// A full file system without privileges: a child process enters a user and
// mount namespace of its own, mounts a small tmpfs over a folder and fills
// it, then runs the test's code there. The test's own process and the
// machine's folders stay as they are.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvandel::testing {

// What `body` returned, run in a child process that sees `folder` (which
// must exist) as an empty, full file system; none when this machine gives
// no such namespace. A child that ends otherwise gives a text saying how.
std::optional<std::string> on_a_full_disk(const std::filesystem::path& folder,
                                          const std::function<std::string()>& body);

}  // namespace corvandel::testing
