// Internal to the hermes_sessions module (and its tests): the pieces of
// transcript reading that the module's tests check one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/handoff_doc.h"

namespace corvandel::hermes_sessions::transcript {

// Matches "^\d{8}_\d{6}_[0-9a-z]+$" as a whole. Only such ids name files,
// so an id from the cache can never reach outside the transcripts folder.
bool is_valid_session_id(std::string_view id);

// The first of session_id, sessionId, session, conversation_id decides: a
// string must equal the id; any other value, or none of them, belongs.
bool belongs_to(const nlohmann::json& record, std::string_view session_id);

// Appends the candidate when its role is "user" or "assistant" and its
// text is not blank, trimmed and cut to 2000 bytes.
void push_message(const nlohmann::json& candidate, std::vector<model::HandoffMessage>& messages);

// A string as it is; an array's "text" parts (type missing, not a string,
// or "text") joined by "\n"; anything else "".
std::string content_text(const nlohmann::json& content);

}  // namespace corvandel::hermes_sessions::transcript
