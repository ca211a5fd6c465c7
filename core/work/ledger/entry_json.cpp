// The line format of a ledger entry. Kept apart from the file work: only
// this file needs the full JSON header.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/base/util/json.h"
#include "core/base/util/json_quick.h"
#include "core/base/util/json_read.h"
#include "core/base/util/uuid.h"
#include "core/work/ledger/ledger.h"
#include "core/work/ledger/line.h"

namespace corvandel::ledger {

namespace {

using State = LedgerStatus::State;

// The one table for both directions: the writer looks up words by state, both readers look up
// states by word. A new state needs a row here, or it would be written with the fallback word of
// state_word() and its own word refused on reading.
constexpr std::array<std::pair<State, std::string_view>, 6> kStateWords{{
    {State::Prepared, "prepared"},
    {State::Launched, "launched"},
    {State::Acked, "acked"},
    {State::Failed, "failed"},
    {State::Interrupted, "interrupted"},
    {State::Unconfirmed, "unconfirmed"},
}};

// Both writers fill the same members; only the key order of the object
// type differs.
template <class Json>
Json status_json(const LedgerStatus& status) {
  Json out = Json::object();
  out["state"] = std::string(state_word(status.state));
  // The key appears just for states that carry a reason, and both readers demand it for exactly
  // those.
  if (status.has_reason()) out["reason"] = status.reason;
  return out;
}

template <class Json>
Json optional_text(const std::optional<std::string>& text) {
  // An absent text is written as null and its key stays in the line. Both branches build a Json so
  // that the conditional has a single type.
  return text ? Json(*text) : Json(nullptr);
}

template <class Json>
Json entry_json(const LedgerEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["ts"] = entry.ts;
  out["kind"] = entry.kind;
  out["status"] = status_json<Json>(entry.status);
  out["source_agent"] = entry.source_agent;
  out["source_session"] = entry.source_session;
  out["target_agent"] = entry.target_agent;
  out["workspace"] = entry.workspace;
  out["git_branch"] = optional_text<Json>(entry.git_branch);
  out["git_head"] = optional_text<Json>(entry.git_head);
  out["handoff_path"] = entry.handoff_path;
  out["prompt_sha256"] = entry.prompt_sha256;
  out["fidelity"] = entry.fidelity;
  out["limitations"] = entry.limitations;
  Json redactions = Json::object();
  for (const auto& [label, count] : entry.redactions.counts) redactions[label] = count;
  out["redactions"] = std::move(redactions);
  out["note_present"] = entry.note_present;
  out["chain_id"] = optional_text<Json>(entry.chain_id);
  out["auto"] = entry.auto_continue;
  // Unlike the texts above, these three keys are left out when there is nothing to say. A count of
  // 0 writes no key, and both readers turn the missing key back into 0.
  if (entry.memory_fingerprint) out["memory_fingerprint"] = *entry.memory_fingerprint;
  if (entry.memory_saved_chars != 0) out["memory_saved_chars"] = entry.memory_saved_chars;
  if (entry.memory_private_dropped != 0) out["memory_private_dropped"] = entry.memory_private_dropped;
  return out;
}

// The entry's keys in field order, which is also the order of the array
// form's values.
constexpr std::array<std::string_view, 21> kEntryKeys{
    "id", "ts", "kind", "status", "source_agent", "source_session", "target_agent", "workspace", "git_branch",
    "git_head", "handoff_path", "prompt_sha256", "fidelity", "limitations", "redactions", "note_present", "chain_id",
    "auto", "memory_fingerprint", "memory_saved_chars", "memory_private_dropped"};
// Positions in kEntryKeys, so a new field goes into both lists at the same place. The assertion
// below notices a differing length but not two swapped names.
enum FieldAt : std::size_t {
  kIdAt,
  kTsAt,
  kKindAt,
  kStatusAt,
  kSourceAgentAt,
  kSourceSessionAt,
  kTargetAgentAt,
  kWorkspaceAt,
  kGitBranchAt,
  kGitHeadAt,
  kHandoffPathAt,
  kPromptSha256At,
  kFidelityAt,
  kLimitationsAt,
  kRedactionsAt,
  kNotePresentAt,
  kChainIdAt,
  kAutoAt,
  kMemoryFingerprintAt,
  kMemorySavedCharsAt,
  kMemoryPrivateDroppedAt,
};
// One past the last field, which doubles as the answer for an unknown key.
constexpr std::size_t kNoField = kEntryKeys.size();
static_assert(kMemoryPrivateDroppedAt + 1 == kNoField);

// std::find gives the end for a key outside the table, and the subtraction turns that into
// kNoField: "ts" yields 1, "other" yields 21.
std::size_t field_of(std::string_view key) {
  return static_cast<std::size_t>(std::find(kEntryKeys.begin(), kEntryKeys.end(), key) - kEntryKeys.begin());
}

// Thrown out of the parser's callback and caught in parse_value(). It is no nlohmann exception, so
// it keeps its own handler and message.
struct RepeatedKey {
  std::string key;
};

// Refuses a key of the entry, `state` or `reason` of its status, or a
// redaction label that comes twice; other keys may repeat, being ignored.
// Follows which field each value is, in the object and the array form.
class RepeatedKeyCheck {
 public:
  // Called by the parser for each event. It always returns true, so no value is filtered out; a
  // repeated key is reported by throwing.
  bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start: enter(event == Event::array_start); break;
      case Event::object_end:
      case Event::array_end:
        // The finished container is popped first, so that element_done() advances the index of the
        // array around it and not its own.
        frames_.pop_back();
        element_done();
        break;
      case Event::key: check_key(parsed.get_ref<const std::string&>()); break;
      case Event::value: element_done(); break;
    }
    return true;
  }

