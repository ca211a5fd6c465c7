// Deciding which native session belongs to an agent terminal: bindings made
// before a launch, resolved after it against the agent's current sessions.
#include <string>
#include <unordered_map>

#include "core/agents/adapters/inventory.h"
#include "core/base/util/paths.h"
#include "core/base/util/uuid.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::desktop_handoff {

namespace fs = std::filesystem;
using model::SessionRef;

namespace {

constexpr const char* kForgottenPeerDiagnostic =
    "Another overlapping managed session was forgotten before its native identity was confirmed; ownership can no "
    "longer be resolved safely.";

// Whether folders name one place, canonicalising the workspace once and
// each distinct folder of an inventory once.
class SamePlace {
 public:
  explicit SamePlace(const fs::path& workspace) : canonical_(util::canonical_path(workspace)) {}
  bool operator()(const fs::path& folder) {
    // One lookup serves both cases: a new folder gets a placeholder false that the next line
    // overwrites, a known one its stored answer. The key is the spelling, so "/w" and "/w/" take
    // two entries.
    auto [entry, inserted] = known_.try_emplace(folder.native(), false);
    if (inserted) entry->second = same_components(util::canonical_path(folder), canonical_);
    return entry->second;
  }

 private:
  fs::path canonical_;
  std::unordered_map<std::string, bool> known_;
};

// Both ends count as inside, and an open terminal has no upper end. With a start at 100 and a
// close at 200, times 100 and 200 pass while 99 and 201 do not.
bool in_window(Time time, const Origin::Fresh& fresh, const std::optional<Time>& closed_at) {
  return time >= fresh.started_at && (!closed_at || time <= *closed_at);
}

// The token test keeps a binding from competing with itself, since the peer list may contain it.
// Time plays no part here; resolve() weighs the peer's closing time afterwards.
bool overlaps(const ProviderSessionBinding& binding, const ProviderSessionBinding& peer) {
  return peer.token != binding.token && peer.agent == binding.agent && util::same_path(peer.cwd, binding.cwd);
}

std::string agent_id(const ProviderSessionBinding& binding) { return std::string(model::id(binding.agent)); }

// Works on a copy, so token, install, cwd and closing time carry over and the binding that was
// asked stays as it was.
ProviderSessionBinding with_exact(const ProviderSessionBinding& binding, SessionRef session) {
  ProviderSessionBinding resolved = binding;
  resolved.origin = Origin{Origin::Exact{std::move(session)}};
  return resolved;
}

Result<ProviderSessionBinding> resolve_exact(const ProviderSessionBinding& binding, const SessionRef& wanted,
                                             const std::vector<SessionRef>& inventory) {
  SamePlace in_workspace(binding.cwd);
  for (const auto& session : inventory) {
    // Id, file and workspace must all agree. The workspace test stands last because it may
    // canonicalise a folder, which is then done just for a session that already matches.
    if (session.id == wanted.id && same_components(session.native_path, wanted.native_path) &&
        in_workspace(session.cwd)) {
      // Takes the session from the inventory, not the stored one, so the result carries its
      // current data.
      return with_exact(binding, session);
    }
  }
  return fail(agent_id(binding) + " session " + wanted.id + " is no longer available; refusing to use a different session");
}

}  // namespace

ProviderSessionBinding ProviderSessionBinding::fresh(model::AgentName agent, model::AgentInstall install,
                                                     const fs::path& workspace) {
  // Has to run before the install is moved into the binding further down.
  auto inventory = adapters::inventory::workspace_session_inventory(agent, install, workspace);
  ProviderSessionBinding binding;
  if (!inventory) {
    // An unreadable store does not stop the launch: the reason is kept here and comes back to the
    // user when resolve() refuses.
    binding.origin = Origin{Origin::Untracked{inventory.error().full_message()}};
  } else {
    Origin::Fresh fresh;
    for (const auto& session : inventory->sessions) fresh.baseline.insert(Identity::from(session));
    // Files are remembered apart from sessions, so one that was examined at launch stays excluded
    // even if it yielded no session of this workspace then.
    for (const auto& path : inventory->seen_paths) fresh.baseline_paths.insert(path);
    // Read after the inventory, so that a session saved in between counts
    // as this terminal's.
    fresh.started_at = std::chrono::system_clock::now();
    binding.origin = Origin{std::move(fresh)};
  }
  binding.token = util::new_uuid_v4();
  binding.agent = agent;
  binding.install = std::move(install);
  binding.cwd = workspace;
  return binding;
}

ProviderSessionBinding ProviderSessionBinding::resumed(model::AgentName agent, model::AgentInstall install,
                                                       SessionRef session) {
  ProviderSessionBinding binding;
  binding.token = util::new_uuid_v4();
  binding.agent = agent;
  binding.install = std::move(install);
  // Copied before the next line moves the session away.
  binding.cwd = session.cwd;
  binding.origin = Origin{Origin::Exact{std::move(session)}};
  return binding;
}

