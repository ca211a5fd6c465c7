/*
 * Checks how a binding is matched to the native session its terminal created, and when the match
 * is refused. A fresh binding records the sessions and files present at launch; resolving it reads
 * the store again, drops whatever was recorded, lies outside its time window or is claimed by a
 * peer, and succeeds only if one session is left. An exact binding looks its own session up again,
 * and an untracked one refuses. Tests either write rollout files into a temporary store and call
 * resolve, or pass sessions directly to the matching functions.
 */
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/adapters/inventory.h"
#include "core/base/util/uuid.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "tests/support/agent_tool_fixtures.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_handoff {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::SessionRef;
using std::chrono::nanoseconds;
using corvandel::testing::at_second;
using corvandel::testing::CodexRollout;

// The message of a failed resolution, or the resolved session's id.
std::string outcome(const Result<ProviderSessionBinding>& resolved) {
  if (!resolved) return resolved.error().message();
  const auto* exact = resolved->origin.exact();
  // The prefix keeps a resolved id from being mistaken for an error message.
  return exact ? "exact " + exact->session.id : "not exact";
}

class Resolution : public ::testing::Test {
 protected:
  // The config directory lies inside the temporary home, so the inventory reads only what a test
  // has written there.
  Resolution() {
    fs::create_directories(workspace);
    install = model::AgentInstall{AgentName::Codex, "/usr/bin/codex", "0.9.1", "path", home / ".codex"};
  }

  // An empty folder stands for the fixture's workspace, because a default argument cannot name a
  // non-static member. The returned path is the one the inventory should report for the session.
  fs::path rollout(const std::string& id, Time updated, const std::string& file,
                   const fs::path& folder = fs::path()) {
    return CodexRollout(id, (folder.empty() ? workspace : folder).string()).write(install.config_dir, updated, file);
  }

  // A binding that started at `started` with this baseline.
  ProviderSessionBinding fresh_since(Time started, IdentitySet baseline = {}, PathSet paths = {}) {
    // Built by hand rather than through ProviderSessionBinding::fresh, so a test can choose the
    // start time and baseline without touching the store. closed_at stays empty, which makes the
    // binding open.
    ProviderSessionBinding binding;
    binding.agent = AgentName::Codex;
    // Each call needs a new token, because a peer with the binding's own token is taken for the
    // binding itself and ignored.
    binding.token = util::new_uuid_v4();
    binding.install = install;
    binding.cwd = workspace;
    binding.origin = Origin{Origin::Fresh{std::move(baseline), std::move(paths), started}};
    return binding;
  }

  // The native path matches no rollout written here, so when this peer claims a session, it does
  // so by id alone.
  ProviderSessionBinding exact_peer(const std::string& id) {
    auto peer = fresh_since(at_second(0));
    peer.origin = Origin{Origin::Exact{SessionRef{id, workspace, at_second(0), std::nullopt, "/elsewhere.jsonl"}}};
    return peer;
  }

  // Exists only in memory. The path follows the id, so session "a" lies at /s/a.jsonl unless a
  // test passes another path.
  SessionRef session(const std::string& id, Time updated, const fs::path& path = {}) {
    return SessionRef{id, workspace, updated, std::nullopt, path.empty() ? fs::path("/s/" + id + ".jsonl") : path};
  }

  corvandel::testing::TempDir home;
  // Must stay declared after home: members are initialised in declaration order, and this one is
  // built from home.
  fs::path workspace = home / "work/app";
  model::AgentInstall install;
};