 private:
  enum class Scope { Entry, Status, Redactions, Other };
  struct Frame {
    Scope scope = Scope::Other;
    bool array = false;
    // In the entry: the field of the value being read (the array form's
    // index, or the latest key's place in the table).
    std::size_t field = 0;
    // One bit per field: 21 fields fit into the 32 bits, and a table that outgrew them would need
    // a wider type here and in first_time().
    std::uint32_t seen = 0;  // the entry's fields, or the status's two keys
    std::set<std::string, std::less<>> labels;
  };

  void enter(bool array) {
    Frame frame;
    // Must be worked out before the push, while the last frame is still the parent.
    frame.scope = scope_of_next();
    frame.array = array;
    frames_.push_back(std::move(frame));
  }

  // The outermost container is the entry, and just its direct children can be the status or the
  // redactions. Anything deeper is Other, so a "state" key nested inside an ignored value is not
  // checked. In the array form ["x", 5, "handoff", {...}] three values have moved the index to 3,
  // which is kStatusAt, so the object that opens next is the status.
  Scope scope_of_next() const {
    if (frames_.empty()) return Scope::Entry;
    const Frame& parent = frames_.back();
    if (parent.scope != Scope::Entry) return Scope::Other;
    if (parent.field == kStatusAt) return Scope::Status;
    if (parent.field == kRedactionsAt) return Scope::Redactions;
    return Scope::Other;
  }

  void element_done() {
    // Only arrays count their values; in an object the field is set by check_key() when the next
    // key arrives. After the outermost container has closed there is no frame left to advance.
    if (!frames_.empty() && frames_.back().array) ++frames_.back().field;
  }

  // Marks the bit; false when it was marked already.
  static bool first_time(std::uint32_t& seen, std::size_t bit) {
    // Bit 3, the status field, gives mask 8. The bit has to stay below 32, as a longer shift would
    // be undefined.
    const std::uint32_t mask = std::uint32_t{1} << bit;
    const bool first = (seen & mask) == 0;
    seen |= mask;
    return first;
  }

  void check_key(const std::string& key) {
    Frame& frame = frames_.back();
    bool first = true;
    switch (frame.scope) {
      case Scope::Entry:
        // Set for unknown keys too. Were the former field kept, an object under an ignored key
        // that follows "status" would be taken for the status itself.
        frame.field = field_of(key);
        if (frame.field != kNoField) first = first_time(frame.seen, frame.field);
        break;
      case Scope::Status:
        if (key == "state" || key == "reason") first = first_time(frame.seen, key == "state" ? 0 : 1);
        break;
      // Labels are free text and have no bit of their own, so a set remembers them; insert()
      // reports false for one that is already there.
      case Scope::Redactions: first = frame.labels.insert(key).second; break;
      case Scope::Other: break;
    }
    if (!first) throw RepeatedKey{key};
  }

