// Changing one table of the user's configuration file (config.toml in the
// Corvandel home) the way a person would: only the changed entries move,
// every other key, comment and blank line keeps its bytes, and the whole
// new text must pass the configuration's own checks before it is written.
// The memory bridge's `[memory]` and model routing's `[routing]` are
// written this way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::connections::config_edit {

// What is changed: the table's name and the changes as a JSON merge patch
// of the table (an object; a member set to null leaves the file, a nested
// object changes a sub-table). `document` names the file in the message
// for text that is not TOML ("<document> is not valid TOML").
struct TableChange {
  std::string_view table;
  const nlohmann::json& changes;
  std::string_view document = "config.toml";
};

// The text (empty when there is no file) with the change made. A table of
// that name that is not a standard table ("[<table>] is not a TOML table")
// is refused; a missing one is added as a `[<table>]` section at the end.
[[nodiscard]] Result<std::string> changed_text(std::string_view text, const TableChange& change);

// changed_text, then the whole new text checked as the user's
// configuration at `path`; its issues ("path:line:column: message")
// joined with "; ".
[[nodiscard]] Result<std::string> checked_text(const std::filesystem::path& path, std::string_view text,
                                               const TableChange& change);

// The turn of one change of the configuration file at `path` among every
// process and thread that writes it ("config.toml.lock" beside it): the
// file is read, changed and written while it is held.
[[nodiscard]] Result<util::UniqueFd> lock(const std::filesystem::path& path);

// In its turn (lock), reads the file at `path` (none: empty), makes the
// checked change and writes the file privately, so that two changes never
// lose each other's entries; a refused change leaves the file untouched.
[[nodiscard]] Result<void> save(const std::filesystem::path& path, const TableChange& change);

}  // namespace corvandel::connections::config_edit