// Ends in exactly one session or a refusal, never in a best guess. An Untracked origin is refused
// before the store is read, an Exact one is looked up again, and a Fresh one is narrowed down by
// its peers and its baseline.
Result<ProviderSessionBinding> ProviderSessionBinding::resolve(std::span<const ProviderSessionBinding> peers) const {
  if (const auto* untracked = origin.untracked()) {
    return fail("Handoff is unavailable for this " + agent_id(*this) +
                " terminal because its native session inventory could not be read at launch: " +
                untracked->diagnostic +
                ". The terminal can still be used. Repair the provider's local session store, then close and reopen "
                "its tab before handing off.");
  }
  auto inventory = TRY(adapters::inventory::workspace_sessions(agent, install, cwd));
  if (const auto* exact = origin.exact()) return resolve_exact(*this, exact->session, inventory);

  // The other two variants have returned by now, so the pointer cannot be null.
  const Origin::Fresh& fresh = *origin.fresh();
  std::unordered_set<std::string> claimed_ids;
  for (const auto& peer : peers) {
    if (!overlaps(*this, peer)) continue;
    if (const auto* peer_exact = peer.origin.exact()) {
      // An Exact peer does not block this terminal; its session merely drops out of the
      // candidates.
      claimed_ids.insert(peer_exact->session.id);
    } else if (!peer.closed_at || *peer.closed_at >= fresh.started_at) {
      // A peer without a confirmed session, Fresh or Untracked, could own whatever is found, so
      // its overlap in time is enough to refuse. With this start at 100, a peer closed at 99 is
      // passed over, while one closed at 100 or still open blocks.
      return fail("cannot identify this " + agent_id(*this) +
                  " session safely: another new session exists for this workspace; resume an explicit native "
                  "session before handing off");
    }
  }
  auto candidates = resolve_inventory(inventory, claimed_ids);
  if (candidates.size() == 1) return with_exact(*this, std::move(candidates.front()));
  if (candidates.size() > 1) {
    return fail("multiple new " + agent_id(*this) +
                " sessions match this terminal; refusing to hand off another session's context");
  }
  return fail(agent_id(*this) +
              " has not persisted an identifiable session for this terminal yet; send a task and wait for it to save "
              "before handing off");
}

std::vector<SessionRef> ProviderSessionBinding::resolve_inventory(
    const std::vector<SessionRef>& inventory, const std::unordered_set<std::string>& claimed_ids) const {
  std::vector<SessionRef> candidates;
  const auto* fresh = origin.fresh();
  // Other origins have no baseline or start time to filter by, so they get an empty list.
  if (fresh == nullptr) return candidates;
  // Baseline sessions are matched by id alone: a session that existed
  // before the launch stays excluded even when its file moved.
  std::unordered_set<std::string> baseline_ids;
  for (const auto& identity : fresh->baseline) baseline_ids.insert(identity.id);
  SamePlace in_workspace(cwd);
  for (const auto& session : inventory) {
    if (!in_window(session.updated_at, *fresh, closed_at)) continue;
    // The path test also catches a file known at launch that now reports a different id.
    if (baseline_ids.count(session.id) != 0 || fresh->baseline_paths.count(session.native_path) != 0) continue;
    if (claimed_ids.count(session.id) != 0) continue;
    // Comes last since it may have to canonicalise a folder, after the tests on values already in
    // memory.
    if (!in_workspace(session.cwd)) continue;
    candidates.push_back(session);
  }
  return candidates;
}

// Errs towards yes, unlike resolve(): an Exact origin matches by id alone, wherever the file lies,
// and an Untracked one may own any session of its workspace.
bool ProviderSessionBinding::possibly_owns_native(const SessionRef& session) const {
  if (const auto* exact = origin.exact()) return session.id == exact->session.id;
  if (origin.untracked() != nullptr) return util::same_path(session.cwd, cwd);
  const Origin::Fresh& fresh = *origin.fresh();
  if (!util::same_path(session.cwd, cwd)) return false;
  // The set is hashed by id and path together, so a match by id alone needs a walk through it.
  for (const auto& identity : fresh.baseline) {
    if (identity.id == session.id) return false;
  }
  return fresh.baseline_paths.count(session.native_path) == 0 && in_window(session.updated_at, fresh, closed_at);
}

void ProviderSessionBinding::exclude_forgotten_peer(const ProviderSessionBinding& forgotten) {
  auto* fresh = origin.fresh();
  if (forgotten.token == token || forgotten.agent != agent || fresh == nullptr) return;
  if (!util::same_path(forgotten.cwd, cwd)) return;
  // Same rule as for peers in resolve(): a terminal closed before this one started cannot have
  // written within its window.
  if (forgotten.closed_at && *forgotten.closed_at < fresh->started_at) return;
  if (const auto* exact = forgotten.origin.exact()) {
    // resolve_inventory() matches the baseline by id, so this session can no longer become a
    // candidate once the peer's own claim is gone.
    fresh->baseline.insert(Identity{exact->session.id, exact->session.native_path});
    return;
  }
  // Replaces the Fresh value together with its baseline, so `fresh` must not be used after this.
  // From here on resolve() refuses.
  origin = Origin{Origin::Untracked{kForgottenPeerDiagnostic}};
}

}  // namespace corvandel::desktop_handoff
