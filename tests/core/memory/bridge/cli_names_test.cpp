#include "core/memory/bridge/cli_names.h"

#include <gtest/gtest.h>

namespace corvandel::memory::bridge {
namespace {

TEST(CanonicalCli, AcceptedNamesTrimmedAndInAnyAsciiCase) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {" Claude-Code ", "claude"}, {"AGY", "antigravity"},     {"antigravity-cli", "antigravity"},
      {"grok-bot", "grok"},        {"kilocode", "kilo"},        {"gemini-cli", "gemini"},
      {"cursor-agent", "cursor"},  {"freebuff", "freebuff"},    {"pi", "pi"},
      {"copilot-cli", std::nullopt}, {"hermes-agent", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_cli(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace corvandel::memory::bridge