TEST_F(Resolution, FreshBindingFindsTheSessionSavedAfterItsLaunch) {
  fs::path before = rollout("before", at_second(1), "before.jsonl");
  fs::path foreign = rollout("foreign", at_second(2), "foreign.jsonl", "/other/project");

  // The baseline is taken during this call, so both earlier rollouts have to be on disk before it.
  auto binding = ProviderSessionBinding::fresh(AgentName::Codex, install, workspace);
  EXPECT_TRUE(util::is_uuid(binding.token));
  EXPECT_EQ(binding.token.size(), 36u);
  EXPECT_EQ(binding.cwd, workspace);
  EXPECT_EQ(binding.closed_at, std::nullopt);
  const auto* fresh = binding.origin.fresh();
  ASSERT_NE(fresh, nullptr);
  // The identities cover this workspace only, so the foreign session is missing here although its
  // file appears in the path set below.
  EXPECT_EQ(fresh->baseline, (IdentitySet{{"before", before}}));
  EXPECT_EQ(fresh->baseline_paths, (PathSet{before, foreign})) << "every examined file, of any workspace";
  EXPECT_LE(fresh->started_at, std::chrono::system_clock::now());

  EXPECT_EQ(outcome(binding.resolve({})),
            "codex has not persisted an identifiable session for this terminal yet; send a task and wait for it to "
            "save before handing off");
  // The clock is read after the launch, which puts the session inside the binding's window. An
  // earlier time would leave it out.
  rollout("mine", std::chrono::system_clock::now(), "mine.jsonl");
  auto resolved = binding.resolve(std::vector<ProviderSessionBinding>{binding});
  EXPECT_EQ(outcome(resolved), "exact mine") << "the binding itself in the peer list changes nothing";
  EXPECT_EQ(resolved->token, binding.token);
  EXPECT_NE(binding.origin.fresh(), nullptr) << "the binding resolved on stays as it was";
}

TEST_F(Resolution, UnreadableStoreMakesAnUntrackedBindingThatNeverResolves) {
  corvandel::testing::FakeTool goose(home / "bin", "goose");
  goose.answer("no json here");
  model::AgentInstall goose_install{AgentName::Goose, goose.path(), "1.0", "path", home / "goose"};
  // Reading the broken store directly gives the error text that the binding is expected to keep as
  // its diagnostic.
  auto failure = adapters::inventory::workspace_session_inventory(AgentName::Goose, goose_install, workspace);
  ASSERT_FALSE(failure);

  auto binding = ProviderSessionBinding::fresh(AgentName::Goose, goose_install, workspace);
  const auto* untracked = binding.origin.untracked();
  ASSERT_NE(untracked, nullptr);
  EXPECT_EQ(untracked->diagnostic, failure.error().full_message());

  // Clears the record of the earlier calls and makes the tool answer properly. If resolve ran it
  // again, new arguments would be recorded and the last check would fail.
  fs::remove(goose.path().parent_path() / "args");
  goose.answer("[]");
  EXPECT_EQ(outcome(binding.resolve({})),
            "Handoff is unavailable for this goose terminal because its native session inventory could not be read "
            "at launch: " +
                untracked->diagnostic +
                ". The terminal can still be used. Repair the provider's local session store, then close and reopen "
                "its tab before handing off.");
  EXPECT_TRUE(goose.last_args().empty()) << "the store is not read again";
}

// Both ends of the window are inclusive: 100 s and 200 s count, while one nanosecond outside
// either does not.
TEST_F(Resolution, CandidatesLieInTheWindowAndOutsideTheBaseline) {
  const Time start = at_second(100);
  const Time end = at_second(200);
  struct Case {
    const char* name;
    SessionRef session;
    bool candidate;
  };
  const Case cases[] = {
      {"updated at the start", session("a", start), true},
      {"a nanosecond before the start", session("a", start - nanoseconds(1)), false},
      {"updated at the close", session("a", end), true},
      {"a nanosecond after the close", session("a", end + nanoseconds(1)), false},
      {"baseline id with a new file", session("old", at_second(150), "/s/new-file.jsonl"), false},
      {"new id in an examined file", session("new", at_second(150), "/s/examined.jsonl"), false},
      {"another workspace", SessionRef{"a", "/other", at_second(150), std::nullopt, "/s/a.jsonl"}, false},
  };
  // The id and the path exclude independently. "old" is dropped although its file is new, and
  // "new" is dropped because its file had already been examined.
  auto binding = fresh_since(start, {{"old", "/s/old.jsonl"}}, {"/s/examined.jsonl"});
  binding.closed_at = end;
  for (const auto& c : cases) {
    // The second argument lists ids claimed by peers. With none, resolve_inventory and
    // possibly_owns_native must agree on each case.
    EXPECT_EQ(binding.resolve_inventory({c.session}, {}).size(), c.candidate ? 1u : 0u) << c.name;
    EXPECT_EQ(binding.possibly_owns_native(c.session), c.candidate) << c.name;
  }
  binding.closed_at.reset();
  EXPECT_EQ(binding.resolve_inventory({session("late", at_second(1'000'000))}, {}).size(), 1u)
      << "an open binding's window has no end";
  // The same session gives opposite answers: a claim removes it from the candidates, but does not
  // change whether this binding could have created it.
  EXPECT_TRUE(binding.resolve_inventory({session("a", at_second(150))}, {"a"}).empty()) << "claimed ids are out";
  EXPECT_TRUE(binding.possibly_owns_native(session("a", at_second(150)))) << "claims play no part in ownership";
}

