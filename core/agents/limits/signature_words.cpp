/*
 * Rules out signature rows cheaply before their patterns are run. required_words reads a pattern
 * into lower-case literals, trying longest_run on the whole pattern first and then on each branch
 * of a group of alternatives. The RowWords constructor gives each distinct word a bit and fills
 * lookup tables for its first two bytes; possible_rows and search then walk the text through
 * words_at. Doubt is settled towards searching: a row without usable words counts as possible for
 * every text.
 */
#include "core/agents/limits/signature_words.h"

#include <algorithm>
#include <optional>

#include "core/agents/limits/limits.h"

namespace corvandel::limits {

namespace {

// Reading a pattern's literal runs. Anything not understood here makes a
// pattern give no words, which only costs speed.
namespace pattern_words {

// Also the largest std::size_t, so it must be tested before any arithmetic is done on a returned
// end.
constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
constexpr std::string_view kLongS = "\xC5\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The end of a counted repeat "{m}", "{m,}" or "{m,n}" at `at`.
std::size_t counted_repeat_end(std::string_view p, std::size_t at) {
  // "{2,5}" at 0 gives 5, while "{,5}" gives kNone because the first number is required.
  std::size_t i = at + 1;
  const std::size_t digits = i;
  while (i < p.size() && is_digit(p[i])) ++i;
  if (i == digits) return kNone;
  if (i < p.size() && p[i] == ',') {
    ++i;
    while (i < p.size() && is_digit(p[i])) ++i;
  }
  return i < p.size() && p[i] == '}' ? i + 1 : kNone;
}

// The end of a quantifier at `at` (with its lazy or possessive mark); `at`
// itself when none starts there.
std::size_t quantifier_end(std::string_view p, std::size_t at) {
  // Three outcomes: `at` when there is no quantifier, a larger offset past one ("+?" at 0 gives
  // 2), or kNone for a brace that is not a counted repeat.
  if (at >= p.size()) return at;
  std::size_t end = at;
  if (p[at] == '?' || p[at] == '*' || p[at] == '+') {
    end = at + 1;
  } else if (p[at] == '{') {
    end = counted_repeat_end(p, at);
    if (end == kNone) return kNone;
  } else {
    return at;
  }
  return end < p.size() && (p[end] == '?' || p[end] == '+') ? end + 1 : end;
}

// The end of a character class starting at `at` (a '[').
std::size_t class_end(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  // A "]" in first place is a member of the class and does not close it: "[]a]" ends at 4.
  if (i < p.size() && p[i] == ']') ++i;
  for (; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // Skips a named class such as "[:alpha:]" whole, since its "]" would otherwise end the outer
      // class too early. i lands on that "]" and the loop steps past it.
      const std::size_t close = p.find(":]", i + 2);
      if (close == kNone) return kNone;
      i = close + 1;
    } else if (p[i] == ']') {
      return i + 1;
    }
  }
  return kNone;
}

// The end of a group starting at `at` (a '(').
std::size_t group_end(std::string_view p, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      // Parentheses inside a class are plain characters: "(a[)]b)" ends at 7, not at 4. The
      // decrement below makes up for the loop's own increment.
      i = class_end(p, i);
      if (i == kNone) return kNone;
      --i;
    } else if (p[i] == '(') {
      ++depth;
    } else if (p[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return kNone;
}

// The byte length of the UTF-8 character starting with `lead`.
std::size_t char_length(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
}

// The longest run of literal characters of a branch, outside its groups;
// none when the branch cannot be read (an alternation, an inline option,
// an escape not known here).
std::optional<std::string> longest_run(std::string_view p) {
  std::string best;
  std::string run;
  const auto end_run = [&] {
    // The strict comparison keeps the earlier of two equal runs, so "usage\s+limit" gives "usage".
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    std::size_t atom_end = i + 1;
    std::optional<char> literal;
    if (c == '|' || c == ')' || c == '?' || c == '*' || c == '+' || c == '{') return std::nullopt;
    if (c == '(') {
      // Inline options change how what follows reads.
      if (p.substr(i, 2) == "(?" && (i + 2 >= p.size() || std::string_view(":=!").find(p[i + 2]) == kNone)) {
        return std::nullopt;
      }
      // A group adds nothing to the run and ends it, because its content may vary between matches.
      atom_end = group_end(p, i);
    } else if (c == '[') {
      atom_end = class_end(p, i);
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      const char escaped = p[i + 1];
      atom_end = i + 2;
      if (!is_alnum(escaped) && static_cast<unsigned char>(escaped) < 0x80) {
        literal = escaped;
      } else if (std::string_view("dDsSwWbBhHvV").find(escaped) == kNone) {
        // Other letters and digits may start an escape longer than two characters or one with
        // another meaning, so the branch is given up.
        return std::nullopt;
      }
    } else if (c == '.' || c == '^' || c == '$') {
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // Steps over the whole character so that a following quantifier applies to all its bytes. It
      // ends the run, as no literal is set.
      atom_end = i + char_length(c);
    } else {
      literal = c;
    }
    if (atom_end == kNone || atom_end > p.size()) return std::nullopt;
    const std::size_t next = quantifier_end(p, atom_end);
    if (next == kNone) return std::nullopt;
    // A repeated or optional character may be missing from a match.
    if (literal && next == atom_end) {
      // "colou?r" gives the runs "colo" and "r": the quantifier after "u" ends the first one.
      run.push_back(lower(*literal));
    } else {
      end_run();
    }
    i = next;
  }
  end_run();
  return best;
}

// The branches of a pattern that is one group of alternatives.
std::vector<std::string_view> alternatives_of_group(std::string_view p) {
  std::size_t open = 0;
  if (p.starts_with("(?:")) {
    open = 3;
  } else if (p.starts_with('(') && !p.starts_with("(?")) {
    open = 1;
  } else {
    return {};
  }
  // The group must span the whole pattern. In "(a|b)c" it ends at 5 of 6, so no branches are
  // returned.
  if (group_end(p, 0) != p.size()) return {};
  std::vector<std::string_view> branches;
  const std::string_view body = p.substr(open, p.size() - open - 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '(' || body[i] == '[') {
      const std::size_t end = body[i] == '(' ? group_end(body, i) : class_end(body, i);
      if (end == kNone) return {};
      // Nested groups and classes are skipped whole, so only a "|" of the outer group separates
      // branches.
      i = end - 1;
    } else if (body[i] == '|') {
      branches.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  branches.push_back(body.substr(start));
  return branches;
}

// Words shorter than this are not looked for.
constexpr std::size_t kShortest = 2;

// One run outside all groups is in every match, so it is enough alone. "(?:too many requests|429)"
// has none and gives both branches' words instead.
std::vector<std::string> words_of(std::string_view p) {
  if (const auto run = longest_run(p); run && run->size() >= kShortest) return {*run};
  std::vector<std::string> words;
  for (std::string_view branch : alternatives_of_group(p)) {
    const auto run = longest_run(branch);
    // A match through a branch without a word would hold none of the others' words, so one such
    // branch empties the whole list.
    if (!run || run->size() < kShortest) return {};
    if (std::find(words.begin(), words.end(), *run) == words.end()) words.push_back(*run);
  }
  return words;
}

// Expects lower-case words, which longest_run produces.
bool folds_onto(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& word) {
    return word.find_first_of("ks") != std::string::npos;
  });
}

}  // namespace pattern_words

char word_byte_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

}  // namespace

