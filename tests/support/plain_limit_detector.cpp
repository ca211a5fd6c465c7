/*
 * Finds usage-limit messages in an agent's terminal output by searching all the pending text again
 * on each chunk. feed_at joins split characters, passes finished lines to examine_line and then
 * tries the unfinished rest with examine_unterminated. Both strip escapes, look up a signature and
 * go through report, which holds back repeats. The code fence state, the pending text and the last
 * reports carry over between calls, so chunks must be fed in order.
 */
#include "tests/support/plain_limit_detector.h"

#include "core/agents/limits/detection.h"
#include "core/base/util/regex.h"
#include "core/base/util/text.h"

namespace corvandel::limits {

namespace {

constexpr std::size_t kPendingCap = 8192;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts forward to a character boundary, so the result can be shorter than cap. Keeping 3 bytes of
// "ab€c" would start inside the three-byte sign, so only "c" is left.
std::string_view last_bytes(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t cut = text.size() - cap;
  while (cut < text.size() && continuation(text[cut])) ++cut;
  return text.substr(cut);
}

// Escape sequences as the detector defines them, by pattern.
std::string plain_strip_ansi(std::string_view text) {
  static const util::Regex redraw = util::Regex::compile_builtin(R"(\x1b\[[0-9;?]*[GHfJK])", "redraw pattern");
  static const util::Regex escape = util::Regex::compile_builtin(
      R"(\x1b(?:\[[0-9;?]*[A-Za-z]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[()][A-Za-z0-9]|[=>]))", "escape pattern");
  // Redraws must be replaced first: the escape pattern matches them too and would join the old and
  // new text without a break.
  return escape.replace_all(redraw.replace_all(text, "\n"), "");
}

// The first row that applies and matches, every row tried.
const Signature* plain_find_signature(model::AgentName agent, std::string_view text) {
  for (const Signature& row : SIGNATURES) {
    if (row.applies_to(agent) && row.pattern.is_match(text)) return &row;
  }
  return nullptr;
}

void keep(std::optional<LimitEvent>& best, std::optional<LimitEvent> event) {
  // On equal confidence the later event wins.
  if (event && (!best || best->confidence <= event->confidence)) best = std::move(event);
}

}  // namespace

std::optional<LimitEvent> PlainDetector::feed_at(std::string_view chunk, std::uint64_t now) {
  std::string bytes = std::move(partial_);
  bytes.append(chunk);
  // A character split between chunks waits in partial_. If a chunk ends with the first two bytes
  // of "€", they are held back until the third comes, instead of being decoded as broken text.
  const std::size_t unfinished = util::unfinished_char_length(bytes);
  partial_ = bytes.substr(bytes.size() - unfinished);
  bytes.resize(bytes.size() - unfinished);
  pending_ += util::lossy_utf8(bytes);

  std::optional<LimitEvent> best;
  if (const std::size_t feed = pending_.rfind('\n'); feed != std::string::npos) {
    std::string_view complete(pending_.data(), feed);
    for (std::size_t start = 0;;) {
      const std::size_t end = complete.find('\n', start);
      std::string line;
      for (char c : last_bytes(complete.substr(start, end == std::string_view::npos ? end : end - start), kPendingCap)) {
        if (c != '\r') line.push_back(c);
      }
      examine_line(line, now, best);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    pending_.erase(0, feed + 1);
  }
  pending_ = std::string(last_bytes(pending_, kPendingCap));
  // Runs after the finished lines, since one of them may have opened or closed a fence.
  if (!in_fence_) examine_unterminated(now, best);
  return best;
}

void PlainDetector::examine_line(std::string_view line, std::uint64_t now, std::optional<LimitEvent>& best) {
  const std::string stripped = plain_strip_ansi(line);
  const std::string_view text = util::trim_unicode(stripped);
  if (text.empty()) return;
  // A fence line only flips the state and is not searched itself.
  if (text.starts_with("```")) {
    in_fence_ = !in_fence_;
    return;
  }
  if (in_fence_ || is_skipped_line(text)) return;
  if (const Signature* row = plain_find_signature(agent_, text)) keep(best, report(*row, text, now));
}

void PlainDetector::examine_unterminated(std::uint64_t now, std::optional<LimitEvent>& best) {
  const std::string stripped = plain_strip_ansi(without_unfinished_escape(pending_));
  if (is_skipped_line(util::trim_unicode(stripped))) return;
  std::string_view text = stripped;
  // Redraws have become line feeds, so this keeps just what was drawn last.
  if (const std::size_t feed = text.rfind('\n'); feed != std::string_view::npos) text = text.substr(feed + 1);
  text = util::trim_unicode(text);
  std::size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes.
  for (char c : text) chars += continuation(c) ? 0 : 1;
  if (chars < 20) return;
  const Signature* row = plain_find_signature(agent_, text);
  // A medium match has to wait until its line is finished.
  if (row == nullptr || row->confidence == Confidence::Medium) return;
  keep(best, report(*row, text, now));
}

std::optional<LimitEvent> PlainDetector::report(const Signature& row, std::string_view text, std::uint64_t now) {
  if (auto last = reported_.find(row.kind); last != reported_.end()) {
    const std::uint64_t elapsed = now > last->second.first ? now - last->second.first : 0;
    // After a report at 100, one of the same kind and confidence is dropped at 130 and passes at
    // 160. A higher confidence passes at once. Dropped events don't renew the time, and a clock
    // that went back counts as no time elapsed.
    if (last->second.second >= row.confidence && elapsed < 60) return std::nullopt;
  }
  reported_[row.kind] = {now, row.confidence};
  return build_event(agent_, row, text, now);
}

}  // namespace corvandel::limits
