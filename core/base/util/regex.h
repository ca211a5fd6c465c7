// Regular expressions over UTF-8 text (PCRE2 with Unicode classes).
//
// Patterns use Unicode meanings for \d \s \w \b, inline flags (?i) (?m)
// (?s), lazy quantifiers and leftmost-first alternation. `$` without (?m)
// matches only at the very end of the text. Invalid UTF-8 in a subject never
// fails a match: no match includes an invalid byte.
//
// Every match runs under a backtracking limit so that no input can make it
// run away; a match that hits the limit is reported as no match.
//
// A compiled Regex is immutable and may be shared by any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util {

// Byte offsets [start, end) into the subject.
struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// One match with its capture groups; views into the subject it was found in.
class Match {
 public:
  Match(std::string_view subject, std::vector<std::optional<Span>> groups)
      : subject_(subject), groups_(std::move(groups)) {}

  size_t start() const { return groups_[0]->start; }
  size_t end() const { return groups_[0]->end; }
  std::string_view str() const { return text_of(*groups_[0]); }
  // Groups counted from 1; group 0 is the whole match.
  size_t group_count() const { return groups_.size() - 1; }
  // None when the group took no part in the match (or does not exist).
  std::optional<Span> span(size_t group) const;
  std::optional<std::string_view> group(size_t group) const;
  // The subject before the match, for what no look-behind can reach.
  std::string_view before() const { return subject_.substr(0, start()); }
  // The subject after the match, for what no look-ahead can reach.
  std::string_view after() const { return subject_.substr(end()); }

 private:
  std::string_view text_of(Span span) const { return subject_.substr(span.start, span.end - span.start); }
  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;
};

class Regex {
 public:
  enum Flag : unsigned {
    kNone = 0,
    kCaseless = 1u << 0,   // as (?i)
    kMultiline = 1u << 1,  // as (?m)
    kDotAll = 1u << 2,     // as (?s)
    // Also prepared for find_growing at full speed.
    kGrowing = 1u << 3,
    // Also prepared for the searches whose starts are confined to spans.
    kConfinedStarts = 1u << 4,
    // With kConfinedStarts, for spans that cover much of the text: keeps
    // the start-up checks that skip ahead to where a match could begin.
    kLongSpans = 1u << 5,
  };

  // A search of text that may still grow at its end.
  struct Growing {
    std::optional<Span> match;
    // Without a match: the leftmost start from which more text could still
    // complete one. Every match of the longer text starts there or later.
    std::optional<size_t> partial;
  };

  // Fails with the compiler's message and the offset of the fault.
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern, unsigned flags = kNone);
  // For the program's own patterns: one that does not compile is a
  // programming error, so the process stops with "<what>: <error>".
  static Regex compile_builtin(std::string_view pattern, const char* what, unsigned flags = kNone);

  // The leftmost match that starts at or after byte `from`. Text before
  // `from` still counts for \b and look-behind.
  std::optional<Match> find(std::string_view text, size_t from = 0) const;
  bool is_match(std::string_view text) const { return find(text).has_value(); }
  // The leftmost complete match at or after `from`, or where a match could
  // still begin once more text arrives.
  Growing find_growing(std::string_view text, size_t from = 0) const;
  // Calls `visit` for each non-overlapping leftmost match, left to right.
  // After an empty match the next one must not be empty at the same place.
  void for_each_match(std::string_view text, const std::function<void(const Match&)>& visit) const;
  std::vector<Match> find_all(std::string_view text) const;
  // for_each_match for a caller that knows every match starts inside one
  // of `starts` (sorted, disjoint, half-open spans of start offsets): only
  // those starts are tried, while the whole text still counts for \b,
  // look-arounds and where a match ends. Needs kConfinedStarts.
  void for_each_match_in(std::string_view text, const std::vector<Span>& starts,
                         const std::function<void(const Match&)>& visit) const;

  // Replaces every match with a template in which "$N" (or "${N}") is
  // capture group N (empty when it did not take part) and "$$" is "$".
  std::string replace_all(std::string_view text, std::string_view replacement,
                          size_t* replaced = nullptr) const;
  // Replaces every match with what `replacement` returns for it.
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const Match&)>& replacement,
                          size_t* replaced = nullptr) const;
  // A replacement template expanded for one match.
  static std::string expand(const Match& match, std::string_view replacement);

  size_t group_count() const;
  const std::string& pattern() const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace corvandel::util
