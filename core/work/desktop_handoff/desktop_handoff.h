// Provider session bindings: which native session of an agent tool belongs
// to one launched agent terminal, so that the terminal can be resumed or
// handed off exactly and no native session gets two writers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::desktop_handoff {

// Wall-clock time with nanoseconds; compares by seconds, then nanoseconds.
using Time = std::chrono::system_clock::time_point;

// Paths compared component by component ("a/b/" names the same as "a/b"),
// and a hash that agrees.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
struct PathHash {
  std::size_t operator()(const std::filesystem::path& path) const;
};
struct PathEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return same_components(a, b);
  }
};
using PathSet = std::unordered_set<std::filesystem::path, PathHash, PathEqual>;

// One native session of an agent.
struct Identity {
  std::string id;
  std::filesystem::path path;

  static Identity from(const model::SessionRef& session) { return Identity{session.id, session.native_path}; }
  bool operator==(const Identity& other) const { return id == other.id && same_components(path, other.path); }
};
struct IdentityHash {
  std::size_t operator()(const Identity& identity) const;
};
using IdentitySet = std::unordered_set<Identity, IdentityHash>;

// What is known about a terminal's native session.
struct Origin {
  // Tied to exactly this native session.
  struct Exact {
    model::SessionRef session;
    bool operator==(const Exact&) const = default;
  };
  // Cannot be tied to a native session; the text says why.
  struct Untracked {
    std::string diagnostic;
    bool operator==(const Untracked&) const = default;
  };
  // A new native session, not identified yet: the workspace's sessions
  // and every session file examined just before the launch, and when the
  // binding was made (after that inventory).
  struct Fresh {
    IdentitySet baseline;
    PathSet baseline_paths;
    Time started_at;
    bool operator==(const Fresh&) const = default;
  };

  std::variant<Exact, Untracked, Fresh> value;

  const Exact* exact() const { return std::get_if<Exact>(&value); }
  const Untracked* untracked() const { return std::get_if<Untracked>(&value); }
  const Fresh* fresh() const { return std::get_if<Fresh>(&value); }
  Fresh* fresh() { return std::get_if<Fresh>(&value); }
  bool operator==(const Origin&) const = default;
};

struct ProviderSessionBinding;

// A binding as it crosses process boundaries: the installation flattened,
// its discovery label left out.
struct ProviderSessionBindingSnapshot {
  std::string token;
  model::AgentName agent = model::AgentName::Claude;
  std::filesystem::path binary_path;
  std::filesystem::path config_dir;
  std::string version;
  std::filesystem::path cwd;
  std::optional<Time> closed_at;
  Origin origin;

  // Validates a snapshot from outside (the socket, a record file) and
  // builds the binding; the installation's discovery label is "daemon".
  // Reports the first failed check.
  [[nodiscard]] Result<ProviderSessionBinding> into_binding() &&;
};

// {"token","agent","binaryPath","configDir","version","cwd","closedAt",
//  "origin"}; "closedAt" null while open. Fails for a path that is not
// valid UTF-8 and for a time before the Unix epoch.
[[nodiscard]] Result<nlohmann::ordered_json> snapshot_json(const ProviderSessionBindingSnapshot& snapshot);
// Refuses unknown keys; "closedAt" may be missing or null; "origin" is an
// object with exactly one variant key.
[[nodiscard]] Result<ProviderSessionBindingSnapshot> read_binding_snapshot(const nlohmann::json& value);

struct ProviderSessionBinding {
  model::AgentName agent = model::AgentName::Claude;
  // Random version-4 UUID text: how a binding recognises itself in a list.
  std::string token;
  model::AgentInstall install;
  // The terminal's workspace as given, not canonicalised.
  std::filesystem::path cwd;
  Origin origin;
  // Absent while the terminal is open.
  std::optional<Time> closed_at;

  // For a new native session: the origin is Fresh with the workspace's
  // inventory, or Untracked when the agent's store cannot be read.
  static ProviderSessionBinding fresh(model::AgentName agent, model::AgentInstall install,
                                      const std::filesystem::path& workspace);
  // For a known native session; the binding's cwd is the session's own.
  static ProviderSessionBinding resumed(model::AgentName agent, model::AgentInstall install,
                                        model::SessionRef session);

  // This binding tied to exactly one current native session, or a refusal
  // that tells the user what to do. `peers` may hold this binding itself.
  [[nodiscard]] Result<ProviderSessionBinding> resolve(std::span<const ProviderSessionBinding> peers) const;
  // Of a Fresh binding: the inventoried sessions, in order, that can be its
  // own: in its workspace and window, not in its baseline (ids alone, and
  // examined files), not among `claimed_ids`.
  std::vector<model::SessionRef> resolve_inventory(const std::vector<model::SessionRef>& inventory,
                                                   const std::unordered_set<std::string>& claimed_ids) const;
  // Whether this binding may be writing the given native session.
  bool possibly_owns_native(const model::SessionRef& session) const;
  // Keeps a Fresh binding safe when an overlapping terminal is forgotten:
  // its confirmed session joins the baseline, an unconfirmed one makes
  // this binding Untracked for good.
  void exclude_forgotten_peer(const ProviderSessionBinding& forgotten);

  ProviderSessionBindingSnapshot snapshot() const;
  // Stamps closed_at with the current time.
  void mark_closed();
};

}  // namespace corvandel::desktop_handoff
