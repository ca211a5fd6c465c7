#include "core/spend/usage_analytics/log_summary.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/base/util/time.h"
#include "core/spend/usage_analytics/log_lines.h"

namespace corvandel::usage_analytics::import {

namespace {

// Discovery looks for the working folder in this many lines at most.
constexpr size_t kDiscoveryLines = 64;

// Fields both readers pick, at the same places.
enum SharedField { kCwd, kPayload, kPayloadCwd, kType, kTimestamp };

enum ClaudeField {
  kMessage = kTimestamp + 1,
  kMessageId,
  kMessageModel,
  kRequestId,
  kUsage,
  kInput,
  kOutput,
  kCacheRead,
  kCacheWrite,
};
constexpr FieldSpec kClaudeFields[] = {
    {"cwd", -1},
    {"payload", -1},
    {"cwd", kPayload},
    {"type", -1},
    {"timestamp", -1},
    {"message", -1},
    {"id", kMessage},
    {"model", kMessage},
    {"requestId", -1},
    {"usage", kMessage},
    {"input_tokens", kUsage},
    {"output_tokens", kUsage},
    {"cache_read_input_tokens", kUsage},
    {"cache_creation_input_tokens", kUsage},
};

enum CodexField {
  kPayloadType = kTimestamp + 1,
  kPayloadModel,
  kInfo,
  kTotals,
  kTotalInput,
  kTotalOutput,
  kTotalCached,
};
constexpr FieldSpec kCodexFields[] = {
    {"cwd", -1},
    {"payload", -1},
    {"cwd", kPayload},
    {"type", -1},
    {"timestamp", -1},
    {"type", kPayload},
    {"model", kPayload},
    {"info", kPayload},
    {"total_token_usage", kInfo},
    {"input_tokens", kTotals},
    {"output_tokens", kTotals},
    {"cached_input_tokens", kTotals},
};

bool text_is(const FieldPicker& picker, int field, std::string_view expected) {
  const std::string* text = picker.text(field);
  return text != nullptr && *text == expected;
}

// The working folder a line names, if any: the top-level "cwd", else
// "payload" → "cwd"; a blank top-level one settles the line.
std::optional<std::string> working_folder(const FieldPicker& picker) {
  if (const std::string* cwd = picker.text(kCwd)) {
    if (is_blank(*cwd)) return std::nullopt;
    return *cwd;
  }
  if (const std::string* cwd = picker.text(kPayloadCwd)) {
    if (!is_blank(*cwd)) return *cwd;
  }
  return std::nullopt;
}

std::optional<std::int64_t> unix_seconds(const std::string* timestamp) {
  if (timestamp == nullptr) return std::nullopt;
  auto parsed = util::parse_rfc3339(*timestamp);
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*parsed).time_since_epoch().count();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

TokenCounts sum(const TokenCounts& a, const TokenCounts& b) {
  return TokenCounts{saturating_add(a.input, b.input), saturating_add(a.output, b.output),
                     saturating_add(a.cache_read, b.cache_read), saturating_add(a.cache_write, b.cache_write)};
}

bool any_count(const TokenCounts& counts) {
  return counts.input != 0 || counts.output != 0 || counts.cache_read != 0 || counts.cache_write != 0;
}

// Claude's usage per message id; a later line of the same message replaces
// an earlier one, request id included.
class ClaudeTotals {
 public:
  void add(const FieldPicker& picker) {
    const std::string* id = picker.text(kMessageId);
    if (!text_is(picker, kType, "assistant") || id == nullptr) return;
    if (const std::string* model = picker.text(kMessageModel)) model_ = *model;
    if (auto time = unix_seconds(picker.text(kTimestamp))) latest_ = std::max(latest_.value_or(*time), *time);
    Entry& entry = entries_[*id];
    entry.counts = TokenCounts{picker.count(kInput).value_or(0), picker.count(kOutput).value_or(0),
                               picker.count(kCacheRead).value_or(0), picker.count(kCacheWrite).value_or(0)};
    const std::string* request = picker.text(kRequestId);
    entry.request = request != nullptr ? std::optional<std::string>(*request) : std::nullopt;
  }

  void finish(LogSummary& summary) {
    summary.model = model_;
    summary.latest = latest_;
    summary.messages.reserve(entries_.size());
    for (auto& [id, entry] : entries_) {
      ClaudeMessage message;
      if (entry.request) {
        message.key.reserve(id.size() + 1 + entry.request->size());
        message.key.append(id).append(1, '\0').append(*entry.request);
        message.hash = std::hash<std::string>{}(message.key);
      }
      message.counts = entry.counts;
      summary.messages.push_back(std::move(message));
    }
  }

 private:
  struct Entry {
    TokenCounts counts;
    std::optional<std::string> request;
  };
  std::optional<std::string> model_;
  std::optional<std::int64_t> latest_;
  std::unordered_map<std::string, Entry> entries_;
};

// Codex's running totals: the last qualifying "token_count" event counts.
class CodexTotals {
 public:
  void add(const FieldPicker& picker) {
    if (text_is(picker, kType, "turn_context")) {
      if (const std::string* model = picker.text(kPayloadModel)) model_ = *model;
      return;
    }
    const JsonKind info = picker.field(kInfo).kind;
    if (!text_is(picker, kType, "event_msg") || !text_is(picker, kPayloadType, "token_count") ||
        info == JsonKind::Missing || info == JsonKind::Null) {
      return;
    }
    has_usage_ = true;
    if (auto time = unix_seconds(picker.text(kTimestamp))) latest_ = std::max(latest_.value_or(*time), *time);
    input_ = picker.count(kTotalInput);
    output_ = picker.count(kTotalOutput);
    cached_ = picker.count(kTotalCached);
  }

