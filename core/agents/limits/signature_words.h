// The literal words that every match of a signature holds, read from its
// pattern, and one scan that finds the words of many rows at once: text
// that holds none of a row's words is never searched with the row's
// pattern. Internal to the detector (and its tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::limits {

// Words, one of which every match of the pattern holds when ASCII case is
// ignored; in lower case. Empty when the pattern gives none (then no text
// can be ruled out). When a word holds "k" or "s", the Kelvin sign and the
// long s are words too: Unicode folds them onto those letters.
std::vector<std::string> required_words(std::string_view pattern);

// Rows of the signature table as a set, bit i for row i; rows past the
// last bit are in every set.
using RowSet = std::uint64_t;
inline bool holds(RowSet rows, std::size_t row) { return row >= 64 || ((rows >> row) & 1) != 0; }

// The words of a set of rows, found in one scan.
class RowWords {
 public:
  // Searching without regard to ASCII case where a row's words do.
  explicit RowWords(RowSet rows);

  // The rows of the set that the text holds a word of, and those that have
  // no words.
  RowSet possible_rows(std::string_view text) const;

  // Whether some row's word lies in text[from, end), and where the first
  // one starts; without one, the first offset at or after `from` from
  // which more text could still complete a word (the text's end when none
  // can).
  struct Search {
    bool found = false;
    std::size_t at = 0;
  };
  Search search(std::string_view text, std::size_t from) const;

  // Whether a row of the set has no words, so that every text may match.
  bool any_text_possible() const { return always_ != 0 || past_the_bits_; }

 private:
  // Every word is at least this long; its first bytes pick the candidates.
  static constexpr std::size_t kLead = 2;
  using WordBits = std::uint64_t;

  struct Word {
    std::string text;
    RowSet rows = 0;
  };

  // Calls `hit(word)` for each word starting at `at` that the text holds
  // whole, and `partial()` when the text ends inside one that it could
  // still hold; stops when `hit` returns true and then returns true.
  template <class Hit, class Partial>
  bool words_at(std::string_view text, std::size_t at, Hit&& hit, Partial&& partial) const;

  std::vector<Word> words_;
  std::array<std::array<WordBits, 256>, kLead> lead_{};
  RowSet always_ = 0;
  // A row past the last bit is in the set: its words are not looked for.
  bool past_the_bits_ = false;
};

}  // namespace corvandel::limits
