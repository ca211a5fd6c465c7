/*
 * Covers Hermes, which runs on a remote host reached through ssh, from configuration to handoff.
 * The lane read from hermes.toml supplies the host, the command and the remote folder, from which
 * the launch commands are built. Listing reads a local session cache and extraction reads local
 * transcripts, so those tests need no connection. The cached sessions count only while the cache
 * names the same host as a valid lane, so the two files have to agree.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/hermes_agent.h"
#include "core/agents/discovery/discovery.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::hermes {
namespace {

namespace fs = std::filesystem;
using hermes_config::SshLane;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

constexpr const char* kSyncNote =
    "Hermes handoff includes synced user and assistant text; tools, reasoning, and anything after the last "
    "`corvandel hermes sync` are omitted.";
constexpr const char* kNoTranscriptNote =
    "No transcript is cached for this session; run `corvandel hermes sync` to export it.";
constexpr const char* kId = "20250101_120000_abc";

model::AgentInstall install_at(const fs::path& home) {
  model::AgentInstall install;
  install.agent = AgentName::Hermes;
  install.path = "/usr/bin/ssh";
  install.version = "ssh box";
  install.source = "hermes.toml";
  install.config_dir = home;
  return install;
}

// The command is trimmed but left unquoted, so that its own flags and quotes work in the remote
// shell. The folder and the arguments are quoted instead. An absent or empty folder gives no cd,
// while one made of spaces is kept as given. The && stops hermes from starting when the cd fails.
TEST(HermesLane, RemoteScriptQuotesEveryWordButTheCommand) {
  struct Case {
    SshLane lane;
    std::vector<std::string> args;
    std::string script;
  };
  const Case cases[] = {
      {{"box", "hermes", std::nullopt}, {}, "exec hermes"},
      {{"box", "hermes", std::string()}, {}, "exec hermes"},
      {{"box", "  hermes --profile 'w x'  ", "   "}, {}, "cd '   ' && exec hermes --profile 'w x'"},
      {{"box", "hermes", "/srv/it's"}, {"--resume", kId},
       "cd '/srv/it'\\''s' && exec hermes '--resume' '20250101_120000_abc'"},
      {{"box", "hermes", std::nullopt}, {"$(id)", "a b", ""}, "exec hermes '$(id)' 'a b' ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_script(c.lane, c.args), c.script);
}

TEST(HermesLane, SshArgvEndsOptionsBeforeTheTrimmedHost) {
  SshLane lane{"  me@box  ", "hermes", "/srv"};
  // The -- keeps ssh from reading the host as an option, and -t asks for a terminal for the
  // interactive session. The whole script is one argument, which the remote shell then splits,
  // hence the quoting inside it.
  EXPECT_EQ(ssh_argv(install_at("/h"), lane, {"--resume", kId}),
            (std::vector<std::string>{"/usr/bin/ssh", "-t", "--", "me@box",
                                      "cd '/srv' && exec hermes '--resume' '20250101_120000_abc'"}));
}

TEST(HermesLane, CommandsFollowTheLaneOfTheConfigFolderAndDropThePrompt) {
  TempDir home;
  auto install = install_at(home.path());
  // No file, then a lane that fails its checks: ssh alone.
  EXPECT_EQ(new_session_command(install, "hello"), std::vector<std::string>{"/usr/bin/ssh"});
  // A host that starts with a dash is refused as a lane, so it does not reach the ssh command at
  // all.
  write_file(home / "hermes.toml", "[ssh]\nhost = \"-oProxyCommand=touch\"\n");
  EXPECT_FALSE(lane_for(home.path()));
  EXPECT_EQ(resume_command(install, kId, std::nullopt), std::vector<std::string>{"/usr/bin/ssh"});

  write_file(home / "hermes.toml", "[ssh]\nhost = \" box \"\nremote_cwd = \"/srv\"\n[gateway]\nbase_url = \"u\"\ntoken_env = \"T\"\n");
  // The install is unchanged since the calls above, so the lane is read from the file at each
  // call. The prompt text appears in neither command.
  EXPECT_EQ(new_session_command(install, "do not send me"),
            (std::vector<std::string>{"/usr/bin/ssh", "-t", "--", "box", "cd '/srv' && exec hermes"}));
  auto resume = resume_command(install, kId, "do not send me");
  EXPECT_EQ(resume, (std::vector<std::string>{"/usr/bin/ssh", "-t", "--", "box",
                                              "cd '/srv' && exec hermes '--resume' '20250101_120000_abc'"}));
}

// The home folder and PATH are redirected before the constructor body runs, because members are
// set up first. The home member must come first, as the others take their paths from it.
class HermesDetect : public ::testing::Test {
 protected:
  HermesDetect() { write_script(bin / "ssh", "exit 0\n"); }

  TempDir home;
  fs::path bin = home / "bin";
  ScopedEnv corvandel_home{"CORVANDEL_HOME", home.path().string()};
  ScopedEnv path{"PATH", bin.string()};
  ScopedEnv shell{"SHELL", std::nullopt};
};

TEST_F(HermesDetect, BuildsTheInstallFromTheLaneAndTheSshClient) {
  // The ssh client is already present, so the missing lane file alone prevents detection.
  EXPECT_FALSE(detect());
  write_file(home / "hermes.toml", "[ssh]\nhost = \" me@box \"\n");
  auto install = detect();
  ASSERT_TRUE(install);
  EXPECT_EQ(install->agent, AgentName::Hermes);
  EXPECT_EQ(install->path, bin / "ssh");
  // The version is "ssh " followed by the host as written, so the leading space of " me@box "
  // gives two spaces in a row. The launch command trims the host, but this label does not.
  EXPECT_EQ(install->version, "ssh  me@box ");
  EXPECT_EQ(install->source, "hermes.toml");
  EXPECT_EQ(install->config_dir, home.path());
}

TEST_F(HermesDetect, RefusesBadLanesAndCorruptFiles) {
  // The four texts are a host with a leading dash, a host with a space inside, a file without an
  // ssh table, and a host that is not text. None of them may produce an install.
  for (const std::string text : {"[ssh]\nhost = \"-oProxyCommand=sh\"\n", "[ssh]\nhost = \"a b\"\n",
                                 "[gateway]\nbase_url = \"u\"\ntoken_env = \"T\"\n", "[ssh]\nhost = 1\n"}) {
    write_file(home / "hermes.toml", text);
    EXPECT_FALSE(detect()) << text;
  }
}

TEST_F(HermesDetect, NoSshClientMeansNoHermes) {
  if (fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "this machine has /usr/bin/ssh, the fixed fallback";
  fs::remove(bin / "ssh");
  // The lane is valid here, so the missing client is what prevents detection.
  write_file(home / "hermes.toml", "[ssh]\nhost = \"box\"\n");
  EXPECT_FALSE(detect());
}

// A fake ssh runs the remote script in a local shell, where a fake hermes
// prints the words it received: what the remote side would see.
TEST(HermesLaneShell, ConfigurationAndIdsReachTheRemoteSideAsPlainWords) {
  TempDir home;
  fs::path bin = home / "bin";
  // The folder name holds a space and a semicolon; without quotes the shell would stop the cd
  // early and run touch.
  fs::path remote = home / "remote dir; touch pwned";
  fs::create_directories(remote);
  // The loop leaves the last argument in the variable, which is the remote script, and hands it to
  // a new shell as ssh would on the far side.
  write_script(bin / "ssh", "for last; do :; done\nexec /bin/sh -c \"$last\"\n");
  write_script(bin / "hermes", "pwd\nfor word; do printf '<%s>\\n' \"$word\"; done\n");
  write_file(home / "hermes.toml", "[ssh]\nhost = \"box\"\nremote_cwd = '" + remote.string() + "'\n");
  auto install = install_at(home.path());
  install.path = bin / "ssh";

  // The id mixes a closing quote, a command substitution and backticks, each of which would change
  // the script if it were not quoted.
  const std::string id = "x'; touch pwned; echo '$(id) `id`";
  auto argv = resume_command(install, id, std::nullopt);
  // The fake hermes is found first, and the system folders stay on the path so that a stray touch
  // could really run and be noticed.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  auto ran = util::run_in_inner(argv, home.path(), corvandel::testing::kUnhurried, std::nullopt);
  ASSERT_TRUE(ran) << ran.error().full_message();
  EXPECT_EQ(ran->code, 0) << ran->err;
  EXPECT_EQ(ran->out, remote.string() + "\n<--resume>\n<" + id + ">\n");
  // A stray file would land in the remote folder after the cd, or in home if it ran before, so
  // both places are checked.
  EXPECT_FALSE(fs::exists(remote / "pwned"));
  EXPECT_FALSE(fs::exists(home / "pwned"));
}

class HermesStore : public ::testing::Test {
 protected:
  // The host is padded on purpose: the caches below name plain "box", so they match only after the
  // lane's host is trimmed.
  HermesStore() { write_file(home / "hermes.toml", "[ssh]\nhost = \"  box \"\n"); }

  void write_cache(const std::string& text) { write_file(cache, text); }
  void write_transcript(const std::string& id, const std::string& text) {
    write_file(home / "hermes/transcripts" / (id + ".jsonl"), text);
  }

  Result<inventory::SessionInventory> list(const fs::path& workspace) {
    return inventory::workspace_session_inventory(AgentName::Hermes, install, workspace);
  }
  model::SessionRef session(const std::string& id) {
    // Sessions share the cache file as their native path; the transcript is found through the id
    // instead.
    return model::SessionRef{id, workspace, {}, std::nullopt, cache};
  }

  TempDir home;
  fs::path cache = home / "hermes/sessions.json";
  fs::path workspace = home / "work";
  model::AgentInstall install = install_at(home.path());
};

TEST_F(HermesStore, ListsTheCacheOfTheLaneHostInCacheOrderForEveryWorkspace) {
  const std::string long_title(250, 't');
  write_cache(R"({"host":"box","synced_at":1,"remote_cwd":"/elsewhere","sessions":[
      {"id":"b","updated_at":200,"title":")" + long_title + R"("},
      {"id":"a","updated_at":100},
      {"id":"c","updated_at":200,"title":"short"}]})");
  // The same three sessions come back for both folders, each with the asked folder as its cwd,
  // although the cache names /elsewhere as the remote one. The order b, a, c is that of the cache,
  // not of the times.
  for (const fs::path& folder : {workspace, home / "other"}) {
    auto listed = list(folder);
    ASSERT_TRUE(listed) << listed.error().full_message();
    EXPECT_EQ(listed->seen_paths, std::set<fs::path>{cache});
    ASSERT_EQ(listed->sessions.size(), 3u);
    const auto& first = listed->sessions[0];
    EXPECT_EQ(first.id, "b");
    EXPECT_EQ(first.cwd, folder);
    EXPECT_EQ(first.native_path, cache);
    EXPECT_EQ(first.updated_at, std::chrono::system_clock::time_point(std::chrono::seconds(200)));
    EXPECT_EQ(first.title, std::string(200, 't') + " …[truncated]");
    EXPECT_EQ(listed->sessions[1].id, "a");
    EXPECT_FALSE(listed->sessions[1].title);
    EXPECT_EQ(listed->sessions[2].title, "short");
  }
  // Equal newest times: the later in list order.
  auto newest = latest_session(AgentName::Hermes, install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "c");
}

TEST_F(HermesStore, ListsNothingWithoutAMatchingLane) {
  // No cache has been written yet, so seen_paths is empty too. In the cases below the cache exists
  // and is reported as seen, even though it yields no session.
  auto none = list(workspace);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sessions.empty());
  EXPECT_TRUE(none->seen_paths.empty());
  EXPECT_FALSE(latest_session(AgentName::Hermes, install, workspace));

  const std::string session = R"(,"sessions":[{"id":"a"}]})";
  struct Case {
    std::string cache_text;
    std::string toml;
  };
  // The host comparison respects case, and the cache's host is not trimmed, so "BOX" and " box"
  // both miss. The "-box" pair is equal but its lane is refused. A lane file that cannot be used
  // gives an empty list and not an error.
  const Case cases[] = {
      {"{}", "[ssh]\nhost = \"box\"\n"},
      {R"({"host":"BOX")" + session, "[ssh]\nhost = \"box\"\n"},
      {R"({"host":" box")" + session, "[ssh]\nhost = \"box\"\n"},
      {R"({"host":"box")" + session, ""},
      {R"({"host":"-box")" + session, "[ssh]\nhost = \"-box\"\n"},
      {R"({"host":"box")" + session, "[ssh]\nhost = 5\n"},
  };
  for (const auto& c : cases) {
    write_cache(c.cache_text);
    write_file(home / "hermes.toml", c.toml);
    auto listed = list(workspace);
    ASSERT_TRUE(listed) << c.cache_text;
    EXPECT_TRUE(listed->sessions.empty()) << c.cache_text << c.toml;
    EXPECT_EQ(listed->seen_paths, std::set<fs::path>{cache}) << c.cache_text;
  }
}

TEST_F(HermesStore, CorruptCacheFailsTheListingButNotNewest) {
  // One negative time makes the whole cache count as corrupt. The listing reports that, while the
  // newest-session lookup answers with no session.
  write_cache(R"({"host":"box","sessions":[{"id":"a","updated_at":-5}]})");
  auto listed = list(workspace);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "corrupt Hermes session cache at " + cache.string());
  EXPECT_FALSE(latest_session(AgentName::Hermes, install, workspace));
}

TEST_F(HermesStore, AnUpdateTimeBeyondTheClockIsClampedNotWrapped) {
  // The first time is the largest unsigned 64-bit number. Wrapped to a signed one it would be -1,
  // just before the epoch, and the session would sort as the oldest.
  write_cache(R"({"host":"box","sessions":[{"id":"far","updated_at":18446744073709551615},{"id":"now","updated_at":1700000000}]})");
  auto listed = list(workspace);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->sessions.size(), 2u);
  EXPECT_GT(listed->sessions[0].updated_at, listed->sessions[1].updated_at);
}

TEST_F(HermesStore, ExtractKeepsTheLastFifteenSyncedMessages) {
  std::string text;
  // Odd numbers are user messages and even ones assistant messages. Of 20, the last 15 are 6 to
  // 20, so the first and the last kept both come from the assistant.
  for (int i = 1; i <= 20; ++i) {
    text += R"({"session_id":")" + std::string(kId) + R"(","role":")" + (i % 2 ? "user" : "assistant") +
            R"(","content":"m)" + std::to_string(i) + "\"}\n";
  }
  write_transcript(kId, text);
  auto doc = extract_context(AgentName::Hermes, install, session(kId));
  ASSERT_TRUE(doc) << doc.error().full_message();
  EXPECT_EQ(doc->agent, AgentName::Hermes);
  EXPECT_EQ(doc->session_id, kId);
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
  ASSERT_EQ(doc->messages.size(), 15u);
  EXPECT_EQ(doc->messages.front(), (HandoffMessage{Role::Assistant, "m6"}));
  EXPECT_EQ(doc->messages.back(), (HandoffMessage{Role::Assistant, "m20"}));
  EXPECT_EQ(doc->limitations, std::vector<std::string>{kSyncNote});
}

TEST_F(HermesStore, ExtractWithoutAUsableTranscriptIsMetadataOnly) {
  fs::path outside = home / "secret.jsonl";
  write_file(outside, R"({"role":"user","content":"leaked"})");
  fs::create_directories(home / "hermes/transcripts");
  // The link's own name is a valid id and its target holds a good user message, so an empty result
  // shows that the link is not followed.
  fs::create_symlink(outside, home / "hermes/transcripts/20250101_120000_link.jsonl");
  write_transcript("20250101_120000_empty", "{\"role\":\"tool\",\"content\":\"x\"}\nnot json\n");
  // Ids that are not valid never reach the file system, even when a file
  // of that name exists.
  write_transcript("20250101_120000_ABC", R"({"role":"user","content":"upper"})");
  const std::string ids[] = {"",
                             "20250101_120000_ABC",
                             "20250101_120000_a/../../../secret",
                             std::string(kId) + "\n",
                             "20250101_120000_missing",
                             "20250101_120000_link",
                             "20250101_120000_empty"};
  for (const auto& id : ids) {
    auto doc = extract(install, session(id));
    ASSERT_TRUE(doc) << id << ": " << doc.error().full_message();
    EXPECT_EQ(doc->fidelity, Fidelity::MetadataOnly) << id;
    EXPECT_TRUE(doc->messages.empty()) << id;
    // The note about the missing transcript is added after the standing one, in that order,
    // whether the id was refused, the file was absent or it held no usable text.
    EXPECT_EQ(doc->limitations, (std::vector<std::string>{kSyncNote, kNoTranscriptNote})) << id;
  }
}

TEST_F(HermesStore, ExtractFailsOnlyWhenAnExistingTranscriptCannotBeRead) {
  // A folder stands where the transcript should be: the name exists but cannot be read as a file.
  // That is an error, unlike a missing transcript, which gives a metadata-only document.
  fs::create_directories(home / "hermes/transcripts" / (std::string(kId) + ".jsonl"));
  auto doc = extract(install, session(kId));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            "could not read " + (home / "hermes/transcripts" / (std::string(kId) + ".jsonl")).string());
}

}  // namespace
}  // namespace corvandel::adapters::hermes
