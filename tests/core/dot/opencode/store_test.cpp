#include "core/dot/opencode/store.h"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/dot/opencode/opencode_db.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::opencode::store {
namespace {

using nlohmann::json;
using testing::OpenCodeDb;

TEST(OpenCodeStore, DatabaseLocation) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/opencode/opencode.db"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/opencode/opencode.db"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/opencode/opencode.db"},
      {{}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{{"XDG_DATA_HOME", "/data"}, {"OPENCODE_DB", "/elsewhere/oc.sqlite"}}, "/elsewhere/oc.sqlite"},
      {{{"XDG_DATA_HOME", "/data"}, {"OPENCODE_DB", "profiles/work.db"}}, "/data/opencode/profiles/work.db"},
      {{{"XDG_DATA_HOME", "/data"}, {"OPENCODE_DB", ":memory:"}}, std::nullopt},
      {{{"XDG_DATA_HOME", "/data"}, {"OPENCODE_DB", ""}}, "/data/opencode/opencode.db"},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(std::string(name));
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    auto found = database(env);
    std::optional<std::string> text;
    if (found) text = found->string();
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    EXPECT_EQ(text, c.path) << shown;
  }
}

class OpenCodeSteps : public ::testing::Test {
 protected:
  corvandel::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "opencode.db";
};

TEST_F(OpenCodeSteps, AssistantMessagesOfTheSessionInOrder) {
  OpenCodeDb db(path_);
  db.add("ses_a", "assistant", 3, R"({"n":3})");
  db.add("ses_a", "user", 2, R"({"n":"user"})");
  db.add("ses_a", "assistant", 1, R"({"n":1})");
  db.add("ses_b", "assistant", 2, R"({"n":"other session"})");
  db.add("ses_a", "assistant", 10, R"({"n":10})");
  auto messages = steps(path_, "ses_a");
  ASSERT_TRUE(messages);
  EXPECT_EQ(json(*messages).dump(), R"([{"n":1},{"n":3},{"n":10}])");
}

TEST_F(OpenCodeSteps, NothingWhenAnyMessageIsUnreadableOrTheSessionHasNone) {
  struct Case {
    const char* name;
    std::optional<std::string> bad;
    const char* session;
  };
  const Case cases[] = {
      {"NULL data", std::nullopt, "ses_a"},
      {"data that is no JSON", std::string("{\"tokens\":"), "ses_a"},
      {"duplicate keys", std::string(R"({"cost":1,"cost":2})"), "ses_a"},
      {"only user messages", std::string(R"({"ok":true})"), "ses_user"},
      {"unknown session", std::string(R"({"ok":true})"), "ses_missing"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    {
      OpenCodeDb db(path_);
      db.add("ses_a", "assistant", 1, R"({"ok":true})");
      db.add("ses_a", "assistant", 2, c.bad);
      db.add("ses_user", "user", 1, R"({"ok":true})");
    }
    EXPECT_EQ(steps(path_, c.session), std::nullopt) << c.name;
  }
}

TEST_F(OpenCodeSteps, NothingFromAFileThatIsNoOpenCodeDatabase) {
  EXPECT_EQ(steps(path_, "ses_a"), std::nullopt);
  // Read-only: the missing database is not created.
  EXPECT_FALSE(std::filesystem::exists(path_));

  corvandel::testing::write_file(path_, "not a database at all");
  EXPECT_EQ(steps(path_, "ses_a"), std::nullopt);

  std::filesystem::remove(path_);
  auto other = util::Database::open(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("CREATE TABLE message (session_id TEXT, data TEXT)"));
  EXPECT_EQ(steps(path_, "ses_a"), std::nullopt);
}

// OpenCode may hold its write lock while dot reads: the read gives up
// rather than waiting for it.
TEST_F(OpenCodeSteps, NothingWhileOpenCodeHoldsAnExclusiveLock) {
  OpenCodeDb db(path_);
  db.add("ses_a", "assistant", 1, R"({"ok":true})");
  ASSERT_TRUE(db.db().exec("BEGIN EXCLUSIVE"));
  EXPECT_EQ(steps(path_, "ses_a"), std::nullopt);
  ASSERT_TRUE(db.db().exec("COMMIT"));
  EXPECT_TRUE(steps(path_, "ses_a"));
}

}  // namespace
}  // namespace corvandel::dot::opencode::store
