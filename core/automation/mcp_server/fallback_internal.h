// Internal to the tool dispatcher: the general tools and the argument
// rules they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/control/protocol/protocol.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::mcp_server::fallback {

using control::protocol::CallResult;
using control::protocol::ControlError;

// Rows of a listing and messages of a transcript.
inline constexpr std::uint64_t kDefaultRows = 20;
inline constexpr std::uint64_t kMaxRows = 200;

// An internal failure told by its outermost message only.
ControlError internal(const Error& error);

// `chat_id` read and its chat file loaded: invalid_params when the id or
// the file cannot be read, "no chat <id>" (not_found) when there is none.
tl::expected<nlohmann::json, ControlError> load_chat(const nlohmann::json& arguments);
// `project` as an existing folder, used as given (the store's key):
// "<project> is not a folder" (not_found) otherwise.
tl::expected<std::string, ControlError> project_path(const nlohmann::json& arguments);
// The workflow store at its resolved place, a connection of the call's own.
struct OpenStore {
  std::filesystem::path directory;
  workflows::WorkflowStore store;
};
tl::expected<OpenStore, ControlError> open_store();

CallResult list_chats(const nlohmann::json& arguments);
CallResult chat_status(const nlohmann::json& arguments);
CallResult get_transcript(const nlohmann::json& arguments);

CallResult list_automations(const nlohmann::json& arguments);
CallResult start_automation(const nlohmann::json& arguments);
CallResult cancel_automation_run(const nlohmann::json& arguments);
CallResult get_receipts(const nlohmann::json& arguments);

}  // namespace corvandel::mcp_server::fallback
