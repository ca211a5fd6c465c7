// Internal to the config module (and its tests): loading from the real
// environment, finding the project's files, and the parser's pieces that the
// loader and the tests reach.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/setup/config/config.h"
#include "core/setup/config/keys.h"
#include "core/setup/config/parse.h"

namespace corvandel::config::parse {

// Settings of the variables that the key table names, in table order.
Parsed parse_env(const EnvLookup& lookup);

// Validates the text of a key whose kind takes text; gives Val::Text or the
// message.
tl::expected<keys::Val, std::string> text_value(const keys::KeySpec& row, std::string_view text);

// Validates a provider preference list; gives Val::List or the message.
tl::expected<keys::Val, std::string> providers(std::string_view key,
                                               const std::vector<std::string>& names);

// "path:line:column" of a byte offset in the text (columns count bytes); the
// path alone when no offset is known.
std::string locate(const std::filesystem::path& path, std::string_view text,
                   std::optional<size_t> offset);

// The message for a key that is not in the table.
std::string unknown(std::string_view full_key);

}  // namespace corvandel::config::parse

namespace corvandel::config {


namespace files {

// The project files of the nearest git repository at or above `start`;
// none when `start` lies in the Corvandel home.
std::vector<std::filesystem::path> discover_project(const std::filesystem::path& home,
                                                    const std::filesystem::path& start);
// corvandel.toml and .corvandel/config.toml of a root, where they are
// regular files.
std::vector<std::filesystem::path> project_files(const std::filesystem::path& root);
// read_file for a project file (<root>/<name> or <root>/.corvandel/<name>),
// opened from the root's descriptor: a link on the way is an issue, never
// followed.
tl::expected<std::optional<std::string>, Issue> read_project_file(const std::filesystem::path& path);

}  // namespace files

}  // namespace corvandel::config
