#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/agents/limits/detection.h"
#include "core/agents/limits/signature_words.h"
#include "core/base/redact/redact.h"
#include "core/base/util/text.h"

namespace corvandel::limits {

namespace {

constexpr std::size_t kPendingCap = 8192;
constexpr std::size_t kMatchedCap = 300;
constexpr std::uint64_t kRepeatWindowSecs = 60;
// Unterminated text shorter than this is still too likely to be cut off
// mid-phrase to match.
constexpr std::size_t kUnterminatedMinChars = 20;

// Most output is valid UTF-8, appended as it is without a copy between.
void append_valid_or_lossy(std::string& out, std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) {
    out.append(bytes);
  } else {
    out += util::lossy_utf8(bytes);
  }
}

// The last `cap` bytes of the text, less the rest of a character cut at the
// front.
std::string_view last_bytes(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t cut = text.size() - cap;
  while (cut < text.size() && is_continuation_byte(text[cut])) ++cut;
  return text.substr(cut);
}

// Quoted, commented and diffed lines show text, they do not report it.
bool is_quoted_or_code(std::string_view text) {
  return text.starts_with('>') || text.starts_with("//") || text.starts_with('#') || text.starts_with('+') ||
         text.starts_with('-');
}

bool is_fence(std::string_view text) { return text.starts_with("```"); }

// Whether the text holds at least `count` characters, read no further.
bool has_chars(std::string_view text, std::size_t count) {
  // A character takes one to four bytes.
  if (text.size() < count) return false;
  if (text.size() >= 4 * count) return true;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size() && seen < count; ++i) seen += is_continuation_byte(text[i]) ? 0 : 1;
  return seen >= count;
}

// A complete line as examined: the carriage returns of CRLF endings and of
// in-line redraws removed.
std::string clean_line(std::string_view raw) {
  std::string line;
  line.reserve(raw.size());
  for (std::size_t start = 0; start <= raw.size();) {
    const std::size_t cr = std::min(raw.find('\r', start), raw.size());
    line.append(raw.substr(start, cr - start));
    start = cr + 1;
  }
  return line;
}

// Of the events of one call the most confident wins, the later between
// equals.
void keep_best(std::optional<LimitEvent>& best, std::optional<LimitEvent> event) {
  if (event && (!best || best->confidence <= event->confidence)) best = std::move(event);
}

// The words of every row, for complete lines.
const RowWords& all_rows_words() {
  static const RowWords words(~RowSet{0});
  return words;
}

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

bool is_skipped_line(std::string_view text) { return is_fence(text) || is_quoted_or_code(text); }

const Signature* find_signature(model::AgentName agent, std::string_view text) {
  const RowSet possible = all_rows_words().possible_rows(text);
  for (std::size_t row = 0; row < SIGNATURES.size(); ++row) {
    const Signature& signature = SIGNATURES[row];
    if (holds(possible, row) && signature.applies_to(agent) && signature.pattern.is_match(text)) {
      return &signature;
    }
  }
  return nullptr;
}

LimitEvent build_event(model::AgentName agent, const Signature& row, std::string_view text, std::uint64_t now) {
  std::optional<std::uint64_t> resets_at = unix_ts_reset(text);
  if (!resets_at) resets_at = clock_reset(text, now);
  std::string matched = util::truncate(redact::redact(text), kMatchedCap);
  return LimitEvent{agent, row.kind, LimitSource::PtyPattern, row.confidence, resets_at, std::move(matched), now};
}

std::optional<LimitEvent> LimitDetector::feed(std::string_view chunk) { return feed_at(chunk, unix_now()); }

std::optional<LimitEvent> LimitDetector::feed_at(std::string_view chunk, std::uint64_t now) {
  const std::size_t before = pending_.size();
  append_decoded(chunk);
  std::optional<LimitEvent> best;
  // Only the new text can hold a line feed: pending text never does.
  const std::string_view added = std::string_view(pending_).substr(before);
  const void* feed = ::memrchr(added.data(), '\n', added.size());
  if (feed == nullptr) {
    line_.append(added);
  } else {
    const auto last_feed = static_cast<std::size_t>(static_cast<const char*>(feed) - pending_.data());
    for (const std::string& line : take_complete_lines(last_feed)) examine_line(line, now, best);
    line_.clear();
    line_.append(pending_);
  }
  cap_pending();
  if (!in_fence_) examine_unterminated(now, best);
  return best;
}