  std::vector<Frame> frames_;
};

// The writer's lines read straight into an entry, without a JSON value
// between. Refuses (leaving the line to the full reader) anything the
// reading rules would not take as it is written here, so that whatever it
// reads, the full reader reads the same.
class CommonLineReader {
 public:
  // Fills the caller's entry in place, so after a refusal it may hold a mixture of old and new
  // values and must not be used.
  CommonLineReader(std::string_view line, LedgerEntry& entry) : in_(line), entry_(entry) {}

  bool read() {
    // A key outside the table, or one that comes twice, is left to the
    // full reader.
    util::json_quick::Fields<kNoField> fields(kEntryKeys);
    // Keys may come in any order, since each is mapped to its field before its value is read.
    const bool members = in_.read_members([&](const std::string& key) {
      const auto field = fields.take(key);
      return field && read_field(*field);
    });
    if (!members || !in_.at_end()) return false;
    // The fourteen fields that read_object() requires as well; the two lists have to stay equal,
    // or a line with a missing field could pass here that the full reader refuses. The remaining
    // seven are reset below when absent.
    if (!fields.seen_all({kIdAt, kTsAt, kKindAt, kStatusAt, kSourceAgentAt, kSourceSessionAt, kTargetAgentAt,
                          kWorkspaceAt, kHandoffPathAt, kPromptSha256At, kFidelityAt, kLimitationsAt, kRedactionsAt,
                          kNotePresentAt})) {
      return false;
    }
    // The caller's entry may still hold values from an earlier line, so a field missing from this
    // one is put back to its default explicitly.
    const auto absent = [&](std::size_t field) { return !fields.seen_all({field}); };
    if (absent(kGitBranchAt)) entry_.git_branch.reset();
    if (absent(kGitHeadAt)) entry_.git_head.reset();
    if (absent(kChainIdAt)) entry_.chain_id.reset();
    if (absent(kAutoAt)) entry_.auto_continue = false;
    if (absent(kMemoryFingerprintAt)) entry_.memory_fingerprint.reset();
    if (absent(kMemorySavedCharsAt)) entry_.memory_saved_chars = 0;
    if (absent(kMemoryPrivateDroppedAt)) entry_.memory_private_dropped = 0;
    return true;
  }

 private:
  // Each case reads the value that follows the key just taken. False makes the whole fast path
  // give up and leaves the line to the full reader.
  bool read_field(std::size_t field) {
    LedgerEntry& e = entry_;
    switch (static_cast<FieldAt>(field)) {
      case kIdAt: return in_.read_text(e.id);
      case kTsAt: return number(e.ts);
      case kKindAt: return in_.read_text(e.kind);
      case kStatusAt: return status(e.status);
      case kSourceAgentAt: return in_.read_text(e.source_agent);
      case kSourceSessionAt: return in_.read_text(e.source_session);
      case kTargetAgentAt: return in_.read_text(e.target_agent);
      case kWorkspaceAt: return in_.read_text(e.workspace);
      case kGitBranchAt: return in_.read_optional_text(e.git_branch);
      case kGitHeadAt: return in_.read_optional_text(e.git_head);
      case kHandoffPathAt: return in_.read_text(e.handoff_path);
      case kPromptSha256At: return in_.read_text(e.prompt_sha256);
      case kFidelityAt: return in_.read_text(e.fidelity);
      case kLimitationsAt: return in_.read_texts(e.limitations);
      case kRedactionsAt: return counts(e.redactions.counts);
      case kNotePresentAt: return in_.read_bool(e.note_present);
      case kChainIdAt: return in_.read_optional_text(e.chain_id);
      case kAutoAt: return in_.read_bool(e.auto_continue);
      case kMemoryFingerprintAt: return in_.read_optional_text(e.memory_fingerprint);
      case kMemorySavedCharsAt: return number(e.memory_saved_chars);
      case kMemoryPrivateDroppedAt: return number(e.memory_private_dropped);
    }
    return false;
  }

