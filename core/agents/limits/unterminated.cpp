#include "core/agents/limits/unterminated.h"

#include <algorithm>
#include <initializer_list>

#include "core/agents/limits/detection.h"
#include "core/agents/limits/limits.h"
#include "core/base/util/text.h"

namespace corvandel::limits {

namespace {



std::size_t boundary_at_or_after(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_continuation_byte(text[offset])) ++offset;
  return offset;
}


// The length of a redraw (ESC [ parameters, then G, H, f, J or K) starting
// at `at`; 0 when none starts there.
std::size_t redraw_length(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != kEsc || text[at + 1] != '[') return 0;
  std::size_t end = at + 2;
  while (end < text.size() && is_csi_parameter(text[end])) ++end;
  if (end < text.size() && std::string_view("GHfJK").find(text[end]) != std::string_view::npos) return end + 1 - at;
  return 0;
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

// Text without an escape reads as it is; most chunks have none.
std::string visible_text(std::string_view raw) {
  return raw.find(kEsc) == std::string_view::npos ? std::string(raw) : strip_ansi(raw);
}

// Whether a pattern's matches depend on their own text only: then a match
// stays one as the line grows, and a search may resume where it stopped.
bool searchable_as_it_grows(std::string_view pattern) {
  for (std::string_view anchor : {"^", "$", "\\b", "\\B", "\\A", "\\z", "\\Z", "\\G", "(?=", "(?!", "(?<"}) {
    if (pattern.find(anchor) != std::string_view::npos) return false;
  }
  return true;
}

const std::vector<bool>& resumable_rows() {
  static const std::vector<bool> rows = [] {
    std::vector<bool> out;
    for (const Signature& row : SIGNATURES) out.push_back(searchable_as_it_grows(row.pattern.pattern()));
    return out;
  }();
  return rows;
}

}  // namespace

void UnterminatedLine::clear() { *this = UnterminatedLine(); }

void UnterminatedLine::append(std::string_view text) {
  raw_.append(text);
  settle();
}

void UnterminatedLine::settle() {
  const std::string_view raw = raw_;
  std::size_t finished = without_unfinished_escape(raw).size();
  std::size_t settle_at = open_osc(raw.substr(0, finished)).value_or(finished);
  // An OSC or escape that never ends settles as it reads now once it
  // outgrows what is kept of the line.
  if (raw.size() - settle_at > kVisibleCap) {
    settle_at = boundary_at_or_after(raw, raw.size() - kVisibleCap);
    finished = std::max(finished, settle_at);
  }
  visible_.resize(settled_);
  commit(visible_text(raw.substr(0, settle_at)));
  const std::size_t unsettled = finished - settle_at;
  raw_.erase(0, settle_at);
  visible_ += visible_text(std::string_view(raw_).substr(0, unsettled));
}

void UnterminatedLine::commit(std::string_view text) {
  if (text.empty()) return;
  const std::size_t start = settled_end();
  visible_.append(text);
  settled_ += text.size();
  if (const std::size_t feed = text.rfind('\n'); feed != std::string_view::npos) last_feed_ = start + feed;
  if (const std::string_view shown = util::trim_unicode(text); !shown.empty()) {
    last_visible_end_ = start + static_cast<std::size_t>(shown.data() + shown.size() - text.data());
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
  if (const std::string_view shown = util::trim_unicode(tail); !shown.empty()) {
    end = settled_end() + static_cast<std::size_t>(shown.data() + shown.size() - tail.data());
  } else if (last_visible_end_) {
    end = *last_visible_end_;
  }
  segment_end_ = std::max(end, segment_start_);
  return std::string_view(visible_).substr(at(segment_start_), segment_end_ - segment_start_);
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
