/*
 * Pins down brief(), which trims surrounding whitespace first, the no-break space included, and
 * only then cuts a text of more than 400 characters to its first 400 and an ellipsis.
 */
#include "core/memory/memory_connect/engine/brief.h"

#include <string>

#include <gtest/gtest.h>

namespace corvandel::memory_connect::engine {
namespace {

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ConnectBrief, TrimsAndCutsAtFourHundredCharacters) {
  struct Case {
    std::string text;
    std::string brief;
  };
  // With 400 letters and "ab" the count is 402, so the last two give way to the ellipsis.
  const Case cases[] = {
      {"  npx exited 1: boom\n\n", "npx exited 1: boom"},
      {"\u00a0 \t", ""},
      {repeated("x", 400), repeated("x", 400)},
      {repeated("x", 401), repeated("x", 400) + "…"},
      // Characters, not bytes: 400 two-byte letters stay whole.
      {repeated("é", 400), repeated("é", 400)},
      {repeated("é", 400) + "ab", repeated("é", 400) + "…"},
      {"\n" + repeated("y", 400) + " \n", repeated("y", 400)},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(c.text), c.brief) << c.text.size();
}

}  // namespace
}  // namespace corvandel::memory_connect::engine
