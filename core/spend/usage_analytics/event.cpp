// The rules every usage event passes before it is written, and its JSON
// form.
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/util/json_write.h"
#include "core/base/util/text.h"
#include "core/spend/usage_analytics/digest.h"
#include "core/spend/usage_analytics/normalize.h"
#include "core/spend/usage_analytics/usage_analytics.h"
#include "core/spend/usage_analytics/usage_analytics_internal.h"

namespace corvandel::usage_analytics {

namespace {

// Covers the ASCII controls, DEL (127) and the C1 range up to 159, so tabs and line breaks count
// too.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// next_code_point moves i forward, which is why the loop has no step of its own. Empty text skips
// the loop and counts as blank; validate_text relies on that to reject it.
bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!util::is_unicode_whitespace(util::next_code_point(text, i))) return false;
  }
  return true;
}

bool has_control(std::string_view text) {
  // Works on decoded code points, not bytes: continuation bytes of ordinary UTF-8 letters can fall
  // in 128 to 159 and would look like controls.
  for (size_t i = 0; i < text.size();) {
    if (is_control(util::next_code_point(text, i))) return true;
  }
  return false;
}

Result<void> validate_optional(std::string_view label, const std::optional<std::string>& value, size_t max_bytes) {
  // An absent value passes. A present one meets the same rules as required text, so an empty
  // string is rejected, not taken as absent.
  if (!value) return {};
  return validate_text(label, *value, max_bytes);
}

// Fills the eight bytes from last to first, taking the low byte each time: 258 becomes six zero
// bytes, then 1 and 2. The bytes go into the hash of stable_event_id, so a different width or
// order would change the ids.
std::string big_endian_length(size_t length) {
  std::string bytes(8, '\0');
  auto value = static_cast<std::uint64_t>(length);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

// Checks the form alone, three ASCII capitals; the code is not looked up in a list of currencies.
bool is_upper_currency(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

Result<void> check_tokens(const UsageEvent& event) {
  // SQLite integers are signed 64-bit, so the largest count accepted is 2^63 - 1.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const auto* count : {&event.input_tokens, &event.output_tokens, &event.cache_read_tokens,
                            &event.cache_write_tokens}) {
    // The first star reaches the optional behind the pointer, the second its value; an absent
    // count passes.
    if (*count && **count > kLargest) return fail("Token count exceeds SQLite integer range");
  }
  return {};
}

Result<std::string> canonical_project(const std::string& project_path) {
  // A relative path would resolve against the process's working directory, so it is refused before
  // canonical_text sees it.
  if (!project_path.starts_with('/')) return fail("Project path must be absolute");
  auto canonical = canonical_text(project_path);
  if (!canonical) return fail(std::move(canonical).error().context("Project path does not exist"));
  if (!is_directory(*canonical)) return fail("Project path must be a directory");
  // Comes last because replacing invalid bytes can give a name that no longer opens; the directory
  // check needs the raw path.
  return util::lossy_utf8(*canonical);
}

// An unknown cost has no amount, currency or source; a known one has all
// three, well formed.
Result<void> validate_event_cost(const UsageEvent& event) {
  if (event.cost_kind == ClassifiedCost::Unknown) {
    if (event.cost_amount_micros || event.cost_currency || event.cost_source) {
      return fail("Unknown cost cannot have an amount, currency, or source");
    }
    return {};
  }
  // Zero is accepted as a known amount; an absent or negative one is refused.
  if (!event.cost_amount_micros || *event.cost_amount_micros < 0) {
    return fail("Known cost must have a non-negative amount in micros");
  }
  if (!event.cost_currency) return fail("Known cost must include currency");
  if (!is_upper_currency(*event.cost_currency)) return fail("Currency must be a three-letter uppercase code");
  if (!event.cost_source) return fail("Known cost must include source");
  return validate_text("cost source", *event.cost_source, 512);
}

}  // namespace

std::string_view cost_kind_text(ClassifiedCost kind) {
  switch (kind) {
    case ClassifiedCost::Actual: return "actual";
    case ClassifiedCost::Estimated: return "estimated";
    // Leaves the switch for the final return, which also serves a value outside the enumerators.
    case ClassifiedCost::Unknown: break;
  }
  return "unknown";
}