std::vector<std::string> required_words(std::string_view pattern) {
  using namespace pattern_words;
  constexpr std::string_view kCaseless = "(?i)";
  // Left in place, the option would make longest_run give up on the pattern.
  if (pattern.starts_with(kCaseless)) pattern.remove_prefix(kCaseless.size());
  std::vector<std::string> words = words_of(pattern);
  if (folds_onto(words)) {
    // Text that spells "token" with a Kelvin sign does not hold the ASCII word, but a caseless
    // pattern can still match it. The sign as a word of its own keeps the row possible.
    words.emplace_back(kKelvinSign);
    words.emplace_back(kLongS);
  }
  return words;
}

RowWords::RowWords(RowSet rows) {
  for (std::size_t row = 0; row < SIGNATURES.size(); ++row) {
    if (!holds(rows, row)) continue;
    const std::vector<std::string> words = required_words(SIGNATURES[row].pattern.pattern());
    if (row >= 64) {
      // RowSet has no bit for this row, so only this flag records that it is present.
      past_the_bits_ = true;
      continue;
    }
    if (words.empty()) always_ |= RowSet{1} << row;
    for (const std::string& text : words) {
      // Rows that share a word share one entry, which saves bits and comparisons.
      auto same = std::find_if(words_.begin(), words_.end(), [&](const Word& w) { return w.text == text; });
      if (same == words_.end()) same = words_.insert(words_.end(), Word{text, 0});
      same->rows |= RowSet{1} << row;
    }
  }
  // More words than bits: the rows of the rest are always searched.
  while (words_.size() > 64) {
    // Dropping a word without this would let its rows be ruled out wrongly.
    always_ |= words_.back().rows;
    words_.pop_back();
  }
  for (std::size_t w = 0; w < words_.size(); ++w) {
    for (std::size_t at = 0; at < kLead; ++at) {
      // Both bytes exist: words_of drops runs shorter than two, and the two added characters take
      // three and two bytes.
      const auto c = static_cast<unsigned char>(words_[w].text[at]);
      lead_[at][c] |= WordBits{1} << w;
      // Setting the capital's entry too lets the scan index with raw text bytes. Word 3, "usage",
      // sets bit 3 for "u" and "U" in the first table and for "s" and "S" in the second.
      if (c >= 'a' && c <= 'z') lead_[at][c - ('a' - 'A')] |= WordBits{1} << w;
    }
  }
}

