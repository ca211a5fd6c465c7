// Memory tools' secrets: scrubbing texts, the plain-values store, and the
// real Secret Service through a private keyring and without a bus.
#include "core/memory/memory_connect/secrets/secrets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/keyring_suite.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_connect::secrets {
namespace {

using corvandel::testing::TempDir;

TEST(ConnectScrub, KnownValuesFirstThenTheGeneralRedaction) {
  const std::vector<Secret> secrets = {Secret("short77"), Secret("AIzaKnownValue8"), Secret("")};
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  const Case cases[] = {
      {"key AIzaKnownValue8 then AIzaKnownValue8.", "key [redacted] then [redacted]."},
      {"seven short77 stays", "seven short77 stays"},
      {"nothing secret here", "nothing secret here"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345", "Authorization: [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.text, secrets), c.scrubbed) << c.text;
  EXPECT_EQ(scrub("AIzaKnownValue8", {}), "AIzaKnownValue8");
}

TEST(ConnectSecretStore, RefusesValuesThatAreNotPlainAndFindsNothingWithoutAStore) {
  auto inner = std::make_shared<secret_store::MemoryStore>();
  auto store = memory_store(inner);
  for (const std::string value : {"with blank", "quote\"d", "line\nbreak", "caf\xc3\xa9"}) {
    auto stored = store->store("claude-mem/gemini", value);
    ASSERT_FALSE(stored) << value;
    EXPECT_EQ(stored.error().message(), secret_store::kNotPlain);
    EXPECT_EQ(stored.error().full_message().find(value), std::string::npos);
  }
  EXPECT_EQ(*inner->load("claude-mem/gemini"), std::nullopt);
  ASSERT_TRUE(store->store("claude-mem/gemini", "Az09+-./=_"));
  EXPECT_EQ(*store->load("claude-mem/gemini"), "Az09+-./=_");

  auto unavailable = memory_store(std::make_shared<secret_store::MemoryStore>(false));
  EXPECT_FALSE(unavailable->available());
  auto nothing = unavailable->load("claude-mem/gemini");
  ASSERT_TRUE(nothing) << nothing.error().full_message();
  EXPECT_EQ(*nothing, std::nullopt);
  auto refused = unavailable->store("claude-mem/gemini", "with blank");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), secret_store::kNotAvailable);
}

class ConnectSecretService : public corvandel::testing::KeyringSuite {};

TEST_F(ConnectSecretService, KeepsKeysPerAccountInItsOwnService) {
  auto store = memory_store(secret_store::secret_service(std::string(kService)));
  ASSERT_TRUE(store->available());
  EXPECT_EQ(*store->load("claude-mem/gemini"), std::nullopt);
  ASSERT_TRUE(store->store("claude-mem/gemini", "AIzaSyA-gemini_key.1"));
  ASSERT_TRUE(store->store("claude-mem/openrouter", "sk-or-v1-abc/def="));
  EXPECT_EQ(*store->load("claude-mem/gemini"), "AIzaSyA-gemini_key.1");
  EXPECT_EQ(*store->load("claude-mem/openrouter"), "sk-or-v1-abc/def=");
  // The MCP registry's service does not see them.
  EXPECT_EQ(*secret_store::secret_service(std::string(secret_store::kMcpService))->load("claude-mem/gemini"),
            std::nullopt);

  auto refused = store->store("claude-mem/gemini", "pasted key\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), secret_store::kNotPlain);
  EXPECT_EQ(*store->load("claude-mem/gemini"), "AIzaSyA-gemini_key.1");
}

// Runs after the keyring's suite when the whole binary runs in one
// process: its bus has gone by then, which must read as no store too.
TEST(ConnectSecretServiceWithoutBus, IsUnavailableAndFindsNothing) {
  TempDir folder;
  corvandel::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
  auto store = memory_store(secret_store::secret_service(std::string(kService)));
  EXPECT_FALSE(store->available());
  auto loaded = store->load("claude-mem/gemini");
  ASSERT_TRUE(loaded) << loaded.error().full_message();
  EXPECT_EQ(*loaded, std::nullopt);
  auto stored = store->store("claude-mem/gemini", "AIzaNeverKept");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), secret_store::kNotAvailable);
  EXPECT_EQ(stored.error().full_message().find("AIzaNeverKept"), std::string::npos);
}

}  // namespace
}  // namespace corvandel::memory_connect::secrets
