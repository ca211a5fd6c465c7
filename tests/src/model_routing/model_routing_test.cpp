// Model routing's settings as the window reads and changes them: the
// user's hand-written config.toml keeps every other byte, a bad value is
// refused with the configuration's own message and nothing is written, and
// each value says where it comes from.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/model_routing/commands.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_model_routing {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using nlohmann::json;

class ModelRouting : public ::testing::Test {
 protected:
  fs::path home() const { return temp_ / "home"; }
  fs::path user_file() const { return home() / "config.toml"; }

  // The key's row of the view.
  json row(const std::optional<fs::path>& project, const std::string& key) const {
    auto view = routing_view(home(), project);
    EXPECT_TRUE(view) << view.error().full_message();
    if (!view) return nullptr;
    for (const auto& entry : (*view)["keys"]) {
      if (entry["key"] == key) return json::parse(entry.dump());
    }
    return nullptr;
  }

  std::string refusal(const json& values) const {
    auto saved = save_routing(home(), values);
    return saved ? "saved" : saved.error().message();
  }

  corvandel::testing::TempDir temp_;
};

TEST_F(ModelRouting, AChangeKeepsTheHandWrittenFileAndTheViewFollows) {
  const std::string mine =
      "# my settings\n[log]\nlevel = \"info\"  # loud enough\n\n"
      "[routing]\n# cheaper by default\ndefault_tier = \"cheap\"\n";
  write_file(user_file(), mine, 0600);
  EXPECT_EQ(row(std::nullopt, "routing.default_tier")["source"], "user");

  ASSERT_EQ(refusal({{"routing.default_tier", "strong"},
                     {"routing.claude.cheap", "claude-haiku-9"},
                     {"routing.escalate_on_gate_failure", false},
                     {"routing.kinds.docs", "medium"}}),
            "saved");
  const std::string written = read_file(user_file());
  EXPECT_TRUE(written.starts_with("# my settings\n[log]\nlevel = \"info\"  # loud enough\n\n[routing]\n"
                                  "# cheaper by default\ndefault_tier = \"strong\"\n"))
      << written;
  EXPECT_EQ(fs::status(user_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const json tier = row(std::nullopt, "routing.default_tier");
  EXPECT_EQ(tier["value"], "strong");
  EXPECT_EQ(tier["kind"], "tier");
  EXPECT_EQ(tier["choices"], (json{"cheap", "medium", "strong"}));
  EXPECT_EQ(tier["defaultValue"], "medium");
  EXPECT_EQ(tier["location"], (user_file().string() + ":7"));
  EXPECT_EQ(row(std::nullopt, "routing.claude.cheap")["value"], "claude-haiku-9");
  EXPECT_EQ(row(std::nullopt, "routing.escalate_on_gate_failure")["value"], false);
  EXPECT_EQ(row(std::nullopt, "routing.kinds.docs")["value"], "medium");

  // Null takes the key out of the file: the default applies again.
  ASSERT_EQ(refusal({{"routing.claude.cheap", nullptr}}), "saved");
  const json model = row(std::nullopt, "routing.claude.cheap");
  EXPECT_EQ(model["source"], "default");
  EXPECT_EQ(model["value"], "claude-haiku-5-5");
  EXPECT_EQ(model["kind"], "model");
}

TEST_F(ModelRouting, ABadValueIsRefusedWithTheConfigurationsMessageAndNothingIsWritten) {
  struct Case {
    std::string what;
    json values;
    std::string message;
  };
  const std::string where = user_file().string();
  const std::vector<Case> cases = {
      {"a tier that is none", {{"routing.default_tier", "ultra"}},
       "`routing.default_tier` must be one of cheap, medium, strong, not \"ultra\""},
      {"a model id starting with a dash", {{"routing.codex.medium", "-rm"}},
       "`routing.codex.medium` must be a model id of 1–120 letters, digits and ._-:/ that does not start with -, or "
       "empty"},
      {"a switch given as text", {{"routing.escalate_on_gate_failure", "yes"}},
       "`routing.escalate_on_gate_failure` must be true or false"},
      {"an agent without routing", {{"routing.goose.cheap", "g"}}, "unknown key `routing.goose`; [routing] accepts: claude.cheap"},
  };
  for (bool with_file : {false, true}) {
    if (with_file) write_file(user_file(), "[routing] # mine\ndefault_tier = \"cheap\"\n", 0600);
    for (const Case& c : cases) {
      const std::string message = refusal(c.values);
      EXPECT_TRUE(message.starts_with(where + ":")) << c.what << ": " << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
      if (with_file) EXPECT_EQ(read_file(user_file()), "[routing] # mine\ndefault_tier = \"cheap\"\n") << c.what;
      else EXPECT_FALSE(fs::exists(user_file())) << c.what;
    }
  }
  EXPECT_EQ(refusal({{"memory.backend", "files"}}), "`memory.backend` is not a routing key");
  EXPECT_EQ(refusal(json::array()), "values must be an object of routing keys");
  EXPECT_EQ(refusal({{"routing.claude", "x"}, {"routing.claude.cheap", "y"}}),
            "`routing.claude.cheap` overlaps another routing key");
}

TEST_F(ModelRouting, AProjectsOwnSettingShowsWhereItComesFrom) {
  corvandel::testing::GitRepo repo;
  write_file(repo.root() / "corvandel.toml", "[routing]\ndefault_tier = \"strong\"\n");
  write_file(user_file(), "[routing]\ndefault_tier = \"cheap\"\n", 0600);
  const json tier = row(repo.root(), "routing.default_tier");
  EXPECT_EQ(tier["value"], "strong");
  EXPECT_EQ(tier["source"], "project");
  EXPECT_EQ(tier["location"], (repo.root() / "corvandel.toml").string() + ":2");
  EXPECT_EQ(row(std::nullopt, "routing.default_tier")["source"], "user");

  write_file(user_file(), "[routing\n", 0600);
  EXPECT_FALSE(routing_view(home(), std::nullopt));
}

}  // namespace
}  // namespace corvandel::desktop_model_routing
