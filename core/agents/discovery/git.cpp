/*
 * Runs read-only git commands and reduces a commit message to a short one-line subject; the two
 * share no state. git_output flattens any failure of read_git to none, dropping its cause, and
 * decodes both streams so callers hold text. commit_subject decodes, trims, then refits the words
 * of the first line.
 */
#include "core/agents/discovery/git.h"

#include <chrono>

#include "core/agents/discovery/discovery_internal.h"
#include "core/base/process_group/process_group.h"
#include "core/base/source_control/read_only.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"

namespace corvandel::util {

namespace {

constexpr size_t kSubjectChars = 72;

std::string_view first_line(std::string_view text) {
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return text;
  std::string_view line = text.substr(0, newline);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<CommandOutput> git_output(const std::filesystem::path& folder,
                                        const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  auto output = source_control::read_git("git", folder, args, 5s, process_group::bounded::kNoLimit);
  if (!output) return std::nullopt;
  return CommandOutput{lossy_utf8(output->out), lossy_utf8(output->err), output->code};
}

std::string commit_subject(std::string_view message) {
  // A named string, because trimming and first_line only cut views from it.
  const std::string text = lossy_utf8(message);
  const auto words = split_whitespace(first_line(trim_unicode(text)));
  if (words.empty()) return {};
  // The loop below never cuts a word, so an overlong first word is cut here.
  if (char_count(words.front()) > kSubjectChars) {
    return std::string(take_chars(words.front(), kSubjectChars));
  }
  std::string subject(words.front());
  size_t length = char_count(subject);
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t next = length + 1 + char_count(words[i]);
    // At length 70 a one-character word makes 72 and fits; a two-character word makes 73 and ends
    // the subject.
    if (next > kSubjectChars) break;
    subject += ' ';
    subject += words[i];
    length = next;
  }
  return subject;
}

}  // namespace corvandel::util
