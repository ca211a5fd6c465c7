// The in-memory double and the plain-values rule.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/secret_store/secret_store.h"

namespace corvandel::secret_store {
namespace {

std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().full_message(); }

TEST(MemoryStore, KeepsOneValuePerAccount) {
  MemoryStore store;
  EXPECT_TRUE(store.available());
  EXPECT_EQ(*store.load("A"), std::nullopt);
  ASSERT_TRUE(store.store("A", "one"));
  ASSERT_TRUE(store.store("B", "two"));
  ASSERT_TRUE(store.store("A", "three"));
  EXPECT_EQ(*store.load("A"), "three");
  EXPECT_EQ(*store.load("B"), "two");
  ASSERT_TRUE(store.store("B", ""));
  EXPECT_EQ(*store.load("B"), std::nullopt);
}

TEST(MemoryStore, UnavailableFailsAsTheRealStoreWithoutABus) {
  MemoryStore store(false);
  EXPECT_FALSE(store.available());
  EXPECT_EQ(store.load("A").error().message(), kNotAvailable);
  EXPECT_EQ(outcome(store.store("A", "v")), kNotAvailable);
}

TEST(PlainValuesOnly, RefusesValuesBeyondTheApiKeyCharactersBeforeStoring) {
  struct Case {
    std::string value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"AZaz09+-./=_", true},
      {"sk-or-v1/abc=", true},
      {"has blank", false},
      {"quote\"", false},
      {"quote'", false},
      {"line\nbreak", false},
      {"tab\t", false},
      {"colon:", false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<MemoryStore>();
    auto store = plain_values_only(inner);
    const std::string result = outcome(store->store("claude-mem/gemini", c.value));
    EXPECT_EQ(result, c.kept ? "ok" : std::string(kNotPlain)) << c.value;
    // A refused value never reaches the store beneath.
    EXPECT_EQ(*inner->load("claude-mem/gemini"), c.kept && !c.value.empty() ? std::optional(c.value) : std::nullopt)
        << c.value;
  }
}

TEST(PlainValuesOnly, SaysTheStoreIsMissingBeforeJudgingTheValue) {
  auto store = plain_values_only(std::make_shared<MemoryStore>(false));
  EXPECT_FALSE(store->available());
  EXPECT_EQ(outcome(store->store("claude-mem/gemini", "has blank")), kNotAvailable);
  EXPECT_EQ(store->load("claude-mem/gemini").error().message(), kNotAvailable);
}

}  // namespace
}  // namespace corvandel::secret_store
