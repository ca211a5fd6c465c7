// Which project the first window opens, chosen from the command line, the
// current folder and the home folder.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::entry {

// Where the system keeps installed applications: a program started from
// one of these (by a launcher, not from a project) does not take it as its
// project.
inline constexpr std::array<std::string_view, 3> kApplicationFolders = {
    "/usr/share/applications", "/usr/local/share/applications", "/opt"};

// The command line named a project, usable or not.
bool explicit_project(const std::vector<std::string>& args);

// The first project: the requested folder when it is a directory; else the
// current folder when it is a directory that is neither "/", nor the home
// folder, nor inside an application folder; else "Corvandel" in the home
// folder, created when missing. The result is canonical. `current` is none
// when the current folder cannot be read.
std::filesystem::path first_project(const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& current,
                                    const std::filesystem::path& home);

}  // namespace corvandel::entry
