// Internal to the redact module (and its tests): one redaction step with
// its replacement, and the report's JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/base/redact/redact.h"

namespace corvandel::util {
class Match;
class Regex;
}  // namespace corvandel::util

namespace corvandel::redact {

// A JSON object of label to count, keys sorted.
void to_json(nlohmann::json& json, const RedactionReport& report);
// Reads the same form; throws nlohmann's type_error on any other shape.
void from_json(const nlohmann::json& json, RedactionReport& report);

// Keeps capture group 1 (a key or flag with its separator) and masks group
// 2 (the value), keeping the value's opening quote style around the mask.
// None for a key that ends a file's path, followed by a colon, a space and
// one of the failures an error about a file tells ("…/api.token: refusing
// to …", "…: Permission denied"): a message about the file, which stays as
// it is and is not counted.
std::optional<std::string> replace_secret(const util::Match& match);

using SecretRule = std::optional<std::string> (*)(const util::Match&);
// A template such as "$1[REDACTED]" (capture references as "$N"), or a rule
// that builds the replacement from the match.
using Replacement = std::variant<std::string_view, SecretRule>;

// One redaction step: replaces every non-overlapping match of `pattern` in
// `text` and adds the number of replaced matches to `report` under `label`.
std::string apply(RedactionReport& report, std::string_view label, const util::Regex& pattern,
                  std::string_view text, const Replacement& replacement);

// Every step but the environment lines, each pattern tried only where its
// anchor words let a match start: the text and report of running `apply`
// over the whole text for every step in turn.
std::string mask_patterns(std::string_view text, RedactionReport& report);

}  // namespace corvandel::redact
