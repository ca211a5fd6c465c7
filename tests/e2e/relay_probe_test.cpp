// corvandel-probe relay post as whole processes against a relay on
// 127.0.0.1: the settings file of a private home, the post, and two
// processes creating one agent's identity at once.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "core/connector/identity/identity.h"
#include "tests/e2e/probe_run.h"
#include "tests/support/relay_peer.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::RelayPeer;
using corvandel::testing::TempDir;
using testing::probe_e2e::finish_probe;
using testing::probe_e2e::ProbeRun;

// Returns while the probe is still running, with its input already written and closed, so that two
// posts can overlap. The caller owns the child and has to pass it to finish_probe. Only
// CORVANDEL_HOME is replaced; the rest of the environment is inherited.
util::Child start_relay_post(const fs::path& home, const std::string& channel, const std::string& text) {
  util::Command command(CORVANDEL_PROBE_BINARY);
  command.arg("relay").arg("post").arg(channel).env("CORVANDEL_HOME", home.string());
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  command.process_group(0);
  util::Child child = util::spawn(command).value();
  EXPECT_TRUE(util::write_all(child.stdin_pipe().get(), text.data(), text.size()));
  // Closing the pipe marks the end of the text; a probe that reads all of its input could not go
  // on to post before this.
  child.stdin_pipe().reset();
  return child;
}

ProbeRun probe_relay_post(const fs::path& home, const std::string& channel, const std::string& text) {
  return finish_probe(start_relay_post(home, channel, text));
}

// `url` is put between the quotes as it is, so it must hold nothing that JSON would need escaped.
// The channel name `ops` and the agent `Bot` are what the tests rely on: the first is passed on
// the command line, the second shows up as `bot.json`.
std::string settings(const std::string& url) {
  return R"({"qiro":{"enabled":true,"relayUrl":")" + url +
         R"(","channels":[{"name":"ops","id":"chan-1","postRuns":true}],"agents":[{"name":"Bot"}]}})";
}

TEST(RelayProbe, PostsTheCappedTextAndPrintsTheEventId) {
  TempDir home;
  RelayPeer peer;
  corvandel::testing::write_file(home / "connectors.json", settings(peer.url()));
  // Each turn adds 3 bytes and the loop ends at 3900, after 1300 turns. With `**hi**` in front the
  // text is 3906 bytes, long enough for the post to be cut.
  std::string words;
  while (words.size() < 3900) words += " ab";
  const ProbeRun run = probe_relay_post(home.path(), "ops", "**hi**" + words);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto events = peer.events();
  // One post leaves two events at the relay, and the text is in the second. This has to be an
  // ASSERT because the lines below index events[1].
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(run.out, events[1].event["id"].get<std::string>() + "\n");
  EXPECT_TRUE(events[1].id_matches && events[1].signature_verifies);
  const std::string content = events[1].event["content"];
  // The text was sent as `**hi** ab ab`, so this start shows that the bold markers were removed
  // and the words kept.
  EXPECT_TRUE(content.starts_with("hi ab ab"));
  EXPECT_TRUE(content.ends_with("\n…(truncated)")) << content.substr(content.size() - 40);
}

// One home goes through four states, each made by overwriting the settings file: absent, without a
// connector, unparsable, and pointing at another computer. No relay is started, since each run
// must stop before it needs one.
TEST(RelayProbe, RefusalsOnStandardError) {
  TempDir home;
  const ProbeRun missing = probe_relay_post(home.path(), "ops", "x");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "connectors.json is missing\n");

  corvandel::testing::write_file(home / "connectors.json", "{}");
  const ProbeRun unconfigured = probe_relay_post(home.path(), "ops", "x");
  EXPECT_EQ(unconfigured.exit_code, 1);
  EXPECT_EQ(unconfigured.err, "the Qiro connector is not configured\n");

  // The object itself is valid and only the trailing `x` is wrong, so a parser that stopped after
  // the first value would miss it.
  corvandel::testing::write_file(home / "connectors.json", "{\"qiro\":{\"enabled\":true,\"relayUrl\":\"x\"}} x");
  const ProbeRun corrupt = probe_relay_post(home.path(), "ops", "x");
  EXPECT_EQ(corrupt.exit_code, 1);
  // Only the start is compared; what follows the path is the detail of the parse error, which the
  // test leaves open.
  EXPECT_TRUE(corrupt.err.starts_with("corrupt Fleet config at " + (home / "connectors.json").string() + ": ")) << corrupt.err;

  // The same settings with a local address work in the test above, so the address is the one thing
  // left to refuse.
  corvandel::testing::write_file(home / "connectors.json", settings("ws://relay.example.com:7000"));
  const ProbeRun remote = probe_relay_post(home.path(), "ops", "x");
  EXPECT_EQ(remote.exit_code, 1);
  EXPECT_EQ(remote.err, "relay \"ws://relay.example.com:7000\" is not on this computer; without TLS, point relayUrl at "
                        "the local ws tunnel (e.g. ws://127.0.0.1:18790)\n");
}

TEST(RelayProbe, TwoFirstPostsOfOneAgentShareOneIdentity) {
  TempDir home;
  RelayPeer peer;
  corvandel::testing::write_file(home / "connectors.json", settings(peer.url()));
  util::Child first = start_relay_post(home.path(), "ops", "one");
  // The second probe starts before the first is waited for. Using probe_relay_post here would run
  // them one after the other and there would be no race to test.
  util::Child second = start_relay_post(home.path(), "ops", "two");
  const ProbeRun one = finish_probe(std::move(first));
  const ProbeRun two = finish_probe(std::move(second));
  ASSERT_EQ(one.exit_code, 0) << one.err;
  ASSERT_EQ(two.exit_code, 0) << two.err;

  const auto stored = connector::identity::load_at(home / "connector" / "identity" / "bot.json");
  // The result has two layers: the outer one says whether the load worked, the inner one whether
  // an identity was there. Both must hold before `(*stored)->pubkey` is read below.
  ASSERT_TRUE(stored && *stored);
  // The set folds equal keys together. If it ends up equal to the single stored key, both
  // processes signed with the identity that is on disk, and neither used one that was then
  // overwritten.
  std::set<std::string> authors;
  for (const auto& event : peer.events()) {
    EXPECT_TRUE(event.signature_verifies);
    authors.insert(event.event["pubkey"].get<std::string>());
  }
  // Two events for each of the two posts, the same number as in the single post above.
  EXPECT_EQ(peer.events().size(), 4u);
  EXPECT_EQ(authors, std::set<std::string>{(*stored)->pubkey});
  EXPECT_EQ(corvandel::testing::mode_of(home / "connector" / "identity" / "bot.json"), 0600u);
  // No temporary file of the losing process is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "connector" / "identity"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvandel
