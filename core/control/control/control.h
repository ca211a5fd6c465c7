// The control plane's services the rest of the program calls. For now:
// where the CLI sidecar `corvandel` lies, which the desktop starts as its
// local engine (and later as the MCP broker and the phone service).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvandel::control {

// The sidecar's path as text (invalid UTF-8 replaced). Never fails and
// checks nothing: whoever starts it finds out whether it is there.
//   1. an installed program (its folder is named exactly "bin", where the
//      install puts both programs): "corvandel" in that folder, whatever
//      CORVANDEL_CLI says;
//   2. the executable itself when its file name is exactly "corvandel";
//   3. CORVANDEL_CLI when set and not empty, unchanged;
//   4. "corvandel" beside the executable.
// When the executable's path is unknown: CORVANDEL_CLI when set and not
// empty, else "/__corvandel_cli_unavailable__/corvandel", which names no
// file.
std::string cli_binary();

// The same rule, given the executable's path (none when unknown) and the
// value of CORVANDEL_CLI (none when unset or empty).
std::string cli_binary_for(const std::optional<std::filesystem::path>& executable,
                           const std::optional<std::string>& cli_variable);

}  // namespace corvandel::control
