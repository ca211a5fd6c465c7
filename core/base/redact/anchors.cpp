#include "core/base/redact/anchors.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace corvandel::redact::anchors {

namespace {

// Lower case. Each is a literal that some pattern's every match holds.
constexpr std::array<std::string_view, 39> kWords{
    "sk-",    "ghp_",   "gho_",       "ghu_",  "ghs_", "ghr_",   "github_pat_", "glpat-",        "hf_",    "dop_v1_",
    "ya29.",  "akia",   "asia",       "xox",   "aiza", "npm_",   "_live_",      "_test_",        "sq0",    "eyj",
    "bearer", "basic",  "-----begin ", "cvk_", "xai-", "://",    ":aa",         "sg.",           "1//0",   "pdl_",
    "key",    "token",  "secret",     "passw", "credential",     "authorization", "cookie",      "mysql",  "mariadb",
};
static_assert(kWords.size() <= 64, "one bit per word");
static_assert(std::ranges::all_of(kWords, [](std::string_view w) { return w.size() >= 3; }), "three bytes or more");

char ascii_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Finds the words by their first three bytes: a table per byte position
// gives the words that byte may stand in, so most positions are passed
// over with three lookups and no branch taken; the rest of a candidate
// word is then compared.
class WordFinder {
 public:
  WordFinder() {
    for (std::size_t w = 0; w < kWords.size(); ++w) {
      for (std::size_t at = 0; at < kLead; ++at) {
        const auto c = static_cast<unsigned char>(kWords[w][at]);
        lead_[at][c] |= WordSet{1} << w;
        if (c >= 'a' && c <= 'z') lead_[at][c - ('a' - 'A')] |= WordSet{1} << w;
      }
    }
  }

  // Calls `hit(word_index, start)` for every word inside text[from, to).
  template <class OnHit>
  void scan(std::string_view text, std::size_t from, std::size_t to, OnHit&& hit) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = from; i + kLead <= to; ++i) {
      WordSet candidates = lead_[0][bytes[i]] & lead_[1][bytes[i + 1]] & lead_[2][bytes[i + 2]];
      while (candidates != 0) {
        const int index = __builtin_ctzll(candidates);
        candidates &= candidates - 1;
        if (rest_matches(bytes, i, to, kWords[static_cast<std::size_t>(index)])) hit(index, i);
      }
    }
  }

 private:
  // Every word is at least this long.
  static constexpr std::size_t kLead = 3;

  static bool rest_matches(const unsigned char* bytes, std::size_t at, std::size_t to, std::string_view w) {
    if (to - at < w.size()) return false;
    for (std::size_t k = kLead; k < w.size(); ++k) {
      if (ascii_lower(bytes[at + k]) != w[k]) return false;
    }
    return true;
  }

  std::array<std::array<WordSet, 256>, kLead> lead_{};
};

const WordFinder& finder() {
  static const WordFinder built;
  return built;
}

bool in_reach(Reach reach, unsigned char c) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const bool digit = c >= '0' && c <= '9';
  switch (reach) {
    case Reach::None: return false;
    case Reach::Alnum: return alpha || digit;
    case Reach::Digits: return digit;
    case Reach::KeyChars: return alpha || digit || c == '_' || c == '-';
    case Reach::Scheme: return alpha || digit || c == '+' || c == '.' || c == '-';
    case Reach::Header: return alpha || c == '-';
    case Reach::Registry: return alpha || digit || c >= 0x80 || std::string_view("_.:/-").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return false;
}

// White space as \s reads it; any non-ASCII byte may be part of a Unicode
// space, so it counts too.
bool maybe_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80; }

// The first start a match holding the word at `at` could have, looking no
// further back than `floor`: a walk that reaches it joins the starts before.
std::size_t walk_back(std::string_view text, std::size_t at, std::size_t floor, const StartRule& rule) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  while (at > floor && in_reach(rule.reach, byte(at - 1))) --at;
  // A header line's name may follow leading white space, lines before it
  // included.
  if (rule.reach == Reach::Header) {
    while (at > floor && maybe_space(byte(at - 1))) --at;
  }
  return at > rule.extra ? at - rule.extra : 0;
}

// Whether text[from, to) holds ASCII white space. A search that fails
// after running over a stretch without any (a run of token characters)
// fails from every start inside it; one search over the stretch lets a
// pattern's verbs skip it once instead of once per word in it.
bool has_space(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  }
  return false;
}

}  // namespace

WordSet word(std::string_view text) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == text) return WordSet{1} << i;
  }
  std::fprintf(stderr, "redaction anchor word not listed: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

void find(std::string_view text, std::size_t from, std::size_t to, std::vector<Hit>& hits) {
  finder().scan(text, from, to, [&](int index, std::size_t start) {
    hits.push_back(Hit{WordSet{1} << index, start, start + kWords[static_cast<std::size_t>(index)].size()});
  });
}

bool has_folding_letters(std::string_view text) {
  return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
}

std::vector<util::Span> starts(std::string_view text, const std::vector<Hit>& hits, const StartRule& rule) {
  std::vector<std::size_t> words;
  for (const Hit& hit : hits) {
    if ((hit.word & rule.words) != 0) words.push_back(hit.start);
  }
  if (rule.to_end && !words.empty()) return {util::Span{walk_back(text, words.front(), 0, rule), text.size() + 1}};
  // In order, each walk back stops where the starts before it end, so that
  // a long run of words costs one walk over it.
  std::vector<util::Span> spans;
  for (std::size_t at : words) {
    const std::size_t floor = spans.empty() ? 0 : spans.back().end;
    const std::size_t first = walk_back(text, at, std::min(floor, at), rule);
    if (!spans.empty() && (first <= spans.back().end || !has_space(text, spans.back().end, first))) {
      spans.back().end = std::max(spans.back().end, at + 1);
    } else {
      spans.push_back(util::Span{first, at + 1});
    }
  }
  return spans;
}

}  // namespace corvandel::redact::anchors
