// The visible text of the line still arriving, kept up to date chunk by
// chunk: escape sequences are removed once they can no longer change, and
// each signature's search resumes where it stopped, so that a chunk costs
// what it adds rather than the whole line. Internal to the detector.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"

namespace corvandel::limits {

struct Signature;

class UnterminatedLine {
 public:
  // Visible text kept of a line longer than this.
  static constexpr std::size_t kVisibleCap = 8192;

  // Starts a new line.
  void clear();
  // Adds decoded text of the line (no line feed).
  void append(std::string_view text);

  // Whether the visible line, trimmed, starts as a quoted, commented,
  // diffed or fence line.
  bool starts_skipped();
  // The text after the last redraw, trimmed.
  std::string_view last_segment();
  // Whether the visible line holds a word of a row that
  // find_before_line_end tries; without one, no row can match.
  bool may_hold_signature(model::AgentName agent);
  // The first row, in table order, that applies to the agent and matches
  // the last segment, among the rows up to the agent's last own
  // High-confidence row (later rows can never be reported before the line
  // feed); null when none does.
  const Signature* find_before_line_end(model::AgentName agent);

 private:
  // Where a row's search of the line stands, in line offsets.
  struct RowProgress {
    std::size_t resume = 0;
    std::optional<std::size_t> latest_match;
  };
  // Text known to be white space, in line offsets.
  struct Blank {
    std::size_t from = 0;
    std::size_t to = 0;
  };

  void settle();
  // Settles raw text whose escape sequences can no longer change.
  void commit(std::string_view raw, bool may_hold_escape);
  std::size_t first_visible(Blank& known, std::size_t from);
  bool row_matches(std::size_t index, const Signature& row);

  // Offsets count bytes of visible text from the line's start; visible_
  // holds them from dropped_ on.
  std::size_t at(std::size_t offset) const { return offset - dropped_; }
  std::size_t settled_end() const { return dropped_ + settled_; }

  // Decoded text whose escape sequences may still change.
  std::string raw_;
  // The settled visible text, then that of raw_ as it reads now.
  std::string visible_;
  std::size_t settled_ = 0;
  std::size_t dropped_ = 0;
  std::size_t window_ = 0;
  std::optional<std::size_t> last_feed_;
  std::optional<std::size_t> last_visible_end_;
  Blank blank_at_window_;
  Blank blank_at_segment_;
  std::size_t segment_start_ = 0;
  std::size_t segment_end_ = 0;
  std::vector<RowProgress> rows_;
  // No row's word lies in the settled text before this line offset, save
  // one that more text could still complete from there on.
  std::size_t words_resume_ = 0;
  // A row's word found in settled text, from this line offset.
  std::optional<std::size_t> word_found_at_;
  // The rows up to the agent's last own High-confidence row.
  std::size_t rows_to_try_ = 0;
};

}  // namespace corvandel::limits
