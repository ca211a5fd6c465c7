/*
 * Guards the rules of the KEYS table: sorted unique keys, variable names derived from keys, which
 * keys a project may set, and defaults that satisfy their own kind. Most checks loop over the
 * rows, so a new row is covered without being named. The fixed counts work the other way and fail
 * on purpose when a row is added or removed, which makes such a change deliberate.
 */
#include "core/setup/config/config_internal.h"
#include "core/setup/config/keys.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/base/util/text.h"
#include "core/setup/config/parse.h"

namespace corvandel::config::keys {
namespace {

TEST(KeyTable, IsSortedWithUniqueKeys) {
  ASSERT_EQ(KEYS.size(), 47u);
  for (size_t i = 1; i < KEYS.size(); ++i) {
    // Strictly less covers both rules at once: a pair out of order fails, and so does a repeated
    // key.
    EXPECT_LT(KEYS[i - 1].key, KEYS[i].key) << KEYS[i].key;
  }
}

TEST(KeyTable, VariablesAreDerivedFromTheirKeys) {
  size_t with_variable = 0;
  for (const KeySpec& row : KEYS) {
    if (!row.env) continue;
    ++with_variable;
    // For example, jobs.max_handoffs becomes CORVANDEL_JOBS_MAX_HANDOFFS.
    std::string expected = "CORVANDEL_" + util::ascii_upper(row.key);
    std::replace(expected.begin(), expected.end(), '.', '_');
    EXPECT_EQ(*row.env, expected);
  }
  // Rows without a variable are skipped above, so the count is what notices a variable that was
  // dropped or added.
  EXPECT_EQ(with_variable, 13u);
}

TEST(KeyTable, ProjectFilesMaySetOnlyTheListedKeys) {
  std::set<std::string_view> project;
  for (const KeySpec& row : KEYS) {
    if (row.project) project.insert(row.key);
  }
  // The count and the named keys work together: a key newly opened to projects changes the count
  // even if no name below mentions it.
  EXPECT_EQ(project.size(), 29u);
  for (std::string_view key : {"jobs.max_handoffs", "jobs.timeout_seconds", "memory.native_capture",
                               "memory.note_model", "providers.priority",
                               "providers.timeout_seconds"}) {
    EXPECT_TRUE(project.count(key)) << key;
  }
  for (const KeySpec& row : KEYS) {
    if (row.key.starts_with("routing.")) {
      EXPECT_TRUE(row.project) << row.key;
    }
  }
  EXPECT_FALSE(find("memory.backend")->project);
}

// Every default has the variant its kind holds and passes its own rule.
TEST(KeyTable, DefaultsHaveTheirKindsShapeAndAreValid) {
  for (const KeySpec& row : KEYS) {
    std::optional<Val> value = row.default_value.value();
    // A row may have no default, as log.level does, and then there is nothing to check.
    if (!value) continue;
    if (const auto* range = std::get_if<kind::Int>(&row.kind)) {
      // A fatal assertion, because the next lines dereference the pointer.
      ASSERT_NE(value->as_int(), nullptr) << row.key;
      EXPECT_GE(*value->as_int(), range->min) << row.key;
      EXPECT_LE(*value->as_int(), range->max) << row.key;
    } else if (std::holds_alternative<kind::Bool>(row.kind) ||
               std::holds_alternative<kind::AlwaysFalse>(row.kind)) {
      EXPECT_NE(value->as_bool(), nullptr) << row.key;
    } else if (std::holds_alternative<kind::Providers>(row.kind)) {
      ASSERT_NE(value->as_list(), nullptr) << row.key;
      EXPECT_TRUE(parse::providers(row.key, *value->as_list())) << row.key;
    } else {
      // The remaining kinds are taken to hold text, so a new kind of another shape needs its own
      // branch above.
      ASSERT_NE(value->as_text(), nullptr) << row.key;
      auto checked = parse::text_value(row, *value->as_text());
      EXPECT_TRUE(checked) << row.key << ": " << checked.error();
    }
  }
}

TEST(KeyTable, NotableDefaults) {
  EXPECT_FALSE(find("log.level")->default_value.value());
  EXPECT_FALSE(find("server.bind")->default_value.value());
  EXPECT_EQ(find("providers.priority")->default_value.value(),
            (Val{Val::List{"claude"}}));
  EXPECT_EQ(find("telemetry.enabled")->default_value.value(), Val{false});
  EXPECT_EQ(find("memory.backend")->default_value.value(), Val{std::string()});
  EXPECT_EQ(find("opencode.base_url")->default_value.value(),
            Val{std::string("https://api.studio.nebius.com/v1/")});

  std::vector<std::string_view> true_by_default;
  for (const KeySpec& row : KEYS) {
    // Comparing optionals lets rows without a default, or with one that is not a boolean, simply
    // differ.
    if (row.default_value.value() == std::optional<Val>(Val{true})) {
      true_by_default.push_back(row.key);
    }
  }
  EXPECT_EQ(true_by_default, std::vector<std::string_view>{"routing.escalate_on_gate_failure"});
}

TEST(KeyTable, FindMatchesWholeKeysOnly) {
  EXPECT_NE(find("routing.kinds.docs"), nullptr);
  // Near misses: section names, a trailing dot, other case, an extra part and the empty string.
  for (std::string_view key : {"routing", "routing.kinds", "routing.kinds.", "ROUTING.KINDS.DOCS",
                               "routing.kinds.docs.x", ""}) {
    EXPECT_EQ(find(key), nullptr) << key;
  }
}

}  // namespace
}  // namespace corvandel::config::keys
