// Internal to the redact module (and its tests): the literal words that the
// redaction patterns need, found in one pass, and from them the offsets at
// which each pattern could start a match. A pattern is then tried only
// there, so that text without any of the words costs one scan for all of
// them instead of one regex scan per pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/util/regex.h"

namespace corvandel::redact::anchors {

// Set of anchor words, one bit each (see anchors.cpp for the words).
using WordSet = std::uint64_t;

// One anchor word found in the text: the word's bit and its byte span.
struct Hit {
  WordSet word = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Which characters may lie between a match's start and an anchor word
// inside it.
enum class Reach : std::uint8_t {
  None,       // the match starts at the word
  Alnum,      // [A-Za-z0-9]
  Digits,     // [0-9]
  KeyChars,   // [A-Za-z0-9_-]
  Scheme,     // [A-Za-z0-9+.-]
  Header,     // [A-Za-z-], then white space, line feeds included
  Registry,   // [A-Za-z0-9_.:/-] and any non-ASCII byte (\w)
};

// How a pattern's starts follow from the anchor words: every match holds
// one of `words`, and starts at most `extra` bytes before a run of `reach`
// characters that ends at the word. With `to_end`, the pattern is searched
// once from its first word to the end of the text: a pattern whose failed
// search is final (it commits) would otherwise fail again from every word.
struct StartRule {
  WordSet words = 0;
  Reach reach = Reach::None;
  std::size_t extra = 0;
  bool to_end = false;
};

// The bits of the anchor words, by the word (lower case).
WordSet word(std::string_view text);

// Appends every anchor word in text[from, to), matched without regard to
// ASCII case, in the order of their starts.
void find(std::string_view text, std::size_t from, std::size_t to, std::vector<Hit>& hits);

// Whether the text holds a character that matches an ASCII letter only
// when case is ignored (the Kelvin sign, the long s): anchor words are
// then not found as the patterns would find them.
bool has_folding_letters(std::string_view text);

// Where a pattern following `rule` can start in the text, as sorted,
// disjoint half-open spans of start offsets. `hits` are in the order of
// their starts.
std::vector<util::Span> starts(std::string_view text, const std::vector<Hit>& hits, const StartRule& rule);

}  // namespace corvandel::redact::anchors
