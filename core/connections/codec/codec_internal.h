// The dialects' readers and editors behind codec.h; nobody outside the
// codec (and its tests) includes this.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::connections::codec::detail {

inline constexpr int kMaxDepth = 40;
inline constexpr size_t kMaxListElements = 4000;
inline constexpr size_t kMaxObjectFields = 2000;

inline constexpr std::string_view kTooDeep = "Configuration nesting exceeds the supported limit";
inline constexpr std::string_view kListTooLong = "Configuration list exceeds the supported limit";
inline constexpr std::string_view kTooManyFields = "Configuration has too many fields";
inline constexpr std::string_view kNotObject = "Configuration must be an object";

// Empty or only Unicode white space.
bool is_blank(std::string_view text);

// The nesting, list and field limits on a value standing at `depth`.
[[nodiscard]] Result<void> bounded(const nlohmann::json& value, int depth);

// Non-blank text only: blank text is handled once, in codec.cpp.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text, bool jsonc);
[[nodiscard]] Result<std::string> edit_json(std::string_view text, bool jsonc, const nlohmann::json& before,
                                            const nlohmann::json& after);

[[nodiscard]] Result<nlohmann::json> parse_toml(std::string_view text);
[[nodiscard]] Result<std::string> edit_toml(std::string_view text, const nlohmann::json& before,
                                            const nlohmann::json& after);
// A JSON value as TOML value text (inline arrays and tables, keys in order).
[[nodiscard]] Result<std::string> toml_value(const nlohmann::json& value);

[[nodiscard]] Result<nlohmann::json> parse_yaml(std::string_view text);
[[nodiscard]] Result<std::string> edit_yaml(std::string_view text, const nlohmann::json& before,
                                            const nlohmann::json& after);

}  // namespace corvandel::connections::codec::detail
