// The Secret Service store against a private keyring, and without a bus.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/base/secret_store/secret_store.h"
#include "tests/support/keyring_suite.h"
#include "tests/support/test_support.h"

namespace corvandel::secret_store {
namespace {

using corvandel::testing::TempDir;

class SecretServiceStore : public corvandel::testing::KeyringSuite {};

std::optional<std::string> loaded(Store& store, std::string_view account) {
  auto value = store.load(account);
  EXPECT_TRUE(value) << value.error().full_message();
  return value ? *value : std::nullopt;
}

TEST_F(SecretServiceStore, StoresLoadsAndOverwritesExactBytes) {
  auto store = secret_service("corvandel-test-a");
  EXPECT_TRUE(store->available());
  EXPECT_EQ(loaded(*store, "GITHUB_TOKEN"), std::nullopt);

  ASSERT_TRUE(store->store("GITHUB_TOKEN", "ghp_first"));
  EXPECT_EQ(loaded(*store, "GITHUB_TOKEN"), "ghp_first");
  ASSERT_TRUE(store->store("GITHUB_TOKEN", "second value with \"quotes\", a\nline break and \xc3\xa9"));
  EXPECT_EQ(loaded(*store, "GITHUB_TOKEN"), "second value with \"quotes\", a\nline break and \xc3\xa9");

  // A fresh handle reads what the keyring holds, not what the object kept.
  EXPECT_EQ(loaded(*secret_service("corvandel-test-a"), "GITHUB_TOKEN"),
            "second value with \"quotes\", a\nline break and \xc3\xa9");
  EXPECT_EQ(loaded(*store, "OTHER_TOKEN"), std::nullopt);

  ASSERT_TRUE(store->store("EMPTY", ""));
  EXPECT_EQ(loaded(*store, "EMPTY"), std::nullopt);
}

TEST_F(SecretServiceStore, ServicesKeepTheirItemsApart) {
  auto mcp = secret_service("corvandel-test-mcp");
  auto memory = secret_service("corvandel-test-memory");
  ASSERT_TRUE(mcp->store("API_KEY", "for-mcp"));
  EXPECT_EQ(loaded(*memory, "API_KEY"), std::nullopt);

  ASSERT_TRUE(memory->store("API_KEY", "for-memory"));
  EXPECT_EQ(loaded(*mcp, "API_KEY"), "for-mcp");
  EXPECT_EQ(loaded(*memory, "API_KEY"), "for-memory");
}

// Runs after the keyring's suite when the whole binary runs in one
// process: its bus has gone by then, which must read as no store too.
TEST(SecretServiceWithoutBus, IsUnavailableAndFailsAtOnce) {
  TempDir folder;
  corvandel::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
  auto store = secret_service(std::string(kMcpService));
  EXPECT_FALSE(store->available());

  auto value = store->load("GITHUB_TOKEN");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), kNotAvailable);
  auto stored = store->store("GITHUB_TOKEN", "ghp_never_kept");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), kNotAvailable);
  EXPECT_EQ(stored.error().full_message().find("ghp_never_kept"), std::string::npos);
}

}  // namespace
}  // namespace corvandel::secret_store
