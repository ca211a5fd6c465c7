/*
 * Cuts a query out of a prompt's end and turns recalled text into a bounded block that matches it.
 * `injectable` removes private spans and secrets first, then splits the cleaned text into
 * paragraphs, scores them by the query's terms, sorts them and joins the best until the cap is
 * reached. The paragraphs are views into the cleaned string, so it has to outlive scoring and
 * joining.
 */
#include "core/memory/memory_bridge/filters.h"

#include <algorithm>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/redact/redact.h"
#include "core/base/util/text.h"
#include "core/base/util/unicode.h"
#include "core/base/util/words.h"

namespace corvandel::memory_bridge {

namespace {

constexpr std::size_t kMinTermChars = 3;
constexpr std::string_view kParagraphBreak = "\n\n";

// The last `count` characters of the text.
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t total = util::char_count(text);
  if (total <= count) return text;
  std::size_t skip = total - count;
  // The byte length of the skipped characters is the offset of the rest: 1200 characters with a
  // count of 1000 skip the first 200, however many bytes those take.
  return text.substr(util::take_chars(text, skip).size());
}

}  // namespace

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t word_start = 0;
  std::size_t word_chars = 0;
  // Also called between two separators, when no word is open; the zero count then adds nothing.
  // "Fix the DB-lock" yields "fix", "the" and "lock", as "DB" is too short.
  auto end_word = [&](std::size_t word_end) {
    if (word_chars >= kMinTermChars) {
      terms.push_back(util::unicode_lower(query.substr(word_start, word_end - word_start)));
    }
    word_chars = 0;
  };
  for (std::size_t i = 0; i < query.size();) {
    // `next_code_point` moves `i` past the character, so its start is kept first.
    std::size_t at = i;
    char32_t c = util::next_code_point(query, i);
    if (util::is_letter_or_number(c)) {
      if (word_chars == 0) word_start = at;
      ++word_chars;
    } else {
      end_word(at);
    }
  }
  end_word(query.size());
  return terms;
}

std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(kParagraphBreak, start);
    std::string_view piece = util::trim_unicode(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string_view::npos) return out;
    start = end + kParagraphBreak.size();
  }
}

std::vector<ScoredParagraph> scored_paragraphs(const std::vector<std::string_view>& paragraphs,
                                               const std::vector<std::string>& terms) {
  std::vector<ScoredParagraph> kept;
  for (std::size_t position = 0; position < paragraphs.size(); ++position) {
    std::size_t score = 0;
    if (!terms.empty()) {
      const std::string lowered = util::unicode_lower(paragraphs[position]);
      // Repeated terms count again: "lock", "lock" and "file" give the paragraph "Lock held" a
      // score of 2.
      score = static_cast<std::size_t>(std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
        return lowered.find(term) != std::string::npos;
      }));
      if (score == 0) continue;
    }
    kept.push_back(ScoredParagraph{score, position, paragraphs[position]});
  }
  return kept;
}

std::string injectable(std::string_view text, std::string_view query) {
  const std::string cleaned = redact::redact(strip_private(text).text);
  std::vector<ScoredParagraph> kept = scored_paragraphs(paragraphs(cleaned), query_terms(query));
  // Stable, so equal scores keep the order of the text; without terms every score is 0 and nothing
  // moves.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ScoredParagraph& a, const ScoredParagraph& b) { return a.score > b.score; });
  std::string out;
  std::size_t out_chars = 0;
  for (const ScoredParagraph& paragraph : kept) {
    if (out_chars >= kInjectableChars) break;
    if (!out.empty()) {
      out += kParagraphBreak;
      out_chars += kParagraphBreak.size();
    }
    // The separator can pass the cap (5999 + 2 = 6001), where the unsigned subtraction would wrap.
    // The piece is then empty and the final trim drops the dangling separator.
    std::size_t free = out_chars >= kInjectableChars ? 0 : kInjectableChars - out_chars;
    std::string_view piece = util::trim_end_unicode(util::take_chars(paragraph.text, free));
    out += piece;
    out_chars += util::char_count(piece);
  }
  return std::string(util::trim_unicode(out));
}

std::string query_window(std::string_view prompt) {
  return std::string(last_chars(strip_private(prompt).text, kQueryWindowChars));
}

}  // namespace corvandel::memory_bridge
