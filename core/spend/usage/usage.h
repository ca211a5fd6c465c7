// Token usage and context-window pressure of one native agent session,
// read from the agent's own transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::usage {

// How full the context window is.
enum class ContextLevel {
  Normal,    // below 70 %
  High,      // 70 % or more, below 90 %
  Critical,  // 90 % or more
  Unknown,   // no percentage known
};

struct UsageSnapshot {
  // Tokens in the context window at the latest turn.
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::uint64_t> context_window;
  std::string session_id;
  // The model named last in the transcript.
  std::optional<std::string> model;
  std::optional<float> context_percent;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Codex counts its cached input inside input_tokens; Claude Code does not.
  std::uint64_t cache_read_tokens = 0;
  // Always 0 for Codex.
  std::uint64_t cache_creation_tokens = 0;
  ContextLevel level = ContextLevel::Unknown;
  model::AgentName agent = model::AgentName::Claude;

  // Whether input_tokens already holds cache_read_tokens (Codex), so a
  // price calculation must not count them twice.
  bool input_includes_cache_read() const { return agent == model::AgentName::Codex; }

  bool operator==(const UsageSnapshot&) const = default;
};

// Reads Codex and Claude Code transcripts; every other agent gets a
// snapshot with only its session id and agent, and no file is read. Only a
// transcript that cannot be opened fails ("could not read Codex session
// <path>"); unreadable or malformed content gives what was read before it.
// The install record is not read: the transcript path comes from the
// session alone.
[[nodiscard]] Result<UsageSnapshot> snapshot(model::AgentName agent, const model::AgentInstall& install,
                                             const model::SessionRef& session);

}  // namespace corvandel::usage
