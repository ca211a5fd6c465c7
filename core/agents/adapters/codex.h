// Codex's rollouts: JSON-lines files under "sessions" in its home folder,
// with pasted-text attachments kept in "attachments" beside them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::codex {

// A "session_meta" record: the session's id and working folder.
struct Meta {
  std::string id;
  std::string cwd;
  bool operator==(const Meta&) const = default;
};
// A user or assistant message, as an event or as a model-level item.
struct Message {
  model::Role role;
  std::string text;
  bool operator==(const Message&) const = default;
};
// Every other line reads as nothing.
using CodexRecord = std::variant<std::monostate, Meta, Message>;

CodexRecord codex_record_with_context(std::string_view line);

// The text of one item of a message's "content" when it is conversation.
std::optional<std::string> codex_conversation_text(const nlohmann::json& item);

// The newest rollout whose first line places it in the workspace.
std::optional<model::SessionRef> latest_codex(const model::AgentInstall& install,
                                              const std::filesystem::path& workspace);

// The rollout's conversation, bounded, with pasted-text attachments
// expanded. Fails only when the rollout cannot be read.
[[nodiscard]] Result<model::HandoffDoc> extract_codex(const model::AgentInstall& install,
                                                      const model::SessionRef& session);

// The messages of extract_codex's document, read from the rollout's end.
[[nodiscard]] Result<std::vector<model::HandoffMessage>> recent_codex(const model::AgentInstall& install,
                                                                      const model::SessionRef& session);

// One entry per "pasted text file: " marker in the message: the path it
// names before ". Read this file before continuing", or none.
std::vector<std::optional<std::filesystem::path>> pasted_text_pointers(std::string_view text);

SessionReader reader();

}  // namespace corvandel::adapters::codex
