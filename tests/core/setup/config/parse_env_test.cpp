/*
 * Checks how environment variables become settings. Most tests give parse_env a lookup over a map,
 * so the real environment plays no part; it asks for the variables of the key table and returns
 * either settings in table order or the complete list of issues. The last test covers process_env,
 * which reads the real environment and therefore needs ScopedEnv.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/setup/config/config.h"
#include "core/setup/config/config_internal.h"
#include "core/setup/config/parse.h"
#include "tests/support/test_support.h"

namespace corvandel::config::parse {
namespace {

using keys::Val;
using Vars = std::map<std::string, std::string, std::less<>>;

// The returned function holds a reference to the map, so the map must outlive it. The transparent
// comparator of Vars lets find take the string_view without building a string.
EnvLookup lookup_in(const Vars& vars) {
  return [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One variable with its text and the expected outcome; refusal stays empty when a value is
// expected.
struct Case {
  std::string name;
  std::string text;
  std::optional<Val> value;  // none: refused with `refusal`
  std::string refusal;
};

TEST(ParseEnv, ConvertsEachKind) {
  // Text is trimmed before conversion, and an integer may carry one sign, so " +7 \n" gives 7
  // while "+-1" is refused. Twenty nines do not fit in 64 bits and count as no integer; the
  // smallest 64-bit integer does fit and fails on its range instead. Booleans are 1, 0, true and
  // false in lower case. A list is split at commas, so "claude," has an empty second name, which
  // is reported as an unknown provider. Blank text for a model becomes an empty string.
  const Case cases[] = {
      {"CORVANDEL_RETENTION_KEEP", " +7 \n", Val{std::int64_t{7}}, ""},
      {"CORVANDEL_RETENTION_KEEP", "0", Val{std::int64_t{0}}, ""},
      {"CORVANDEL_RETENTION_KEEP", "-1", std::nullopt, "`retention.keep` must be 0\u20131000, not -1"},
      {"CORVANDEL_RETENTION_KEEP", "7x", std::nullopt, "`retention.keep` must be an integer"},
      {"CORVANDEL_RETENTION_KEEP", "+", std::nullopt, "`retention.keep` must be an integer"},
      {"CORVANDEL_RETENTION_KEEP", "+-1", std::nullopt, "`retention.keep` must be an integer"},
      {"CORVANDEL_RETENTION_KEEP", "", std::nullopt, "`retention.keep` must be an integer"},
      {"CORVANDEL_RETENTION_KEEP", "99999999999999999999", std::nullopt,
       "`retention.keep` must be an integer"},
      {"CORVANDEL_JOBS_TIMEOUT_SECONDS", "-9223372036854775808", std::nullopt,
       "`jobs.timeout_seconds` must be 1\u201310800, not -9223372036854775808"},
      {"CORVANDEL_RETENTION_INCLUDE_EVIDENCE", "1", Val{true}, ""},
      {"CORVANDEL_RETENTION_INCLUDE_EVIDENCE", " true ", Val{true}, ""},
      {"CORVANDEL_RETENTION_INCLUDE_EVIDENCE", "0", Val{false}, ""},
      {"CORVANDEL_RETENTION_INCLUDE_EVIDENCE", "false", Val{false}, ""},
      {"CORVANDEL_RETENTION_INCLUDE_EVIDENCE", "yes", std::nullopt,
       "`retention.include_evidence` must be true or false"},
      {"CORVANDEL_RETENTION_INCLUDE_EVIDENCE", "TRUE", std::nullopt,
       "`retention.include_evidence` must be true or false"},
      {"CORVANDEL_PROVIDERS_PRIORITY", " codex , claude ", Val{Val::List{"codex", "claude"}}, ""},
      {"CORVANDEL_PROVIDERS_PRIORITY", "claude,", std::nullopt,
       "`providers.priority`: unknown provider \"\"; use claude or codex"},
      {"CORVANDEL_PROVIDERS_PRIORITY", "claude,claude", std::nullopt,
       "`providers.priority` lists one or two distinct providers, first choice first"},
      {"CORVANDEL_OPENCODE_MODEL", "\tgpt-x ", Val{std::string("gpt-x")}, ""},
      {"CORVANDEL_OPENCODE_MODEL", "   ", Val{std::string()}, ""},
      {"CORVANDEL_MEMORY_BACKEND", "nope nope", std::nullopt,
       "`memory.backend` must be empty, `files`, `mcp:` plus an http(s) URL with no credentials, "
       "or a backend id such as claude-mem"},
  };
  for (const Case& c : cases) {
    // Just one variable is set per case, so one setting or one issue must come out.
    Vars vars{{c.name, c.text}};
    auto parsed = parse_env(lookup_in(vars));
    if (c.value) {
      ASSERT_TRUE(parsed) << c.name << "=" << c.text << ": " << parsed.error().front().message;
      ASSERT_EQ(parsed->size(), 1u);
      EXPECT_EQ(parsed->front().value, *c.value) << c.name << "=" << c.text;
      EXPECT_EQ(parsed->front().source, (Source{Source::Env{c.name}}));
    } else {
      ASSERT_FALSE(parsed) << c.name << "=" << c.text;
      // The location names the variable and the message names the key, so a user can find both.
      EXPECT_EQ(parsed.error(), (std::vector<Issue>{{"env " + c.name, c.refusal}}));
    }
  }
}

TEST(ParseEnv, ReadsOnlyTableVariablesInTableOrderAndReportsAllIssues) {
  Vars vars{{"CORVANDEL_RETENTION_KEEP", "3"},
            {"CORVANDEL_JOBS_MAX_HANDOFFS", "0"},
            {"CORVANDEL_LOG_LEVEL", "debug"},  // log.level has no variable
            {"CORVANDEL_MEMORY_NOTE_MODEL", "claude/haiku"}};
  // The log variable causes no issue: names outside the table are never asked for.
  auto parsed = parse_env(lookup_in(vars));
  ASSERT_TRUE(parsed);
  std::vector<std::string_view> keys;
  for (const Setting& setting : *parsed) keys.push_back(setting.row->key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"jobs.max_handoffs", "memory.note_model",
                                                 "retention.keep"}));

  // Both values are bad, and both must be reported, ordered by key and not stopped at the first.
  Vars bad{{"CORVANDEL_RETENTION_KEEP", "x"}, {"CORVANDEL_JOBS_MAX_HANDOFFS", "5"}};
  auto refused = parse_env(lookup_in(bad));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().size(), 2u);
  EXPECT_EQ(refused.error()[0].text(),
            "env CORVANDEL_JOBS_MAX_HANDOFFS: `jobs.max_handoffs` must be 0\u20131, not 5");
  EXPECT_EQ(refused.error()[1].text(),
            "env CORVANDEL_RETENTION_KEEP: `retention.keep` must be an integer");
}

TEST(ProcessEnv, EmptyAndInvalidValuesCountAsUnset) {
  using corvandel::testing::ScopedEnv;
  {
    // Each block ends its ScopedEnv before the next one touches the same variable.
    ScopedEnv var("CORVANDEL_TEST_CONFIG_VAR", "value");
    EXPECT_EQ(process_env("CORVANDEL_TEST_CONFIG_VAR"), "value");
  }
  {
    ScopedEnv var("CORVANDEL_TEST_CONFIG_VAR", "");
    // Because empty counts as unset, an empty variable cannot override a value from a file.
    EXPECT_EQ(process_env("CORVANDEL_TEST_CONFIG_VAR"), std::nullopt);
  }
  {
    // The byte ff never occurs in UTF-8, so this value is not text.
    ScopedEnv var("CORVANDEL_TEST_CONFIG_VAR", "\xff");
    EXPECT_EQ(process_env("CORVANDEL_TEST_CONFIG_VAR"), std::nullopt);
  }
  ScopedEnv var("CORVANDEL_TEST_CONFIG_VAR", std::nullopt);
  EXPECT_EQ(process_env("CORVANDEL_TEST_CONFIG_VAR"), std::nullopt);
}

}  // namespace
}  // namespace corvandel::config::parse