// Needs at < text.size(). The two table lookups leave only words whose first two bytes fit, and
// just those are compared further.
template <class Hit, class Partial>
bool RowWords::words_at(std::string_view text, std::size_t at, Hit&& hit, Partial&& partial) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  WordBits candidates = lead_[0][bytes[at]];
  if (candidates == 0) return false;
  // No word is a single byte long, so the last byte can only begin one.
  if (at + 1 == text.size()) {
    partial();
    return false;
  }
  candidates &= lead_[1][bytes[at + 1]];
  while (candidates != 0) {
    const Word& word = words_[static_cast<std::size_t>(__builtin_ctzll(candidates))];
    // Clears the lowest set bit, the one just taken.
    candidates &= candidates - 1;
    const std::size_t end = std::min(text.size(), at + word.text.size());
    std::size_t k = at + kLead;
    while (k < end && word_byte_lower(bytes[k]) == word.text[k - at]) ++k;
    if (k == at + word.text.size()) {
      if (hit(word)) return true;
    } else if (k == text.size()) {
      partial();
    }
  }
  return false;
}

RowSet RowWords::possible_rows(std::string_view text) const {
  RowSet rows = always_;
  // The last byte cannot hold a whole word, and adding on the left keeps empty text from
  // underflowing.
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    words_at(
        text, at,
        [&](const Word& word) {
          rows |= word.rows;
          // Returning false keeps the scan going, so every word that starts here adds its rows.
          return false;
        },
        [] {});
  }
  return rows;
}

RowWords::Search RowWords::search(std::string_view text, std::size_t from) const {
  std::size_t resume = text.size();
  for (std::size_t at = from; at < text.size(); ++at) {
    // The earliest unfinished word wins. With "usage" as the only word, "your usa" searched from 0
    // gives not found at 5, where the scan can resume once more text is appended.
    const bool found = words_at(
        text, at, [](const Word&) { return true; }, [&] { resume = std::min(resume, at); });
    if (found) return Search{true, at};
  }
  // Keeps the result from falling before `from` when `from` lies past the text's end.
  return Search{false, std::max(resume, from)};
}

}  // namespace corvandel::limits
