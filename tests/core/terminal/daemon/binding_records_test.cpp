/*
 * Checks how a provider session binding survives being saved: a snapshot is written as JSON,
 * parsed back and turned into a live binding. Reading and validating are separate stages, so the
 * JSON tests pin which shapes can be read, while the into_binding tests pin which readable values
 * are still refused. The helpers build a snapshot that passes both stages, and a test then changes
 * what it wants to examine and compares the exact text or refusal message. The last test covers
 * identity equality, which the deduplicating baseline sets depend on.
 */
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_handoff {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::SessionRef;
using nlohmann::json;

// A well-formed UUID, so the token check passes unless a test replaces it. kUntrackedJson repeats
// the same text, and the two must change together.
constexpr const char* kToken = "0f8b6c1e-4a52-4d3e-9b7a-2c1d0e9f8a7b";

// The arguments map straight onto secs_since_epoch and nanos_since_epoch, so at(7, 9) is what
// those two JSON numbers should read back as.
Time at(long secs, long nanos = 0) { return Time(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)); }

// The fields are filled by position, so this list must follow the order of the struct's members.
// The nullopt is closed_at, which leaves the snapshot open.
ProviderSessionBindingSnapshot snapshot_in(const fs::path& cwd, Origin origin) {
  return ProviderSessionBindingSnapshot{kToken, AgentName::Codex, "/usr/bin/codex", "/home/u/.codex", "0.9.1",
                                        cwd,    std::nullopt,     std::move(origin)};
}