  template <class Unsigned>
  bool number(Unsigned& out) {
    std::uint64_t value = 0;
    // The limit is the largest value of the target type, so the cast below loses nothing: for a
    // 32-bit field it is 4294967295.
    if (!in_.read_unsigned(value, std::numeric_limits<Unsigned>::max())) return false;
    out = static_cast<Unsigned>(value);
    return true;
  }

  bool counts(std::map<std::string, std::uint64_t>& out) {
    // Entries of an earlier line would otherwise stay in the map and also make their labels look
    // repeated.
    out.clear();
    return in_.read_members([&](std::string& label) {
      std::uint64_t count = 0;
      return in_.read_unsigned(count, std::numeric_limits<std::uint64_t>::max()) &&
             out.try_emplace(std::move(label), count).second;
    });
  }

  // `state` and `reason` once each; any other key is left to the full
  // reader, which ignores it.
  bool status(LedgerStatus& out) {
    bool has_state = false;
    bool has_reason = false;
    const bool members = in_.read_members([&](const std::string& key) {
      // A second "state" fails this test and the next one, and so ends in the refusal at the
      // bottom.
      if (key == "state" && !has_state) {
        has_state = true;
        return in_.read_text(word_);
      }
      if (key == "reason" && !has_reason) {
        has_reason = true;
        return in_.read_text(out.reason);
      }
      return false;
    });
    if (!members || !has_state) return false;
    // Looked up after all members are read, since "reason" may stand before "state" in the line.
    const auto known = std::find_if(kStateWords.begin(), kStateWords.end(),
                                    [&](const auto& state) { return state.second == word_; });
    if (known == kStateWords.end()) return false;
    // The state is stored first because has_reason() is then asked about the new status. A reason
    // given with a state that takes none is dropped, as in the full reader; a state that needs one
    // and lacks it is refused.
    out.state = known->first;
    if (!out.has_reason()) {
      out.reason.clear();
    } else if (!has_reason) {
      return false;
    }
    return true;
  }

  util::json_quick::Reader in_;
  LedgerEntry& entry_;
  std::string word_;
};

// Exactly one JSON value; only whitespace may follow it.
Result<nlohmann::json> parse_value(std::string_view line) {
  try {
    RepeatedKeyCheck check;
    // The check has to run during parsing: in the finished value a repeated key has already
    // collapsed into one member and could not be noticed. std::ref lets the parser work on this
    // one object instead of a copy.
    return nlohmann::json::parse(line.begin(), line.end(), std::ref(check));
  } catch (const RepeatedKey& repeated) {
    return fail("duplicate field `" + repeated.key + "`");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<LedgerStatus> read_status(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "enum LedgerStatus"));
  const std::string word = TRY(reader.required<std::string>("state"));
  for (const auto& [state, known] : kStateWords) {
    if (word != known) continue;
    LedgerStatus status{state, {}};
    // Asked for just when the state takes a reason; with any other state a "reason" key is left
    // unread and causes no error.
    if (status.has_reason()) status.reason = TRY(reader.required<std::string>("reason"));
    return status;
  }
  // The member surely exists here, since required() has already returned its text. Indexing a
  // const value with a missing key would be undefined.
  return fail(util::json_invalid_value(value["state"], "a ledger state"));
}

Result<redact::RedactionReport> read_redactions(const nlohmann::json& value) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, "a map of redaction counts"));
  redact::RedactionReport report;
  for (const auto& [label, count] : value.items()) {
    // The first count that is not a fitting number ends the reading, and the partial report is
    // discarded. Repeated labels were refused during parsing.
    report.counts[label] = TRY(util::read_json_value<std::uint64_t>(count));
  }
  return report;
}

Result<std::optional<std::string>> optional_text_value(const nlohmann::json& value) {
  // The optional is built explicitly so that null counts as a successful read of no text, not as a
  // failure.
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(util::read_json_value<std::string>(value)));
}