  void finish(LogSummary& summary) const {
    summary.model = model_;
    summary.latest = latest_;
    summary.input_tokens = input_;
    summary.output_tokens = output_;
    summary.cache_read_tokens = cached_;
    if (has_usage_) summary.cache_write_tokens = 0;
  }

 private:
  std::optional<std::string> model_;
  std::optional<std::int64_t> latest_;
  bool has_usage_ = false;
  std::optional<std::uint64_t> input_;
  std::optional<std::uint64_t> output_;
  std::optional<std::uint64_t> cached_;
};

std::span<const FieldSpec> fields_of(Provider provider) {
  if (provider == Provider::Claude) return kClaudeFields;
  return kCodexFields;
}

// The types of the lines whose fields the totals take, quoted as a line
// holds them unless it escapes them; each provider's start with the same
// letter.
struct CountedTypes {
  std::string_view quoted[2];  // the second may be empty
  unsigned char letter;        // after the quote

  bool start_at(std::string_view line, size_t at) const {
    const std::string_view rest = line.substr(at);
    return std::any_of(std::begin(quoted), std::end(quoted),
                       [&](std::string_view type) { return !type.empty() && rest.starts_with(type); });
  }
};

constexpr CountedTypes kClaudeTypes{{"\"assistant\""}, 'a'};
constexpr CountedTypes kCodexTypes{{"\"turn_context\"", "\"token_count\""}, 't'};

const CountedTypes& counted_types(Provider provider) {
  if (provider == Provider::Claude) return kClaudeTypes;
  return kCodexTypes;
}

// Whether the totals may take something from the line: not unless it names
// one of the types, as such text or with escapes, which for ASCII letters
// are \uXXXX. Most of a log's bytes are in lines of other types (prompts,
// tool results), which then need no parsing. The search looks at sixteen
// byte pairs at a time for a quote followed by the types' first letter or
// a backslash followed by "u" (memmem took nearly as long as parsing).
bool may_count(std::string_view line, const CountedTypes& types) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const char* const bytes = line.data();
  size_t block = 0;
  for (; block + sizeof(Bytes) < line.size(); block += sizeof(Bytes)) {
    Bytes here;
    Bytes next;
    std::memcpy(&here, bytes + block, sizeof here);
    std::memcpy(&next, bytes + block + 1, sizeof next);
    const auto hits = ((here == '\\') & (next == 'u')) | ((here == '"') & (next == types.letter));
    std::uint64_t halves[2];  // a hit's byte is all ones
    std::memcpy(halves, &hits, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    for (size_t half = 0; half < 2; ++half) {
      for (std::uint64_t lanes = halves[half] & 0x0101010101010101ULL; lanes != 0; lanes &= lanes - 1) {
        const size_t at = block + half * 8 + static_cast<size_t>(std::countr_zero(lanes)) / 8;
        if (bytes[at] == '\\' || types.start_at(line, at)) return true;
      }
    }
  }
  for (size_t at = block; at + 1 < line.size(); ++at) {
    if ((bytes[at] == '\\' && bytes[at + 1] == 'u') || (bytes[at] == '"' && types.start_at(line, at))) return true;
  }
  return false;
}

}  // namespace

// One pass over the lines: the working folder from the first 64, and with
// ReadScope::Whole the usage of them all.
ReadLog read_log(Provider provider, int fd, ReadScope scope, LineBuffer& buffer) {
  LineReader lines(fd, buffer);
  FieldPicker picker(fields_of(provider));
  const CountedTypes& types = counted_types(provider);
  ClaudeTotals claude;
  CodexTotals codex;
  ReadLog read;
  size_t number = 0;
  while (auto raw = lines.next()) {
    ++number;
    const bool looking = !read.summary.cwd && number <= kDiscoveryLines;
    if (scope == ReadScope::Discovery && !looking) break;
    const std::string_view line = trim_white_space(*raw);
    if (line.empty()) continue;
    if (!looking && !may_count(line, types)) continue;
    if (!picker.parse(line)) continue;
    if (looking) read.summary.cwd = working_folder(picker);
    if (scope == ReadScope::Discovery) continue;
    if (provider == Provider::Claude) {
      claude.add(picker);
    } else {
      codex.add(picker);
    }
  }
  read.read_failed = lines.read_failed();
  if (provider == Provider::Claude) {
    claude.finish(read.summary);
  } else {
    codex.finish(read.summary);
  }
  return read;
}

std::optional<TokenCounts> MessageLedger::count(const LogSummary& log) {
  TokenCounts total;
  bool has_usage = false;
  for (const ClaudeMessage& message : log.messages) {
    if (!message.key.empty() && !record(message)) continue;
    has_usage = has_usage || any_count(message.counts);
    total = sum(total, message.counts);
  }
  if (!has_usage) return std::nullopt;
  return total;
}

bool MessageLedger::record(const ClaudeMessage& message) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t at = message.hash & mask;; at = (at + 1) & mask) {
    const ClaudeMessage*& slot = slots_[at];
    if (slot == nullptr) {
      slot = &message;
      ++used_;
      return true;
    }
    if (slot->hash == message.hash && slot->key == message.key) return false;
  }
}

void MessageLedger::grow() {
  std::vector<const ClaudeMessage*> old = std::move(slots_);
  slots_.assign(std::max<size_t>(1024, old.size() * 2), nullptr);
  const size_t mask = slots_.size() - 1;
  for (const ClaudeMessage* message : old) {
    if (message == nullptr) continue;
    size_t at = message->hash & mask;
    while (slots_[at] != nullptr) at = (at + 1) & mask;
    slots_[at] = message;
  }
}

}  // namespace corvandel::usage_analytics::import
