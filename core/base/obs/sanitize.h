// Shortens paths in text shown to the user or written to logs: the home
// folder becomes "~" and the temporary folder "$TMPDIR", so that messages
// neither reveal the account name nor grow long.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvandel::obs::sanitize {

// `paths_with` for the home folder and this process's temporary folder.
std::string paths(std::string_view text);
// Replaces the home and temporary prefixes where they end at a path
// boundary; a temporary folder of /tmp is left as it is.
std::string paths_with(std::string_view text, const std::filesystem::path& home,
                       const std::filesystem::path& temp_dir);

}  // namespace corvandel::obs::sanitize
