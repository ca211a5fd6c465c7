#include "core/memory/memory_connect/render/instruction.h"

#include <gtest/gtest.h>

namespace corvandel::memory_connect::render {
namespace {

const std::string kBlock =
    "<!-- corvandel:memory start -->\nSearch memory before answering, and save the decisions you make.\n"
    "<!-- corvandel:memory end -->\n";

TEST(Instruction, BlockAndMarkersAreExact) {
  EXPECT_EQ(instruction_block(), kBlock);
  EXPECT_EQ(kInstructionStart.size(), 31u);
  EXPECT_EQ(kInstructionEnd.size(), 29u);
}

TEST(Instruction, InsertsReplacesAndAppends) {
  const std::string start(kInstructionStart);
  const std::string end(kInstructionEnd);
  const std::pair<std::string, std::string> cases[] = {
      // appended
      {"", kBlock},
      {"# Rules\n", "# Rules\n\n" + kBlock},
      {"one line", "one line\n\n" + kBlock},
      // replaced in place; the user's text around it stays
      {"before\n" + start + "\nold body\n" + end + "\n\n\nafter\n", "before\n" + kBlock + "after\n"},
      {"a\r\nb\r\n" + start + "\r\nold\r\n" + end + "\r\n\r\nc\r\n", "a\r\nb\r\n" + kBlock + "c\r\n"},
      {start + end, kBlock},
      // no end marker after the start: a whole block is appended, the lone marker stays
      {"x\n" + start + "\nhalf\n", "x\n" + start + "\nhalf\n\n" + kBlock},
      {end + "\nx\n" + start + "\n", end + "\nx\n" + start + "\n\n" + kBlock},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(instruction(text), expected) << text;
}

TEST(Instruction, ConnectingTwiceKeepsOneBlock) {
  for (const std::string text : {"", "# Rules\n", "text without newline", "a\r\nb"}) {
    const std::string once = instruction(text);
    EXPECT_EQ(instruction(once), once) << text;
  }
}

}  // namespace
}  // namespace corvandel::memory_connect::render
