/*
 * Checks how the layers are merged: defaults, then the user file, the project files in the given
 * order, and the environment, with the later layer winning for each key. The result has one entry
 * per table row, holding the value, its source and the row. An issue in any layer refuses the
 * whole load, and the issues of all layers are collected first. resolve is handed its project
 * files and variables, while load finds them itself, so tests of load need ScopedEnv. The Resolved
 * tests cover the typed settings made from the entries.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/setup/config/config.h"
#include "core/setup/config/config_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::config {
namespace {

namespace fs = std::filesystem;
using keys::Val;
using routing::TaskKind;
using routing::Tier;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

// Keeps a reference to the map, so the map must live as long as the lookup is used.
EnvLookup lookup_in(const Vars& vars) {
  return [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Lives as long as the program, so a lookup made from it cannot dangle.
const Vars kNoVars;

TEST(Resolve, DefaultsWhenNothingIsSet) {
  TempDir home;
  auto resolved = resolve(home.path(), {}, lookup_in(kNoVars));
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->user_file, home / "config.toml");
  EXPECT_TRUE(resolved->project_files.empty());
  ASSERT_EQ(resolved->entries.size(), keys::KEYS.size());
  for (size_t i = 0; i < keys::KEYS.size(); ++i) {
    const Entry& entry = resolved->entries[i];
    // Compares addresses: the entries run parallel to the table, and each points at the table's
    // own row.
    EXPECT_EQ(entry.row, &keys::KEYS[i]);
    EXPECT_TRUE(entry.source.is_default());
    EXPECT_EQ(entry.value, keys::KEYS[i].default_value.value());
  }
  // A key without a default still has an entry, only without a value, whereas a section name has
  // no entry at all.
  EXPECT_FALSE(resolved->entry("log.level")->value);
  EXPECT_EQ(resolved->entry("routing"), nullptr);
}

TEST(Resolve, LaterLayersWinAndNameTheirSource) {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path user = home / "config.toml";
  fs::path project = dir / "repo" / "corvandel.toml";
  fs::path dot = dir / "repo" / ".corvandel" / "config.toml";
  // The layers set 10, 20, 30 and 40 for the same key, so the value alone shows which one won.
  write_file(user, "jobs.timeout_seconds = 10\nretention.keep = 1\n");
  write_file(project, "[jobs]\ntimeout_seconds = 20\nmax_handoffs = 0\n");
  write_file(dot, "\n\n[jobs]\ntimeout_seconds = 30\n");

  // Loads afresh for each combination of layers and returns a copy of the entry, because the
  // resolved result ends with the call.
  auto entry = [&](const Vars& vars, std::vector<fs::path> files, std::string_view key) {
    auto resolved = resolve(home, files, lookup_in(vars));
    EXPECT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->project_files, files);
    return *resolved->entry(key);
  };
  Vars env{{"CORVANDEL_JOBS_TIMEOUT_SECONDS", "40"}};
  Entry from_env = entry(env, {project, dot}, "jobs.timeout_seconds");
  EXPECT_EQ(from_env.value, Val{std::int64_t{40}});
  EXPECT_EQ(from_env.source, (Source{Source::Env{"CORVANDEL_JOBS_TIMEOUT_SECONDS"}}));

  Entry from_dot = entry(kNoVars, {project, dot}, "jobs.timeout_seconds");
  EXPECT_EQ(from_dot.value, Val{std::int64_t{30}});
  EXPECT_EQ(from_dot.source, (Source{Source::File{dot, 4, true}}));

  // Leaving out the later project file uncovers the earlier one, and leaving out both uncovers the
  // user file.
  Entry from_project = entry(kNoVars, {project}, "jobs.timeout_seconds");
  EXPECT_EQ(from_project.source, (Source{Source::File{project, 2, true}}));

  Entry from_user = entry(kNoVars, {}, "jobs.timeout_seconds");
  EXPECT_EQ(from_user.value, Val{std::int64_t{10}});
  EXPECT_EQ(from_user.source, (Source{Source::File{user, 1, false}}));

  // Keys a later layer leaves alone keep the earlier value.
  EXPECT_EQ(entry(env, {project, dot}, "retention.keep").source,
            (Source{Source::File{user, 2, false}}));
  EXPECT_EQ(entry(env, {project, dot}, "jobs.max_handoffs").source,
            (Source{Source::File{project, 3, true}}));
}

TEST(Resolve, ReportsEveryLayersIssuesInOrder) {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path project = dir / "repo" / "corvandel.toml";
  // The array is never closed, which is a syntax error; its exact column is left open below.
  write_file(home / "config.toml", "jobs = [\n");
  write_file(project, "nope = 1\n");
  // Is never created. A listed project file that is missing adds no issue, so three issues are
  // expected and not four.
  fs::path missing = dir / "repo" / ".corvandel" / "config.toml";
  Vars env{{"CORVANDEL_RETENTION_KEEP", "many"}};

  auto resolved = resolve(home, {project, missing}, lookup_in(env));
  ASSERT_FALSE(resolved);
  const std::vector<Issue>& issues = resolved.error().issues;
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_TRUE(issues[0].location.starts_with((home / "config.toml").string() + ":"));
  EXPECT_TRUE(issues[1].text().starts_with(project.string() + ":1:1: unknown section `nope`"));
  EXPECT_EQ(issues[2].text(), "env CORVANDEL_RETENTION_KEEP: `retention.keep` must be an integer");
  std::string text = resolved.error().text();
  // The texts are joined by line feeds, with none at the end.
  EXPECT_EQ(text, issues[0].text() + "\n" + issues[1].text() + "\n" + issues[2].text());

  Error error = resolved.error().to_error();
  EXPECT_EQ(error.message(), text);
  // The typed error must still be found after conversion to a general Error and after context has
  // been added around it.
  ASSERT_NE(error.context("loading configuration").find<ConfigError>(), nullptr);
}

TEST(Resolve, UnreadableUserFileIsAnIssue) {
  TempDir home;
  // A folder in the place of the user file is not the same as no file: it is reported, and
  // defaults are not used silently.
  fs::create_directories(home / "config.toml");
  auto resolved = resolve(home.path(), {}, lookup_in(kNoVars));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), (home / "config.toml").string() + ": is not a regular file");

  write_file(home / "big" / "config.toml", std::string(65537, '#'));
  auto big = resolve(home / "big", {}, lookup_in(kNoVars));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            (home / "big" / "config.toml").string() + ": is larger than 65536 bytes");
}

TEST(Load, HomeInsideTheRepositoryReadsTheUserFileOnce) {
  TempDir dir;
  fs::path repo = dir / "repo";
  fs::create_directories(repo / ".git");
  // opencode.model is user-only: read as a project file it would fail.
  write_file(repo / ".corvandel" / "config.toml", "opencode.model = \"m1\"\n");
  write_file(repo / "corvandel.toml", "routing.default_tier = \"strong\"\n");
  // load reads the process environment, where a value set outside the test would win over the
  // file.
  ScopedEnv model("CORVANDEL_OPENCODE_MODEL", std::nullopt);

  // The home is the repository's own .corvandel folder, so one path could be taken for both the
  // user file and a project file.
  auto resolved = load(repo / ".corvandel", repo);
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->project_files, std::vector<fs::path>{repo / "corvandel.toml"});
  const Entry* entry = resolved->entry("opencode.model");
  EXPECT_EQ(entry->value, Val{std::string("m1")});
  // The last field is false, which shows that the file was read as the user file.
  EXPECT_EQ(entry->source, (Source{Source::File{repo / ".corvandel" / "config.toml", 1, false}}));
  EXPECT_EQ(resolved->tier("routing.default_tier"), Tier::Strong);
}

TEST(Load, EmptyVariableCannotClearAFileValue) {
  TempDir home;
  write_file(home / "config.toml", "[opencode]\nmodel = \"m1\"\n");
  {
    ScopedEnv model("CORVANDEL_OPENCODE_MODEL", "");
    // The home is also the starting folder, so no project files take part.
    auto resolved = load(home.path(), home.path());
    ASSERT_TRUE(resolved);
    // The empty variable counts as unset, so the value from the file stays.
    EXPECT_EQ(resolved->entry("opencode.model")->value, Val{std::string("m1")});
  }
  // A project does not bind the variables: the user-only key is set by one.
  ScopedEnv model("CORVANDEL_OPENCODE_MODEL", "m2");
  auto resolved = load(home.path(), home.path());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->settings().opencode_model, "m2");
}

TEST(Resolved, TierFallsBackToMedium) {
  TempDir home;
  write_file(home / "config.toml", "[routing.kinds]\ndocs = \"strong\"\n");
  auto resolved = resolve(home.path(), {}, lookup_in(kNoVars));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->tier("routing.kinds.docs"), Tier::Strong);
  // Comes from this key's own default and not from the general default tier, which is medium.
  EXPECT_EQ(resolved->tier("routing.kinds.tests"), Tier::Cheap);
  // This key holds a model name, which does not spell a tier.
  EXPECT_EQ(resolved->tier("routing.claude.cheap"), Tier::Medium);  // text, but no tier word
  EXPECT_EQ(resolved->tier("routing.escalate_on_gate_failure"), Tier::Medium);  // not text
  EXPECT_EQ(resolved->tier("routing.kinds"), Tier::Medium);  // no entry

  // Built by hand, because these values are meant to reach tier without passing the checks of the
  // parser.
  Resolved handmade{home / "config.toml", {}, {}};
  handmade.entries.push_back(Entry{Source{}, Val{std::string(" strong\n")},
                                   keys::find("routing.default_tier")});
  // Blanks around the word are dropped, but its case matters: "Strong" below is no tier and gives
  // the fallback.
  EXPECT_EQ(handmade.tier("routing.default_tier"), Tier::Strong);
  handmade.entries.back().value = Val{std::string("Strong")};
  EXPECT_EQ(handmade.tier("routing.default_tier"), Tier::Medium);
}

TEST(Resolved, SettingsFromDefaults) {
  TempDir home;
  auto resolved = resolve(home.path(), {}, lookup_in(kNoVars));
  ASSERT_TRUE(resolved);
  Settings s = resolved->settings();
  EXPECT_EQ(s.providers_priority, std::vector<std::string>{"claude"});
  EXPECT_EQ(s.providers_timeout_seconds, 1800u);
  EXPECT_EQ(s.jobs_timeout_seconds, 3600u);
  EXPECT_EQ(s.jobs_max_handoffs, 1u);
  EXPECT_EQ(s.retention_older_than_days, 30u);
  EXPECT_EQ(s.retention_keep, 5u);
  EXPECT_FALSE(s.retention_include_evidence);
  EXPECT_EQ(s.opencode_base_url, "https://api.studio.nebius.com/v1/");
  EXPECT_EQ(s.opencode_api_key_env, "NEBIUS_API_KEY");
  EXPECT_EQ(s.opencode_model, "");
  EXPECT_EQ(s.memory_backend, "");

  const routing::RoutingSettings& r = s.routing;
  EXPECT_EQ(r.default_tier, Tier::Medium);
  EXPECT_TRUE(r.escalate_on_gate_failure);
  // Compares the complete list, so the order of the kinds is fixed as well as their tiers.
  EXPECT_EQ(r.kind_tiers, (std::vector<std::pair<TaskKind, Tier>>{
                              {TaskKind::Implementation, Tier::Medium},
                              {TaskKind::Refactor, Tier::Cheap},
                              {TaskKind::Tests, Tier::Cheap},
                              {TaskKind::Docs, Tier::Cheap},
                              {TaskKind::Debugging, Tier::Medium},
                              {TaskKind::Architecture, Tier::Strong},
                              {TaskKind::SecurityReview, Tier::Strong},
                              {TaskKind::FinalReview, Tier::Strong},
                              {TaskKind::RepeatedFailure, Tier::Strong},
                          }));
  using model::AgentName;
  // Four agents with three tiers each, cheap, medium and strong in turn. An index is three times
  // the agent's place plus the tier's: 4 is the second agent at medium, 8 the third at strong and
  // 11 the last at strong.
  ASSERT_EQ(r.models.size(), 12u);
  EXPECT_EQ(r.models[0], (routing::TierModel{AgentName::Claude, Tier::Cheap, "claude-haiku-5-5"}));
  EXPECT_EQ(r.models[4], (routing::TierModel{AgentName::Codex, Tier::Medium, "gpt-6.1-sol"}));
  EXPECT_EQ(r.models[8], (routing::TierModel{AgentName::Opencode, Tier::Strong,
                                             "opencode/deepseek-v4.1-flash-free"}));
  EXPECT_EQ(r.models[11], (routing::TierModel{AgentName::Copilot, Tier::Strong, "gpt-5.6-sol"}));
}

TEST(Resolved, SettingsFromFilesAndFallbacks) {
  TempDir home;
  write_file(home / "config.toml",
             "providers.priority = [\"codex\", \"claude\"]\n"
             "retention = { keep = 0, include_evidence = true }\n"
             "routing.escalate_on_gate_failure = false\n"
             "routing.codex.cheap = \"\"\n"
             "memory.backend = \"files\"\n");
  auto resolved = resolve(home.path(), {}, lookup_in(kNoVars));
  ASSERT_TRUE(resolved) << resolved.error().text();
  Settings s = resolved->settings();
  EXPECT_EQ(s.providers_priority, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(s.retention_keep, 0u);
  EXPECT_TRUE(s.retention_include_evidence);
  EXPECT_FALSE(s.routing.escalate_on_gate_failure);
  // Index 3 is codex at cheap. The empty name set in the file is kept and not replaced by the
  // default model.
  EXPECT_EQ(s.routing.models[3].model, "");
  EXPECT_EQ(s.memory_backend, "files");

  // Values of the wrong variant or outside a field's width give fallbacks.
  Resolved handmade{home / "config.toml", {}, {}};
  // A negative number does not fit an unsigned field, 256 is one more than eight bits hold, and
  // the text "7" is not converted to a number. All three give 0, and a list without a value gives
  // an empty list.
  handmade.entries = {
      Entry{Source{}, Val{std::int64_t{-5}}, keys::find("retention.keep")},
      Entry{Source{}, Val{std::int64_t{256}}, keys::find("jobs.max_handoffs")},
      Entry{Source{}, Val{std::string("7")}, keys::find("jobs.timeout_seconds")},
      Entry{Source{}, std::nullopt, keys::find("providers.priority")},
  };
  Settings fallback = handmade.settings();
  EXPECT_EQ(fallback.retention_keep, 0u);
  EXPECT_EQ(fallback.jobs_max_handoffs, 0u);
  EXPECT_EQ(fallback.jobs_timeout_seconds, 0u);
  EXPECT_TRUE(fallback.providers_priority.empty());
  // There is no entry for this key, so it becomes false even though its table default is true:
  // settings reads the entries and does not go back to the defaults.
  EXPECT_FALSE(fallback.routing.escalate_on_gate_failure);
  EXPECT_EQ(fallback.routing.default_tier, Tier::Medium);
  // The list keeps its full length without any model entries, so positions stay valid and the
  // names are merely empty.
  EXPECT_EQ(fallback.routing.models.size(), 12u);
  EXPECT_EQ(fallback.routing.models[0].model, "");
}

}  // namespace
}  // namespace corvandel::config
