// Session checkpoints: short Markdown notes that a coding agent leaves about
// its own session, in a file named after the session's identity, for the
// next handoff to show.
//
// A checkpoint file starts with the header line
//   <!-- corvandel-checkpoint: {"version":1,"provider":...} -->
// whose JSON must name exactly this session; the rest is the body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::checkpoint {

// The age, in seconds, up to which a handoff still shows a checkpoint.
inline constexpr std::uint64_t kRenderMaxAge = 7200;

struct CheckpointIdentity {
  std::uint32_t version = 1;
  model::AgentName provider = model::AgentName::Claude;
  // Exactly as the agent reports it, untrimmed.
  std::string session_id;
  // The project folder in its canonical absolute form.
  std::filesystem::path workspace;

  // Compact, keys in the order above. Fails with "could not serialize
  // checkpoint identity" when a text or the path is not valid UTF-8.
  [[nodiscard]] Result<std::string> json() const;
  // The provider id, "-" and the SHA-256 of json() in lower-case hex.
  [[nodiscard]] Result<std::string> key() const;
  // .corvandel/checkpoints/<key>.md, relative to the project folder.
  [[nodiscard]] Result<std::filesystem::path> relative_path() const;
  // Exactly the four keys, in any order and spacing; any other key, or one
  // twice, is refused.
  [[nodiscard]] static Result<CheckpointIdentity> parse(std::string_view json);

  // Paths compared component by component.
  bool operator==(const CheckpointIdentity& other) const;
};

// The body of the session's checkpoint in the project, or none when it is
// missing, older than `max_age` seconds at `now`, dated in the future,
// outside the project, a link, not UTF-8, or names another identity. Kept
// to 8192 bytes with header; a cut is marked. Never fails.
std::optional<std::string> read_fresh(const std::filesystem::path& project, model::AgentName provider,
                                      std::string_view session_id, std::uint64_t now, std::uint64_t max_age);

}  // namespace corvandel::checkpoint
