// Content types of files served to the web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvandel::artifacts {

// The lower-cased extension of the last path part, or none (no dot, or only
// a leading dot as in ".env").
std::optional<std::string> extension(std::string_view name);
// The content type for the name's extension; "application/octet-stream"
// when unknown.
std::string_view content_type(std::string_view name);

}  // namespace corvandel::artifacts
