// Provider limits seen in an agent's output: the event record, the fixed
// table of limit signatures and the streaming detector that matches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/unterminated.h"
#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/base/util/regex.h"

namespace corvandel::limits {

enum class LimitKind : std::uint8_t { UsageLimit, RateLimit, QuotaExhausted, ContextFull, AuthExpired };
enum class LimitSource : std::uint8_t { PtyPattern, ExitCode, UsageSnapshot };
// Ordered: Medium < High.
enum class Confidence : std::uint8_t { Medium, High };

// The JSON strings ("usage_limit", "pty_pattern", "high", ...).
std::string_view json_name(LimitKind kind);
std::string_view json_name(LimitSource source);
std::string_view json_name(Confidence confidence);
// The value names ("UsageLimit", "PtyPattern", "High", ...), for diagnostics.
std::string_view debug_name(LimitKind kind);
std::string_view debug_name(LimitSource source);
std::string_view debug_name(Confidence confidence);
std::ostream& operator<<(std::ostream& out, LimitKind kind);
std::ostream& operator<<(std::ostream& out, LimitSource source);
std::ostream& operator<<(std::ostream& out, Confidence confidence);

// One provider limit seen in an agent's output.
struct LimitEvent {
  model::AgentName agent = model::AgentName::Claude;
  LimitKind kind = LimitKind::UsageLimit;
  LimitSource source = LimitSource::PtyPattern;
  Confidence confidence = Confidence::Medium;
  std::optional<std::uint64_t> resets_at_unix;  // Unix seconds
  std::string matched;                          // escapes removed, trimmed, secrets masked
  std::uint64_t detected_at_unix = 0;           // Unix seconds

  bool operator==(const LimitEvent&) const = default;
};

// {"agent","kind","source","confidence","resetsAtUnix","matched",
//  "detectedAtUnix"} in this order; "resetsAtUnix" null when absent.
void to_json(nlohmann::ordered_json& out, const LimitEvent& event);
// Where a record carries an optional event: null when absent.
void to_json(nlohmann::ordered_json& out, const std::optional<LimitEvent>& event);
// Keys in any order, others ignored; "resetsAtUnix" may be missing or null;
// each other key exactly once (duplicates are refused by the strict parser).
[[nodiscard]] Result<LimitEvent> read_limit_event(const nlohmann::json& value);

// The diagnostic form: "LimitEvent { agent: Claude, kind: UsageLimit, ... }".
std::ostream& operator<<(std::ostream& out, const LimitEvent& event);

// A signature's agent as its position in AgentName order, or any agent.
inline constexpr std::uint8_t kAnyAgent = 255;

// One row of the signature table.
struct Signature {
  util::Regex pattern;
  std::uint8_t agent = kAnyAgent;
  LimitKind kind = LimitKind::UsageLimit;
  Confidence confidence = Confidence::Medium;

  // Whether the row applies to the agent's output (its own rows and the
  // rows of any agent).
  bool applies_to(model::AgentName agent) const;
};

// The process-wide signature table, in search order. Its rows are compiled
// once, by the first thread that needs them, and then shared read-only.
class SignatureTable {
 public:
  const std::vector<Signature>& rows() const;
  std::vector<Signature>::const_iterator begin() const { return rows().begin(); }
  std::vector<Signature>::const_iterator end() const { return rows().end(); }
  std::size_t size() const { return rows().size(); }
  const Signature& operator[](std::size_t row) const { return rows()[row]; }

  // Whether a row names this agent itself; rows of any agent do not count.
  bool has_own_signature(model::AgentName agent) const;
};

inline constexpr SignatureTable SIGNATURES{};

// Watches the output of one agent and reports provider limits. Chunks may
// be cut anywhere, inside a line, an escape sequence or a character. One
// per output stream, used by one thread at a time.
class LimitDetector {
 public:
  explicit LimitDetector(model::AgentName agent) : agent_(agent) {}

  // feed_at with the current Unix time (0 before the epoch).
  std::optional<LimitEvent> feed(std::string_view chunk);
  // At most one event per call: the most confident of those found, the
  // later one between equals.
  std::optional<LimitEvent> feed_at(std::string_view chunk, std::uint64_t now);

  model::AgentName agent() const { return agent_; }
  // Output received but not yet ended by a line feed: its last 8192 bytes,
  // from a character's start.
  std::string_view pending() const;

 private:
  struct Reported {
    std::uint64_t at = 0;
    Confidence confidence = Confidence::Medium;
  };

  void append_decoded(std::string_view chunk);
  // The lines ended by the line feed at `last_feed` and those before it.
  std::vector<std::string> take_complete_lines(std::size_t last_feed);
  void examine_line(std::string_view line, std::uint64_t now, std::optional<LimitEvent>& best);
  void examine_unterminated(std::uint64_t now, std::optional<LimitEvent>& best);
  // Records the report and builds the event, unless the kind was reported
  // within the last 60 s at the same or a higher confidence.
  std::optional<LimitEvent> report(const Signature& row, std::string_view text, std::uint64_t now);
  void cap_pending();

  model::AgentName agent_;
  // Kept up to twice the cap, so that trimming it costs nothing per chunk.
  std::string pending_;
  UnterminatedLine line_;
  // The start of a character whose other bytes have not arrived yet.
  std::string partial_char_;
  // That start and the next chunk, put together.
  std::string joined_;
  std::map<LimitKind, Reported> last_reported_;
  bool in_fence_ = false;
};

}  // namespace corvandel::limits
