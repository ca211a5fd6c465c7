// What recalled memory may put into a prompt: the query cut from a launch
// prompt, its search terms, and the paragraphs of recalled text that match
// them within a size cap. Private spans go through `strip_private` of the
// seam (core/agents/memory_bridge), which other subsystems call too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::memory_bridge {

// Characters (Unicode scalar values) that recall may put before a prompt.
inline constexpr std::size_t kInjectableChars = 6000;
// Characters of a prompt's end sent to the backend as the query.
inline constexpr std::size_t kQueryWindowChars = 1000;

// Lower-cased words of at least three characters, in order, repeats kept:
// every character that is neither a letter nor a number (of any script)
// splits words.
std::vector<std::string> query_terms(std::string_view query);

// The pieces between "\n\n" separators, trimmed, empty ones dropped; views
// into `text`.
std::vector<std::string_view> paragraphs(std::string_view text);

struct ScoredParagraph {
  std::size_t score = 0;
  // Index among all paragraphs of the text, kept or not.
  std::size_t position = 0;
  std::string_view text;
};

// The paragraphs holding at least one term (as a substring of the
// lower-cased paragraph; each listed term counts), in paragraph order;
// every paragraph with score 0 when there are no terms.
std::vector<ScoredParagraph> scored_paragraphs(const std::vector<std::string_view>& paragraphs,
                                               const std::vector<std::string>& terms);

// The recalled text's paragraphs that match the query, best first, without
// private spans or secrets, at most kInjectableChars characters; empty
// when nothing matches.
std::string injectable(std::string_view text, std::string_view query);

// The prompt without private spans, cut to its last kQueryWindowChars
// characters.
std::string query_window(std::string_view prompt);

}  // namespace corvandel::memory_bridge
