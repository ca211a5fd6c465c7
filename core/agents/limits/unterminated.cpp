#include "core/agents/limits/unterminated.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/agents/limits/detection.h"
#include "core/agents/limits/limits.h"
#include "core/agents/limits/signature_words.h"
#include "core/base/util/text.h"

namespace corvandel::limits {

namespace {



std::size_t boundary_at_or_after(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_continuation_byte(text[offset])) ++offset;
  return offset;
}


// The start of an OSC that more text could still end, taking everything
// before its terminator with it. Only the last OSC can be open: another's
// body stops at the next OSC's escape. Redraws inside the body turn into
// line feeds before escapes are removed, so they leave it open.
std::optional<std::size_t> open_osc(std::string_view text) {
  const std::size_t start = text.rfind("\x1b]");
  if (start == std::string_view::npos) return std::nullopt;
  for (std::size_t i = start + 2; i < text.size(); ++i) {
    if (text[i] == '\x07') return std::nullopt;
    if (text[i] != kEsc) continue;
    const std::size_t redraw = redraw_length(text, i);
    if (redraw == 0) return std::nullopt;
    i += redraw - 1;
  }
  return start;
}

// Whether a pattern's matches depend on their own text only: then a match
// stays one as the line grows, and a search may resume where it stopped.
bool searchable_as_it_grows(std::string_view pattern) {
  for (std::string_view anchor : {"^", "$", "\\b", "\\B", "\\A", "\\z", "\\Z", "\\G", "(?=", "(?!", "(?<"}) {
    if (pattern.find(anchor) != std::string_view::npos) return false;
  }
  return true;
}

// The byte a match of a caseless pattern starts with, in either case, when
// its first character is a letter or digit of its own. "k" and "s" are left
// out: Unicode folds the Kelvin sign and the long s onto them.
struct FirstByte {
  bool known = false;
  char lower = 0;
  char upper = 0;  // the same byte for a digit

  bool starts_in(std::string_view text) const {
    return !known || text.find(lower) != std::string_view::npos ||
           (upper != lower && text.find(upper) != std::string_view::npos);
  }
};

FirstByte first_byte(std::string_view pattern) {
  constexpr std::string_view kCaseless = "(?i)";
  if (!pattern.starts_with(kCaseless) || pattern.size() == kCaseless.size()) return {};
  const char first = pattern[kCaseless.size()];
  if (first >= '0' && first <= '9') return FirstByte{true, first, first};
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return {};
  const char lower = static_cast<char>(first | 0x20);
  if (lower == 'k' || lower == 's') return {};
  return FirstByte{true, lower, static_cast<char>(lower & ~0x20)};
}

const std::vector<FirstByte>& rows_first_byte() {
  static const std::vector<FirstByte> rows = [] {
    std::vector<FirstByte> out;
    for (const Signature& row : SIGNATURES) out.push_back(first_byte(row.pattern.pattern()));
    return out;
  }();
  return rows;
}

const std::vector<bool>& resumable_rows() {
  static const std::vector<bool> rows = [] {
    std::vector<bool> out;
    for (const Signature& row : SIGNATURES) out.push_back(searchable_as_it_grows(row.pattern.pattern()));
    return out;
  }();
  return rows;
}

// The rows find_before_line_end tries for an agent: those that apply, up
// to its last own High-confidence row.
RowSet rows_tried_before_line_end(model::AgentName agent) {
  RowSet applying = 0;
  RowSet tried = 0;
  for (std::size_t i = 0; i < SIGNATURES.size() && i < 64; ++i) {
    if (!SIGNATURES[i].applies_to(agent)) continue;
    applying |= RowSet{1} << i;
    if (SIGNATURES[i].confidence == Confidence::High) tried = applying;
  }
  return tried;
}

const RowWords& words_before_line_end(model::AgentName agent) {
  static const std::vector<RowWords> by_agent = [] {
    std::vector<RowWords> out;
    for (std::size_t i = 0; i <= static_cast<std::size_t>(model::ALL_AGENTS.back()); ++i) {
      out.emplace_back(rows_tried_before_line_end(static_cast<model::AgentName>(i)));
    }
    return out;
  }();
  return by_agent.at(static_cast<std::size_t>(agent));
}

}  // namespace

void UnterminatedLine::clear() {
  // The buffers keep their room: a new line starts with every line end.
  raw_.clear();
  visible_.clear();
  settled_ = dropped_ = window_ = 0;
  last_feed_.reset();
  last_visible_end_.reset();
  blank_at_window_ = blank_at_segment_ = Blank{};
  segment_start_ = segment_end_ = 0;
  std::fill(rows_.begin(), rows_.end(), RowProgress{});
  words_resume_ = 0;
  word_found_at_.reset();
}

void UnterminatedLine::append(std::string_view text) {
  // Text without an escape settles as it is, without a copy, when nothing
  // before it is still unsettled.
  if (raw_.empty() && text.find(kEsc) == std::string_view::npos) {
    visible_.resize(settled_);
    commit(text, false);
    return;
  }
  raw_.append(text);
  settle();
}

void UnterminatedLine::settle() {
  const std::string_view raw = raw_;
  // Text without an escape settles as it is.
  if (raw.find(kEsc) == std::string_view::npos) {
    visible_.resize(settled_);
    commit(raw, false);
    raw_.clear();
    return;
  }
  std::size_t finished = without_unfinished_escape(raw).size();
  std::size_t settle_at = open_osc(raw.substr(0, finished)).value_or(finished);
  // An OSC or escape that never ends settles as it reads now once it
  // outgrows what is kept of the line.
  if (raw.size() - settle_at > kVisibleCap) {
    settle_at = boundary_at_or_after(raw, raw.size() - kVisibleCap);
    finished = std::max(finished, settle_at);
  }
  visible_.resize(settled_);
  commit(raw.substr(0, settle_at), true);
  const std::size_t unsettled = finished - settle_at;
  raw_.erase(0, settle_at);
  append_stripped(visible_, std::string_view(raw_).substr(0, unsettled));
}

