// What is known of one source session when work moves to another agent.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"

namespace corvandel::model {

enum class Role { User, Assistant };

// "User" or "Assistant".
std::string_view debug_name(Role role);
std::ostream& operator<<(std::ostream& out, Role role);

struct HandoffMessage {
  Role role = Role::User;
  std::string text;

  bool operator==(const HandoffMessage&) const = default;
};

// How completely the conversation was captured.
enum class Fidelity { Full, Partial, MetadataOnly };

// "full", "partial" or "metadata-only": the form the ledger stores.
std::string_view display(Fidelity fidelity);
std::ostream& operator<<(std::ostream& out, Fidelity fidelity);

struct HandoffDoc {
  AgentName agent = AgentName::Claude;
  std::string session_id;
  std::filesystem::path native_path;
  std::filesystem::path cwd;
  // UTC, RFC 3339 with three fractional digits and "Z".
  std::string created_at;
  Fidelity fidelity = Fidelity::Full;
  std::optional<std::string> git_head;
  std::optional<std::string> git_status;
  std::optional<std::string> diff_stat;
  // Files the session touched, for the next agent to read first.
  std::vector<std::string> files;
  // The recent conversation, oldest first.
  std::vector<HandoffMessage> messages;
  std::optional<std::string> goal;
  std::vector<std::string> decisions;
  std::vector<std::string> next_steps;
  // One sentence per kind of thing left out or cut, in the order found.
  std::vector<std::string> limitations;
  std::optional<std::string> note;
  std::vector<std::string> commits;
  std::vector<std::string> hunks;
  std::vector<std::string> chain;

  // A document of the source session made now: its id, native path and
  // folder (never its title), the fidelity and the messages; everything
  // else empty.
  static HandoffDoc create(AgentName agent, const SessionRef& source, Fidelity fidelity,
                           std::vector<HandoffMessage> messages);

  bool operator==(const HandoffDoc&) const = default;
};

}  // namespace corvandel::model

// fmt::format("{}", fidelity) writes its display text.
template <>
struct fmt::formatter<corvandel::model::Fidelity> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(corvandel::model::Fidelity fidelity, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvandel::model::display(fidelity), ctx);
  }
};
