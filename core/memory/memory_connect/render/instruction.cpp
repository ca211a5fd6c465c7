/*
 * Builds the marked block and puts it into a text, replacing the first complete block or appending
 * one.
 */
#include "core/memory/memory_connect/render/instruction.h"

namespace corvandel::memory_connect::render {

std::string instruction_block() {
  return std::string(kInstructionStart) + "\nSearch memory before answering, and save the decisions you make.\n" +
         std::string(kInstructionEnd) + "\n";
}

std::string instruction(std::string_view text) {
  const size_t start = text.find(kInstructionStart);
  if (start != std::string_view::npos) {
    // Searched from the start marker on, so an end marker before it is ignored. A start without an
    // end counts as no block.
    const size_t end_marker = text.find(kInstructionEnd, start);
    if (end_marker != std::string_view::npos) {
      size_t after = end_marker + kInstructionEnd.size();
      // The block's own line feed is the one break before the text that follows.
      while (after < text.size() && (text[after] == '\r' || text[after] == '\n')) ++after;
      return std::string(text.substr(0, start)) + instruction_block() + std::string(text.substr(after));
    }
  }
  if (text.empty()) return instruction_block();
  // Both `a` and `a` with a line feed end up with one blank line before the block.
  const std::string_view gap = text.back() == '\n' ? "\n" : "\n\n";
  return std::string(text) + std::string(gap) + instruction_block();
}

}  // namespace corvandel::memory_connect::render