std::optional<ClassifiedCost> cost_kind_from_text(std::string_view text) {
  for (ClassifiedCost kind : {ClassifiedCost::Actual, ClassifiedCost::Estimated, ClassifiedCost::Unknown}) {
    if (cost_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

Result<void> validate_text(std::string_view label, std::string_view value, std::size_t max_bytes) {
  // The limit counts bytes, not characters, so a two-byte letter uses two. The size test comes
  // first and spares oversized text the scans; all three failures share one message.
  if (value.size() <= max_bytes && !is_blank(value) && !has_control(value)) return {};
  return fail(std::string(label) + " must be non-empty, at most " + std::to_string(max_bytes) +
              " bytes, and contain no control characters");
}

// Checks that need nothing but the event come first, the folder lookup, which may touch the file
// system, after them. The event is written to only once everything has passed, so a failure leaves
// it as it was. An id set by the caller is replaced.
Result<void> normalize_in_place(UsageEvent& event, ProjectFolders& folders) {
  TRY(validate_text("provider", event.provider, 80));
  TRY(validate_text("source", event.source, 2048));
  TRY(validate_text("session ID", event.session_id, 2048));
  TRY(validate_text("parser version", event.parser_version, 80));
  TRY(validate_optional("chat ID", event.chat_id, 512));
  TRY(validate_optional("Corvandel session ID", event.corvandel_session_id, 512));
  TRY(validate_optional("run ID", event.run_id, 512));
  TRY(validate_optional("profile ID", event.profile_id, 512));
  TRY(validate_optional("model", event.model, 512));
  if (event.occurred_at_unix < 0) return fail("Event timestamp must be a UTC Unix time");
  TRY(check_tokens(event));
  TRY(validate_event_cost(event));
  event.project_path = TRY(folders.canonical(event.project_path));
  event.id = stable_event_id(event.source, event.session_id);
  return {};
}

// Starts with an empty folder cache, so each call resolves its path anew. Code with many events
// can share one ProjectFolders through normalize_in_place.
Result<UsageEvent> normalize_event(UsageEvent event) {
  ProjectFolders folders;
  TRY(normalize_in_place(event, folders));
  return event;
}

Result<std::string> ProjectFolders::canonical(const std::string& project_path) {
  // Keyed by the path as spelled, so two spellings of one folder are resolved separately. A hit is
  // returned without looking at the disk again, even if the folder has gone since.
  if (auto found = known_.find(project_path); found != known_.end()) return found->second;
  std::string canonical = TRY(canonical_project(project_path));
  // Reached only on success: a failed path is not remembered and is tried again on the next call.
  known_.emplace(project_path, canonical);
  return canonical;
}

// Each part is preceded by its length, so the boundary is hashed too: without it, "ab" with "c"
// and "a" with "bc" would both hash "abc". Tokens, cost and project play no part, so events with
// the same source and session ID share an id.
std::string stable_event_id(std::string_view source, std::string_view session_id) {
  const std::string source_length = big_endian_length(source.size());
  const std::string session_length = big_endian_length(session_id.size());
  return sha256_hex({source_length, source, session_length, session_id});
}

void to_json(nlohmann::ordered_json& json, const UsageEvent& event) {
  json = nlohmann::ordered_json::object();
  json["id"] = event.id;
  json["projectPath"] = event.project_path;
  // An absent optional is written as null, so the key stays present and, for the counts below,
  // unknown differs from 0.
  json["chatId"] = util::or_null(event.chat_id);
  json["sessionId"] = event.session_id;
  json["corvandelSessionId"] = util::or_null(event.corvandel_session_id);
  json["runId"] = util::or_null(event.run_id);
  json["provider"] = event.provider;
  json["model"] = util::or_null(event.model);
  json["profileId"] = util::or_null(event.profile_id);
  json["occurredAtUnix"] = event.occurred_at_unix;
  json["source"] = event.source;
  json["parserVersion"] = event.parser_version;
  json["inputTokens"] = util::or_null(event.input_tokens);
  json["outputTokens"] = util::or_null(event.output_tokens);
  json["cacheReadTokens"] = util::or_null(event.cache_read_tokens);
  json["cacheWriteTokens"] = util::or_null(event.cache_write_tokens);
  json["costKind"] = cost_kind_text(event.cost_kind);
  json["costAmountMicros"] = util::or_null(event.cost_amount_micros);
  json["costCurrency"] = util::or_null(event.cost_currency);
  json["costSource"] = util::or_null(event.cost_source);
}

Result<std::string> canonical_text(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter. It resolves symbolic links and fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(Error::last_os());
  return std::string(resolved.get());
}

bool is_directory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links. A failed call gives false just as a non-directory does, and st is
  // looked at only after success because it is unset otherwise.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace corvandel::usage_analytics