std::string_view LimitDetector::pending() const { return last_bytes(pending_, kPendingCap); }

void LimitDetector::append_decoded(std::string_view chunk) {
  // A character split between two chunks is decoded once it is whole, so
  // the way output is cut never changes what is read.
  if (partial_char_.empty()) {
    const std::size_t unfinished = util::unfinished_char_length(chunk);
    append_valid_or_lossy(pending_, chunk.substr(0, chunk.size() - unfinished));
    if (unfinished != 0) partial_char_.assign(chunk.substr(chunk.size() - unfinished));
    return;
  }
  // Put together in a buffer kept between calls: a character is cut at
  // most chunks' ends when chunks are small.
  joined_.assign(partial_char_).append(chunk);
  const std::size_t unfinished = util::unfinished_char_length(joined_);
  partial_char_.assign(joined_, joined_.size() - unfinished, unfinished);
  append_valid_or_lossy(pending_, std::string_view(joined_).substr(0, joined_.size() - unfinished));
}

std::vector<std::string> LimitDetector::take_complete_lines(std::size_t last_feed) {
  std::vector<std::string> lines;
  std::string_view complete(pending_.data(), last_feed);
  for (std::size_t start = 0;;) {
    const std::size_t end = complete.find('\n', start);
    std::string_view raw = complete.substr(start, end == std::string_view::npos ? end : end - start);
    // Only the tail of a line longer than the pending cap can have survived
    // in pending when the line came in several chunks; whole lines are cut
    // the same way so that chunking never changes what is examined.
    lines.push_back(clean_line(last_bytes(raw, kPendingCap)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  pending_.erase(0, last_feed + 1);
  return lines;
}

void LimitDetector::examine_line(std::string_view line, std::uint64_t now, std::optional<LimitEvent>& best) {
  const std::string stripped = strip_ansi(line);
  const std::string_view text = util::trim_unicode(stripped);
  if (text.empty()) return;
  if (is_fence(text)) {
    in_fence_ = !in_fence_;
    return;
  }
  if (in_fence_ || is_quoted_or_code(text)) return;
  const Signature* row = find_signature(agent_, text);
  if (row == nullptr) return;
  keep_best(best, report(*row, text, now));
}

void LimitDetector::examine_unterminated(std::uint64_t now, std::optional<LimitEvent>& best) {
  // Judged as its complete line will be, so that a quoted or fence line
  // cannot report while it is still arriving.
  if (!line_.may_hold_signature(agent_) || line_.starts_skipped()) return;
  // The text after the last redraw.
  const std::string_view text = line_.last_segment();
  if (!has_chars(text, kUnterminatedMinChars)) return;
  // A line still being written may yet turn into something else; only
  // an agent's own unmistakable wording counts before its line feed.
  const Signature* row = line_.find_before_line_end(agent_);
  if (row == nullptr || row->confidence == Confidence::Medium) return;
  keep_best(best, report(*row, text, now));
}

std::optional<LimitEvent> LimitDetector::report(const Signature& row, std::string_view text, std::uint64_t now) {
  if (auto last = last_reported_.find(row.kind); last != last_reported_.end()) {
    const std::uint64_t elapsed = now > last->second.at ? now - last->second.at : 0;
    if (last->second.confidence >= row.confidence && elapsed < kRepeatWindowSecs) return std::nullopt;
  }
  last_reported_[row.kind] = Reported{now, row.confidence};
  return build_event(agent_, row, text, now);
}

void LimitDetector::cap_pending() {
  if (pending_.size() <= 2 * kPendingCap) return;
  const std::string_view kept = last_bytes(pending_, kPendingCap);
  pending_.erase(0, pending_.size() - kept.size());
}

}  // namespace corvandel::limits
