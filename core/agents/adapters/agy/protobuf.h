// Antigravity's conversation steps are protobuf messages whose schema we
// do not have: the texts in them are found by the wire reader, and which
// field paths hold the user's prompts and the assistant's replies is
// learned per conversation from the plain-text prompt history.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/protowire/protowire.h"

namespace corvandel::adapters::agy::protobuf {

struct AgyStep {
  std::int64_t step_type = 0;
  std::vector<protowire::WireString> strings;
};

// Where in a conversation's steps a text was found. Ordered by step type,
// then by path number by number (a prefix first).
struct PathKey {
  std::int64_t step_type = 0;
  std::vector<std::uint32_t> path;

  auto operator<=>(const PathKey&) const = default;
  bool operator==(const PathKey&) const = default;
};

// The conversation's steps in order with their texts; none when its
// database cannot be read or has no steps.
std::optional<std::vector<AgyStep>> agy_conversation_steps(const model::AgentInstall& install,
                                                           const model::SessionRef& session);

// The highest count; among equal counts the greatest key.
std::optional<PathKey> agy_most_common_path(const std::map<PathKey, size_t>& counts);

// The key of the texts that contain a prompt probe most often.
std::optional<PathKey> agy_learn_user_path(const std::vector<AgyStep>& steps, const std::vector<std::string>& probes);

// The key, other than the user's, of long message-like texts that most
// often end a turn.
std::optional<PathKey> agy_dominant_other_path(const std::vector<AgyStep>& steps, const PathKey& user);

// The conversation's prompts and replies; none unless at least one reply
// was found.
std::optional<std::vector<model::HandoffMessage>> agy_protobuf_messages(const model::AgentInstall& install,
                                                                        const model::SessionRef& session);

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool agy_is_uuid(std::string_view text);

// False for texts that are not conversation: empty, JSON, a URL, an
// absolute path or a UUID. The text is already trimmed.
bool message_text(std::string_view text);

}  // namespace corvandel::adapters::agy::protobuf