// The store grows between calls. With a start at 100 s, the session at 50 s gives no candidate,
// the one at 150 s makes one, and the one at 160 s makes two, which is refused rather than settled
// by the newest.
TEST_F(Resolution, OneCandidateResolvesTwoOrNoneRefuse) {
  auto binding = fresh_since(at_second(100));
  rollout("early", at_second(50), "early.jsonl");
  EXPECT_EQ(outcome(binding.resolve({})),
            "codex has not persisted an identifiable session for this terminal yet; send a task and wait for it to "
            "save before handing off");
  rollout("one", at_second(150), "one.jsonl");
  EXPECT_EQ(outcome(binding.resolve({})), "exact one");
  rollout("two", at_second(160), "two.jsonl");
  EXPECT_EQ(outcome(binding.resolve({})),
            "multiple new codex sessions match this terminal; refusing to hand off another session's context");
}

// Both sessions fall in the window, so the binding resolves only when a peer claims one of them.
// An overlapping peer without a confirmed session blocks instead, since either session could be
// its own.
TEST_F(Resolution, OverlappingPeersBlockOrClaim) {
  const Time start = at_second(100);
  rollout("mine", at_second(150), "mine.jsonl");
  rollout("theirs", at_second(160), "theirs.jsonl");
  auto binding = fresh_since(start);
  const std::string blocked =
      "cannot identify this codex session safely: another new session exists for this workspace; resume an explicit "
      "native session before handing off";

  auto open_fresh = fresh_since(at_second(90));
  auto untracked = fresh_since(at_second(90));
  untracked.origin = Origin{Origin::Untracked{"x"}};
  auto closed_before = fresh_since(at_second(90));
  closed_before.closed_at = start - nanoseconds(1);
  auto closed_at_start = fresh_since(at_second(90));
  // Closing exactly at the binding's start still counts as an overlap; the peer above, closed one
  // nanosecond earlier, does not.
  closed_at_start.closed_at = start;
  auto same_token = fresh_since(at_second(90));
  same_token.token = binding.token;
  auto other_agent = fresh_since(at_second(90));
  other_agent.agent = AgentName::Claude;
  auto other_folder = fresh_since(at_second(90));
  other_folder.cwd = "/other/project";
  auto claimed = exact_peer("theirs");
  // This peer has closed, but after the binding started, so its claim on "theirs" still holds.
  claimed.closed_at = at_second(170);

  struct Case {
    const char* name;
    std::vector<ProviderSessionBinding> peers;
    std::string outcome;
  };
  // The blocked cases also have two candidates, yet they report the overlap rather than multiple
  // matches. Cases with ignored peers add the claimed one, so that a single session remains.
  const Case cases[] = {
      {"open fresh peer", {open_fresh}, blocked},
      {"open untracked peer", {untracked}, blocked},
      {"peer closed at the start", {closed_at_start}, blocked},
      {"peer closed a nanosecond before", {closed_before, claimed}, "exact mine"},
      {"ignored peers", {same_token, other_agent, other_folder, claimed}, "exact mine"},
      {"claimed session", {exact_peer("mine")}, "exact theirs"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(binding.resolve(c.peers)), c.outcome) << c.name;
}

TEST_F(Resolution, ExactBindingRefreshesItsSessionOrRefusesAnother) {
  fs::path file = rollout("s-1", at_second(10), "s-1.jsonl");
  // The session passed in is deliberately stale, with an older time and a title, so the checks
  // below can tell stored values from refreshed ones.
  auto binding = ProviderSessionBinding::resumed(
      AgentName::Codex, install, SessionRef{"s-1", workspace, at_second(1), "old title", file});
  EXPECT_EQ(binding.cwd, workspace) << "the session's own folder";
  EXPECT_TRUE(util::is_uuid(binding.token));

  auto resolved = binding.resolve({});
  ASSERT_EQ(outcome(resolved), "exact s-1");
  EXPECT_EQ(resolved->origin.exact()->session.updated_at, at_second(10));
  EXPECT_EQ(resolved->origin.exact()->session.title, std::nullopt) << "what the store says now";

  const std::string gone = "codex session s-1 is no longer available; refusing to use a different session";
  // The id alone is not enough: once its file has moved, the session counts as gone.
  fs::rename(file, install.config_dir / "sessions/moved.jsonl");
  EXPECT_EQ(outcome(binding.resolve({})), gone);
  // Restoring the file first leaves the changed folder as the only reason for the next refusal.
  fs::rename(install.config_dir / "sessions/moved.jsonl", file);
  rollout("s-1", at_second(10), "s-1.jsonl", "/other/project");
  EXPECT_EQ(outcome(binding.resolve({})), gone);
}

TEST_F(Resolution, OwnershipByOrigin) {
  auto exact = exact_peer("s-1");
  // An exact binding owns by id alone, so a different folder and file make no difference.
  EXPECT_TRUE(exact.possibly_owns_native(SessionRef{"s-1", "/anywhere", {}, std::nullopt, "/x.jsonl"}));
  EXPECT_FALSE(exact.possibly_owns_native(session("s-2", at_second(1))));

  auto untracked = fresh_since(at_second(0));
  untracked.origin = Origin{Origin::Untracked{"x"}};
  // Without a baseline or start time to go by, an untracked binding may own any session in its
  // workspace, even one from before the fixture's start.
  EXPECT_TRUE(untracked.possibly_owns_native(session("any", at_second(0) - nanoseconds(5))));
  EXPECT_FALSE(untracked.possibly_owns_native(SessionRef{"any", "/other", {}, std::nullopt, "/x.jsonl"}));
}

// When a peer is forgotten, its claim can no longer be looked up in the peer list, so the binding
// must take in what matters. The exact peer has to come first here, because the fresh one ends the
// binding's fresh state.
TEST_F(Resolution, ForgettingAPeerNarrowsOrEndsAFreshBinding) {
  const Time start = at_second(100);
  auto exact = exact_peer("s-9");
  auto fresh = fresh_since(at_second(50));
  auto closed_early = exact_peer("s-8");
  closed_early.closed_at = start - nanoseconds(1);
  auto unconfirmed_closed_early = fresh_since(at_second(50));
  unconfirmed_closed_early.closed_at = start - nanoseconds(1);
  auto other_agent = fresh_since(at_second(50));
  other_agent.agent = AgentName::Pi;
  auto other_folder = fresh_since(at_second(50));
  other_folder.cwd = "/other/project";

  auto binding = fresh_since(start);
  // None of these may change anything: two closed before the start, one has another agent, one
  // another folder, and the last is the binding itself.
  for (const auto* unchanged : {&closed_early, &unconfirmed_closed_early, &other_agent, &other_folder, &binding}) {
    auto before = binding.origin;
    binding.exclude_forgotten_peer(*unchanged);
    EXPECT_EQ(binding.origin, before);
  }

  // A confirmed session joins the baseline, so it cannot become a candidate later and the binding
  // can still resolve.
  binding.exclude_forgotten_peer(exact);
  ASSERT_NE(binding.origin.fresh(), nullptr);
  EXPECT_EQ(binding.origin.fresh()->baseline, (IdentitySet{{"s-9", "/elsewhere.jsonl"}}));

  // This peer never confirmed a session, so nothing can be excluded by name. The binding gives up
  // tracking rather than risk taking the peer's session.
  binding.exclude_forgotten_peer(fresh);
  ASSERT_NE(binding.origin.untracked(), nullptr);
  EXPECT_EQ(binding.origin.untracked()->diagnostic,
            "Another overlapping managed session was forgotten before its native identity was confirmed; ownership "
            "can no longer be resolved safely.");
  auto untracked = binding.origin;
  binding.exclude_forgotten_peer(exact);
  EXPECT_EQ(binding.origin, untracked) << "only a fresh binding changes";
}

}  // namespace
}  // namespace corvandel::desktop_handoff
