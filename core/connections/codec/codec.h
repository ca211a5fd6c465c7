// Reading agents' configuration files into JSON documents, and editing them
// so that only the bytes of the changed entries move: every other key keeps
// its text, comments, order and layout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::connections::codec {

enum class ConfigFormat { Json, Jsonc, Toml, Yaml };

// What an editor needs of a text besides its document (the TOML and YAML
// readers' trees), kept from reading it so that an edit of that same text
// does not read it again.
struct Syntax;

// The document the text holds: always an object (blank text gives an empty
// one), within the nesting, list and field limits.
[[nodiscard]] Result<nlohmann::json> parse(ConfigFormat format, std::string_view text);
// The same, also keeping the text's syntax in `syntax` (none when the
// dialect keeps nothing).
[[nodiscard]] Result<nlohmann::json> parse(ConfigFormat format, std::string_view text,
                                           std::shared_ptr<const Syntax>& syntax);

// New text for the file whose current text is `text` and whose document is
// `before`, so that it reads back through `parse` as exactly `after`.
[[nodiscard]] Result<std::string> edit(ConfigFormat format, std::string_view text,
                                       const nlohmann::json& before, const nlohmann::json& after);
// The same, given the syntax `parse` kept from exactly this text (or none);
// it is let go before the new text is read back.
[[nodiscard]] Result<std::string> edit(ConfigFormat format, std::string_view text,
                                       std::shared_ptr<const Syntax> syntax, const nlohmann::json& before,
                                       const nlohmann::json& after);

// TOML `text` with `table` added at `path` (the table and the tables
// above it as new sections), as `edit` writes it when `path` is new to the
// document: worked out from a quick strict look at the text, without
// reading its whole document. None when the text is not of the plain kind
// that look reads, or `path` is there or under something not written as
// sections: then the caller parses and edits. Fails only as `edit` would.
[[nodiscard]] Result<std::optional<std::string>> add_toml_table(std::string_view text,
                                                                const std::vector<std::string>& path,
                                                                const nlohmann::json& table);

// Deep equality that keeps number kinds apart: integers are equal when
// their values are (whatever their width), a float never equals an integer.
// nlohmann's `==` compares an integer and a float as doubles, which would
// let 18446744073709551615 pass for 1.8446744073709552e19.
bool same_value(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace corvandel::connections::codec