// The session has its own folder, separate from the snapshot's, so a test can make the two
// disagree. The default native path is absolute because a relative one is refused.
Origin exact_in(const fs::path& cwd, std::string id, fs::path native_path = "/home/u/.codex/sessions/a.jsonl") {
  return Origin{Origin::Exact{SessionRef{std::move(id), cwd, at(1'700'000'000, 5), "title", std::move(native_path)}}};
}

// The message of into_binding's refusal, or "" when it passes.
std::string refusal(ProviderSessionBindingSnapshot snapshot) {
  // into_binding consumes its snapshot. Taking the parameter by value lets callers pass a const
  // table entry and keep it.
  auto binding = std::move(snapshot).into_binding();
  return binding ? std::string() : binding.error().message();
}

// TRY returns early on a syntax error, so bad JSON and a well-formed but unacceptable shape both
// arrive as a failed Result.
Result<ProviderSessionBindingSnapshot> parse_snapshot(const std::string& text) {
  return read_binding_snapshot(TRY(util::parse_strict(text)));
}

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed write
// the empty string makes the caller's comparison fail too.
std::string written(const ProviderSessionBindingSnapshot& snapshot) {
  auto value = snapshot_json(snapshot);
  EXPECT_TRUE(value) << value.error().full_message();
  return value ? util::to_compact(*value) : std::string();
}

// Leaves out install.source, which does not survive a round trip, and install.agent. The
// round-trip test checks both itself.
void expect_same_binding(const ProviderSessionBinding& got, const ProviderSessionBinding& want) {
  EXPECT_EQ(got.agent, want.agent);
  EXPECT_EQ(got.token, want.token);
  EXPECT_EQ(got.install.path, want.install.path);
  EXPECT_EQ(got.install.version, want.install.version);
  EXPECT_EQ(got.install.config_dir, want.install.config_dir);
  EXPECT_EQ(got.cwd, want.cwd);
  EXPECT_EQ(got.origin, want.origin);
  EXPECT_EQ(got.closed_at, want.closed_at);
}

// An unfinished object: it ends in a comma, and each test appends an origin, an optional closedAt
// and the closing brace.
const std::string kUntrackedJson =
    R"({"token":"0f8b6c1e-4a52-4d3e-9b7a-2c1d0e9f8a7b","agent":"codex","binaryPath":"/usr/bin/codex",)"
    R"("configDir":"/home/u/.codex","version":"0.9.1","cwd":"/work/app",)";

TEST(BindingSnapshotJson, WritesEveryKeyInOrderAndReadsClosedAtAbsentOrNull) {
  auto snapshot = snapshot_in("/work/app", Origin{Origin::Untracked{"store unreadable"}});
  // Comparing the whole text fixes the key order, the compact spacing and the explicit null for an
  // open binding.
  EXPECT_EQ(written(snapshot), kUntrackedJson + R"("closedAt":null,"origin":{"Untracked":"store unreadable"}})");

  // The first pass omits closedAt and the second gives null. Both must read as no close time and
  // be written again as null.
  for (const std::string& closed : {std::string(), std::string(R"("closedAt":null,)")}) {
    auto read = parse_snapshot(kUntrackedJson + closed + R"("origin":{"Untracked":""}})");
    ASSERT_TRUE(read) << read.error().full_message();
    EXPECT_EQ(read->closed_at, std::nullopt);
    EXPECT_NE(written(*read).find(R"("closedAt":null,)"), std::string::npos);
    EXPECT_EQ(refusal(*read), "") << "an empty diagnostic is valid";
  }

  // The small nanosecond part shows that the time is stored as two integers and comes back
  // exactly, without rounding.
  snapshot.closed_at = at(1'700'000'001, 42);
  auto back = parse_snapshot(written(snapshot));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->closed_at, snapshot.closed_at);
  EXPECT_NE(written(snapshot).find(R"("closedAt":{"secs_since_epoch":1700000001,"nanos_since_epoch":42})"),
            std::string::npos);
}

TEST(BindingSnapshotJson, RefusesWhatTheFormDoesNotAllow) {
  // In order: an unknown top-level key, two variants without their payload, two variants at once,
  // an unknown variant, a repeated key, a Fresh without started_at, negative seconds, nanoseconds
  // of 2^32 (one more than 32 unsigned bits hold), an unknown agent and a missing token.
  const std::string refused[] = {
      kUntrackedJson + R"("origin":{"Untracked":""},"title":"x"})",
      kUntrackedJson + R"("origin":"Exact"})",
      kUntrackedJson + R"("origin":"Untracked"})",
      kUntrackedJson + R"("origin":{"Untracked":"","Fresh":{}}})",
      kUntrackedJson + R"("origin":{"Guessed":""}})",
      kUntrackedJson + R"("origin":{"Untracked":""},"origin":{"Untracked":""}})",
      kUntrackedJson + R"("origin":{"Fresh":{"baseline":[],"baseline_paths":[]}}})",
      kUntrackedJson + R"("closedAt":{"secs_since_epoch":-1,"nanos_since_epoch":0},"origin":{"Untracked":""}})",
      kUntrackedJson + R"("closedAt":{"secs_since_epoch":1,"nanos_since_epoch":4294967296},"origin":{"Untracked":""}})",
      R"({"token":"t","agent":"claudia","binaryPath":"/b","configDir":"/c","version":"","cwd":"/w","origin":{"Untracked":""}})",
      R"({"agent":"codex","binaryPath":"/b","configDir":"/c","version":"","cwd":"/w","origin":{"Untracked":""}})",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_snapshot(text)) << text;
}

// Unknown keys are tolerated at these inner levels, although one at the top level is refused. The
// input also holds two spellings of one identity and a repeated path, so two identities shrink to
// one and three paths to two.
TEST(BindingSnapshotJson, IgnoresExtraKeysInsideFreshAndIdentities) {
  auto read = parse_snapshot(kUntrackedJson + R"("origin":{"Fresh":{"baseline":[{"id":"a","path":"/s/a","x":1},)"
                                              R"({"id":"a","path":"/s/a/"}],"baseline_paths":["/s/a","/s/b","/s/b"],)"
                                              R"("started_at":{"secs_since_epoch":7,"nanos_since_epoch":9},"extra":[]}}})");
  ASSERT_TRUE(read) << read.error().full_message();
  const auto* fresh = read->origin.fresh();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->baseline, (IdentitySet{{"a", "/s/a"}})) << "duplicates, trailing slash included, kept once";
  EXPECT_EQ(fresh->baseline_paths, (PathSet{"/s/a", "/s/b"}));
  EXPECT_EQ(fresh->started_at, at(7, 9));
}

// Cases with several faults at once show the order of the checks: token, then paths, then version
// length. For an exact origin, the project is compared before the id is examined.
TEST(BindingSnapshot, IntoBindingChecksInOrderAndWithTheirLimits) {
  const fs::path cwd = "/work/app";
  // The valid snapshot with one change, or with another origin.
  auto with = [&](std::function<void(ProviderSessionBindingSnapshot&)> change) {
    // Starting from a snapshot that passes means a refusal can come only from the change.
    auto snapshot = snapshot_in(cwd, exact_in(cwd, "s-1"));
    change(snapshot);
    return snapshot;
  };
  auto of = [&](Origin origin) { return snapshot_in(cwd, std::move(origin)); };
  // The numbered paths keep the entries distinct, since a set would merge equal ones and miss the
  // intended count. A relative path is added on top of that count.
  auto fresh_with = [](std::size_t identities, std::size_t paths, std::string relative = {}) {
    Origin::Fresh fresh{{}, {}, at(5)};
    for (std::size_t i = 0; i < identities; ++i) fresh.baseline.insert({"id", "/s/" + std::to_string(i)});
    for (std::size_t i = 0; i < paths; ++i) fresh.baseline_paths.insert("/p/" + std::to_string(i));
    if (!relative.empty()) fresh.baseline_paths.insert(relative);
    return Origin{std::move(fresh)};
  };
  struct Case {
    const char* name;
    ProviderSessionBindingSnapshot snapshot;
    std::string error;
  };
  // One message covers every fault in an id: empty, too long, a leading dash or a control
  // character.
  const std::string exact_refused = "Invalid native session identity";
  // Each limit is tried at its last accepted size and one past it, such as 4096 and 4097. The
  // control characters include the two-byte U+0085, while U+00A0, just past that range, is
  // accepted. Ids in a fresh baseline are not held to these rules; only their paths are checked.
  const Case cases[] = {
      {"valid", of(exact_in(cwd, "s-1")), ""},
      {"token first", with([](auto& s) { s.token = "nope"; s.cwd = "rel"; s.version = std::string(5000, 'v'); }),
       "Invalid provider binding token"},
      {"paths before version", with([](auto& s) { s.cwd = "rel"; s.version = std::string(5000, 'v'); }),
       "Provider binding paths must be absolute"},
      {"relative binary", with([](auto& s) { s.binary_path = "codex"; }), "Provider binding paths must be absolute"},
      {"relative config", with([](auto& s) { s.config_dir = ".codex"; }), "Provider binding paths must be absolute"},
      {"version 4096", with([](auto& s) { s.version = std::string(4096, 'v'); }), ""},
      {"version 4097", with([](auto& s) { s.version = std::string(4097, 'v'); }), "Provider version is too long"},
      {"id 4096", of(exact_in(cwd, std::string(4096, 'i'))), ""},
      {"id empty", of(exact_in(cwd, "")), exact_refused},
      {"id 4097", of(exact_in(cwd, std::string(4097, 'i'))), exact_refused},
      {"id dash", of(exact_in(cwd, "-rm")), exact_refused},
      {"id tab", of(exact_in(cwd, "a\tb")), exact_refused},
      {"id newline", of(exact_in(cwd, "a\n")), exact_refused},
      {"id DEL", of(exact_in(cwd, "a\x7f")), exact_refused},
      {"id U+0085", of(exact_in(cwd, "a\xc2\x85")), exact_refused},
      {"id U+00A0", of(exact_in(cwd, "a\xc2\xa0")), ""},
      {"session elsewhere", of(exact_in("/work/other", "s")), "Native session belongs to a different project"},
      {"relative native path", of(exact_in(cwd, "s", "a.jsonl")), "Native session belongs to a different project"},
      {"project before identity", of(exact_in("/work/other", "")), "Native session belongs to a different project"},
      {"diagnostic 16384", of(Origin{Origin::Untracked{std::string(16384, 'd')}}), ""},
      {"diagnostic 16385", of(Origin{Origin::Untracked{std::string(16385, 'd')}}),
       "Provider inventory diagnostic is too long"},
      {"fresh at limits", of(fresh_with(10000, 10000)), ""},
      {"fresh 10001 identities", of(fresh_with(10001, 0)), "Provider inventory exceeds binding limit"},
      {"fresh 10001 paths", of(fresh_with(0, 10001)), "Provider inventory exceeds binding limit"},
      {"fresh relative path", of(fresh_with(0, 1, "rel/p")), "Provider inventory paths must be absolute"},
      {"fresh relative identity", of(Origin{Origin::Fresh{{{"", "a.jsonl"}}, {}, at(5)}}),
       "Provider inventory paths must be absolute"},
      {"fresh ids unchecked", of(Origin{Origin::Fresh{{{"-\n", "/a.jsonl"}}, {}, at(5)}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.snapshot), c.error) << c.name;

  auto bad_token = std::move(with([](auto& s) { s.token = "nope"; })).into_binding();
  ASSERT_FALSE(bad_token);
  // A chain longer than one entry shows that the binding's message wraps the underlying error
  // instead of replacing it.
  EXPECT_GT(bad_token.error().chain().size(), 1u) << "the UUID parser's complaint is the cause";
}

// The session names the workspace through a symbolic link, so comparing the two paths as text
// would refuse it. Real directories are needed because a link can be followed only on disk.
TEST(BindingSnapshot, ExactSessionThroughALinkToTheWorkspacePasses) {
  corvandel::testing::TempDir dir;
  fs::create_directories(dir / "work");
  fs::create_directory_symlink(dir / "work", dir / "link");
  EXPECT_EQ(refusal(snapshot_in(dir / "work", exact_in(dir / "link", "s"))), "");
}

TEST(BindingSnapshot, RoundTripKeepsEveryFieldButTheDiscoveryLabel) {
  ProviderSessionBinding binding;
  binding.agent = AgentName::Claude;
  binding.token = kToken;
  binding.install = model::AgentInstall{AgentName::Claude, "/opt/claude", "2.1.0", "path", "/home/u/.claude"};
  binding.cwd = "/work/app";
  // 999'999'999 is the largest nanosecond part below a full second, so any loss of precision would
  // show. The baseline and the path set differ, which would reveal one being stored as the other.
  binding.origin = Origin{Origin::Fresh{{{"a", "/s/a.jsonl"}, {"b", "/s/b.jsonl"}}, {"/s/a.jsonl", "/s/c.jsonl"},
                                        at(1'700'000'000, 999'999'999)}};
  binding.mark_closed();
  ASSERT_TRUE(binding.closed_at);

  auto text = written(binding.snapshot());
  auto read = parse_snapshot(text);
  ASSERT_TRUE(read) << read.error().full_message();
  auto back = std::move(*read).into_binding();
  ASSERT_TRUE(back) << back.error().full_message();
  expect_same_binding(*back, binding);
  // The install was found as "path", but the snapshot has no field for that, so a restored binding
  // carries a fixed label.
  EXPECT_EQ(back->install.source, "daemon");
  EXPECT_EQ(back->install.agent, AgentName::Claude);

  // The second pass covers the exact origin. The close time set above is still there, so this is a
  // closed binding too.
  binding.origin = exact_in(binding.cwd, "s-1");
  read = parse_snapshot(written(binding.snapshot()));
  ASSERT_TRUE(read) << read.error().full_message();
  back = std::move(*read).into_binding();
  ASSERT_TRUE(back) << back.error().full_message();
  expect_same_binding(*back, binding);
}

// The byte 0xff cannot occur in UTF-8, and JSON text must be UTF-8, so writing has to fail rather
// than alter the path.
TEST(BindingSnapshot, PathsThatAreNotUtf8CannotBeWritten) {
  auto snapshot = snapshot_in("/work/\xff", Origin{Origin::Untracked{""}});
  EXPECT_FALSE(snapshot_json(snapshot));
  // With a valid cwd again, the only thing left to cause the failure is the path inside the
  // origin.
  snapshot.cwd = "/work";
  snapshot.origin = Origin{Origin::Fresh{{}, {"/s/\xfe"}, at(1)}};
  EXPECT_FALSE(snapshot_json(snapshot));
}

// std::filesystem::path counts a trailing slash as an extra empty component, so its own equality
// would tell these spellings apart.
TEST(BindingIdentity, ComparesPathsByComponents) {
  EXPECT_EQ((Identity{"a", "/s//x/"}), (Identity{"a", "/s/x"}));
  EXPECT_NE((Identity{"a", "/s/x"}), (Identity{"b", "/s/x"}));
  EXPECT_NE((Identity{"a", "/s/x"}), (Identity{"a", "/s/y"}));
  // The set's notion of equal elements must agree with operator==, or a baseline could hold one
  // session twice.
  IdentitySet set{{"a", "/s/x"}, {"a", "/s/x/"}};
  EXPECT_EQ(set.size(), 1u);
  auto from = Identity::from(SessionRef{"id", "/w", {}, std::nullopt, "/s/f.jsonl"});
  EXPECT_EQ(from, (Identity{"id", "/s/f.jsonl"}));
}

}  // namespace
}  // namespace corvandel::desktop_handoff
