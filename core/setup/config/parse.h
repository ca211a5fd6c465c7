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

}  // namespace corvandel::config::parse
