// Reading the exported Hermes transcripts: one JSON-lines file per session
// in hermes/transcripts of the Corvandel home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/handoff_doc.h"
#include "core/base/util/error.h"

namespace corvandel::hermes_sessions::transcript {

// <config_dir>/hermes/transcripts/<id>.jsonl; none for an invalid id.
std::optional<std::filesystem::path> path_for(const std::filesystem::path& config_dir, std::string_view id);

// The whole transcript; none when it does not exist; "could not read
// <path>" otherwise.
[[nodiscard]] Result<std::optional<std::string>> load(const std::filesystem::path& path);

// The user and assistant messages of the session, in file order. Lines
// that are not JSON objects of the session are passed over.
std::vector<model::HandoffMessage> parse_messages(std::string_view text, std::string_view session_id);

}  // namespace corvandel::hermes_sessions::transcript