// Reads the fields one after another and returns the first error, so the order decides which of
// several faults gets reported. The entry is local, and a failed read leaves nothing behind for
// the caller.
Result<LedgerEntry> read_object(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct LedgerEntry"));
  LedgerEntry entry;
  entry.id = TRY(reader.required<std::string>("id"));
  entry.ts = TRY(reader.required<std::uint64_t>("ts"));
  entry.kind = TRY(reader.required<std::string>("kind"));
  entry.status = TRY(reader.required("status", read_status));
  entry.source_agent = TRY(reader.required<std::string>("source_agent"));
  entry.source_session = TRY(reader.required<std::string>("source_session"));
  entry.target_agent = TRY(reader.required<std::string>("target_agent"));
  entry.workspace = TRY(reader.required<std::string>("workspace"));
  entry.git_branch = TRY(reader.optional<std::string>("git_branch"));
  entry.git_head = TRY(reader.optional<std::string>("git_head"));
  entry.handoff_path = TRY(reader.required<std::string>("handoff_path"));
  entry.prompt_sha256 = TRY(reader.required<std::string>("prompt_sha256"));
  entry.fidelity = TRY(reader.required<std::string>("fidelity"));
  entry.limitations = TRY(reader.required<std::vector<std::string>>("limitations"));
  entry.redactions = TRY(reader.required("redactions", read_redactions));
  entry.note_present = TRY(reader.required<bool>("note_present"));
  entry.chain_id = TRY(reader.optional<std::string>("chain_id"));
  // Only the optional texts take null.
  auto automatic = TRY(reader.nullable<bool>("auto"));
  // nullable() keeps a missing key apart from an explicit null. A missing "auto" means false,
  // while null is refused as a wrong type.
  if (automatic.is_null()) return fail(util::json_invalid_type(nullptr, "bool"));
  entry.auto_continue = automatic.has_value() && automatic.value();
  entry.memory_fingerprint = TRY(reader.optional<std::string>("memory_fingerprint"));
  auto saved = TRY(reader.nullable<std::uint32_t>("memory_saved_chars"));
  auto dropped = TRY(reader.nullable<std::uint32_t>("memory_private_dropped"));
  // The same distinction for the two counts: missing means 0, null is an error.
  if (saved.is_null() || dropped.is_null()) return fail(util::json_invalid_type(nullptr, "u32"));
  entry.memory_saved_chars = saved.has_value() ? saved.value() : 0;
  entry.memory_private_dropped = dropped.has_value() ? dropped.value() : 0;
  return entry;
}

// The values in field order; the first sixteen are required.
Result<LedgerEntry> read_array(const nlohmann::json& value) {
  // Everything from chain_id on may be cut off at the end. The two git texts at 8 and 9 lie inside
  // the required part, so an array has to spell them out as null when there is none.
  constexpr std::size_t kRequired = 16;
  constexpr std::size_t kAll = 21;
  if (value.size() < kRequired || value.size() > kAll) {
    return fail(util::json_invalid_value(value, "an array of 16 to 21 ledger values"));
  }
  auto at = [&](std::size_t i) -> const nlohmann::json& {
    static const nlohmann::json absent;
    return i < value.size() ? value[i] : absent;
  };
  LedgerEntry entry;
  // The numbers are the positions in kEntryKeys. The array form has no names to check against, so
  // a field inserted in the middle would shift the meaning of arrays already stored.
  entry.id = TRY(util::read_json_value<std::string>(at(0)));
  entry.ts = TRY(util::read_json_value<std::uint64_t>(at(1)));
  entry.kind = TRY(util::read_json_value<std::string>(at(2)));
  entry.status = TRY(read_status(at(3)));
  entry.source_agent = TRY(util::read_json_value<std::string>(at(4)));
  entry.source_session = TRY(util::read_json_value<std::string>(at(5)));
  entry.target_agent = TRY(util::read_json_value<std::string>(at(6)));
  entry.workspace = TRY(util::read_json_value<std::string>(at(7)));
  entry.git_branch = TRY(optional_text_value(at(8)));
  entry.git_head = TRY(optional_text_value(at(9)));
  entry.handoff_path = TRY(util::read_json_value<std::string>(at(10)));
  entry.prompt_sha256 = TRY(util::read_json_value<std::string>(at(11)));
  entry.fidelity = TRY(util::read_json_value<std::string>(at(12)));
  entry.limitations = TRY(util::read_json_value<std::vector<std::string>>(at(13)));
  entry.redactions = TRY(read_redactions(at(14)));
  entry.note_present = TRY(util::read_json_value<bool>(at(15)));
  // The tail is read as far as the array reaches, and the rest keeps the defaults of a new entry.
  // With 18 values chain_id and auto are read, and the three memory fields are left alone.
  if (value.size() > 16) entry.chain_id = TRY(optional_text_value(at(16)));
  if (value.size() > 17) entry.auto_continue = TRY(util::read_json_value<bool>(at(17)));
  if (value.size() > 18) entry.memory_fingerprint = TRY(optional_text_value(at(18)));
  if (value.size() > 19) entry.memory_saved_chars = TRY(util::read_json_value<std::uint32_t>(at(19)));
  if (value.size() > 20) entry.memory_private_dropped = TRY(util::read_json_value<std::uint32_t>(at(20)));
  return entry;
}

}  // namespace

