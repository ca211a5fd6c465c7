// Turns one configuration file's text, or the environment, into validated
// settings, or into every issue found.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/setup/config/keys.h"
#include "core/setup/config/source.h"

namespace corvandel::config::parse {

// One value read from a file or a variable.
struct Setting {
  Source source;
  keys::Val value;
  const keys::KeySpec* row = nullptr;  // never null
};

// One problem: a location ("path:line:column", a path, or "env NAME") and
// what is wrong there.
struct Issue {
  std::string location;
  std::string message;
  // The location, ": " and the message.
  std::string text() const;
  bool operator==(const Issue&) const = default;
};

using Parsed = tl::expected<std::vector<Setting>, std::vector<Issue>>;

// Maps a variable name to its value; none when the variable counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Settings in document order, or every issue of the document.
Parsed parse_file(const std::filesystem::path& path, std::string_view text, bool project);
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