void UnterminatedLine::commit(std::string_view raw, bool may_hold_escape) {
  if (raw.empty()) return;
  const std::size_t start = settled_end();
  if (may_hold_escape) {
    append_stripped(visible_, raw);
  } else {
    visible_.append(raw);
  }
  const std::string_view text = std::string_view(visible_).substr(settled_);
  if (text.empty()) return;
  settled_ += text.size();
  if (const void* feed = ::memrchr(text.data(), '\n', text.size()); feed != nullptr) {
    last_feed_ = start + static_cast<std::size_t>(static_cast<const char*>(feed) - text.data());
  }
  // Only where the visible text ends counts: no need to trim its start.
  if (const std::string_view shown = util::trim_end_unicode(text); !shown.empty()) {
    last_visible_end_ = start + shown.size();
  }
  if (settled_end() > window_ + kVisibleCap) {
    window_ = dropped_ + boundary_at_or_after(visible_, at(settled_end() - kVisibleCap));
  }
  // Dropped in blocks, so that each byte is moved a bounded number of times.
  if (at(window_) > kVisibleCap) {
    const std::size_t drop = at(window_);
    visible_.erase(0, drop);
    settled_ -= drop;
    dropped_ += drop;
  }
}

std::size_t UnterminatedLine::first_visible(Blank& known, std::size_t from) {
  std::size_t scan = from;
  if (known.from <= from && from <= known.to) {
    scan = known.to;
  } else {
    known = Blank{from, from};
  }
  const std::string_view rest = std::string_view(visible_).substr(at(scan));
  const std::size_t found = scan + (rest.size() - util::trim_start_unicode(rest).size());
  known.to = std::max(known.to, std::min(found, settled_end()));
  return found;
}

bool UnterminatedLine::starts_skipped() {
  const std::size_t first = first_visible(blank_at_window_, window_);
  return is_skipped_line(std::string_view(visible_).substr(at(first), 3));
}

std::string_view UnterminatedLine::last_segment() {
  const std::string_view tail = std::string_view(visible_).substr(settled_);
  std::size_t begin = window_;
  if (const std::size_t feed = tail.rfind('\n'); feed != std::string_view::npos) {
    begin = settled_end() + feed + 1;
  } else if (last_feed_ && *last_feed_ >= window_) {
    begin = *last_feed_ + 1;
  }
  segment_start_ = first_visible(blank_at_segment_, begin);
  std::size_t end = 0;
  if (const std::string_view shown = util::trim_end_unicode(tail); !shown.empty()) {
    end = settled_end() + shown.size();
  } else if (last_visible_end_) {
    end = *last_visible_end_;
  }
  segment_end_ = std::max(end, segment_start_);
  return std::string_view(visible_).substr(at(segment_start_), segment_end_ - segment_start_);
}

bool UnterminatedLine::may_hold_signature(model::AgentName agent) {
  const RowWords& words = words_before_line_end(agent);
  if (words.any_text_possible() || (word_found_at_ && *word_found_at_ >= window_)) return true;
  // The settled text first, for where the next search may resume; then
  // what the rest reads as now.
  const std::string_view all(visible_);
  const std::size_t from = std::max(words_resume_, window_);
  const RowWords::Search settled = words.search(all.substr(0, settled_), at(from));
  if (settled.found) {
    word_found_at_ = dropped_ + settled.at;
    return true;
  }
  words_resume_ = dropped_ + settled.at;
  return settled_ < all.size() && words.search(all, settled.at).found;
}

const Signature* UnterminatedLine::find_before_line_end(model::AgentName agent) {
  const std::vector<Signature>& table = SIGNATURES.rows();
  if (rows_.empty()) {
    rows_.resize(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].applies_to(agent) && table[i].confidence == Confidence::High) rows_to_try_ = i + 1;
    }
  }
  for (std::size_t i = 0; i < rows_to_try_; ++i) {
    if (table[i].applies_to(agent) && row_matches(i, table[i])) return &table[i];
  }
  return nullptr;
}

bool UnterminatedLine::row_matches(std::size_t index, const Signature& row) {
  const std::string_view all(visible_);
  if (!resumable_rows()[index]) {
    return row.pattern.is_match(all.substr(at(segment_start_), segment_end_ - segment_start_));
  }
  RowProgress& progress = rows_[index];
  if (progress.latest_match && *progress.latest_match >= segment_start_) return true;
  const std::size_t from = std::max(progress.resume, segment_start_);
  if (from > segment_end_) return false;
  // Most new text holds no byte a match could start with: then no match,
  // complete or partial, starts before the segment's end.
  if (!rows_first_byte()[index].starts_in(all.substr(at(from), segment_end_ - from))) {
    if (segment_end_ <= settled_end()) progress.resume = segment_end_;
    return false;
  }
  const util::Regex::Growing found = row.pattern.find_growing(all.substr(0, at(segment_end_)), at(from));
  // What rests on unsettled text may read otherwise next time.
  const bool settled = segment_end_ <= settled_end();
  if (found.match) {
    if (settled) {
      progress.latest_match = dropped_ + found.match->start;
      progress.resume = dropped_ + boundary_at_or_after(all, found.match->start + 1);
    }
    return true;
  }
  if (settled) progress.resume = found.partial ? dropped_ + *found.partial : segment_end_;
  return false;
}

}  // namespace corvandel::limits