std::string_view state_word(LedgerStatus::State state) {
  for (const auto& [known, word] : kStateWords) {
    if (known == state) return word;
  }
  // Reached for a value without a row in the table; the function has no way to report an error.
  return "prepared";
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0, since a negative count cast to unsigned would become an
  // enormous timestamp.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

LedgerEntry LedgerEntry::prepared(std::string source_agent, std::string source_session, std::string target_agent,
                                  std::string workspace, std::optional<std::string> git_branch,
                                  std::optional<std::string> git_head, std::string handoff_path,
                                  std::string prompt_sha256, std::string fidelity,
                                  std::vector<std::string> limitations, redact::RedactionReport redactions,
                                  bool note_present) {
  // Id, time, kind and status are fixed here. The chain id, the auto flag and the memory fields
  // are no parameters and keep their defaults, so a caller that needs them sets them on the
  // returned entry.
  LedgerEntry entry;
  entry.id = util::new_uuid_v4();
  entry.ts = now_seconds();
  entry.kind = "handoff";
  entry.status = LedgerStatus::prepared();
  entry.source_agent = std::move(source_agent);
  entry.source_session = std::move(source_session);
  entry.target_agent = std::move(target_agent);
  entry.workspace = std::move(workspace);
  entry.git_branch = std::move(git_branch);
  entry.git_head = std::move(git_head);
  entry.handoff_path = std::move(handoff_path);
  entry.prompt_sha256 = std::move(prompt_sha256);
  entry.fidelity = std::move(fidelity);
  entry.limitations = std::move(limitations);
  entry.redactions = std::move(redactions);
  entry.note_present = note_present;
  return entry;
}

// The ordered type keeps members as they were inserted, so the line lists its keys in the order of
// entry_json().
std::string to_line(const LedgerEntry& entry) { return util::to_compact(entry_json<nlohmann::ordered_json>(entry)); }

Result<std::string> checked_line(const LedgerEntry& entry) {
  try {
    // dump() throws when a text is not valid UTF-8; here that becomes an error result and does not
    // leave the function as an exception.
    return entry_json<nlohmann::ordered_json>(entry).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::msg(e.what()).context("could not serialize ledger entry"));
  }
}

// The plain type sorts its keys, so this value has the same members as the line but not their
// order.
nlohmann::json to_value(const LedgerEntry& entry) { return entry_json<nlohmann::json>(entry); }

// False does not mean that the line is malformed, merely that the full reader has to decide. The
// entry may be partly overwritten by then.
bool read_common_line(std::string_view line, LedgerEntry& entry) { return CommonLineReader(line, entry).read(); }

Result<LedgerEntry> parse_line_in_full(std::string_view line) {
  const nlohmann::json value = TRY(parse_value(line));
  // Arrays are told apart first; any other kind of value, a bare number included, goes to
  // read_object(), where opening the reader has to accept or refuse it.
  if (value.is_array()) return read_array(value);
  return read_object(value);
}

Result<LedgerEntry> parse_line(std::string_view line) {
  LedgerEntry entry;
  // On a refusal the half-filled entry is dropped, and the full reader starts again from the text
  // with an entry of its own. Errors therefore come from the full reader alone.
  if (read_common_line(line, entry)) return entry;
  return parse_line_in_full(line);
}

}  // namespace corvandel::ledger
