/*
 * Finds agy conversations for a workspace and turns them into sessions and handoff documents.
 * Three sources in the config folder tie workspaces to conversation ids: the last-conversations
 * cache, the prompt history and the summaries database. Listing merges the ids of all three and
 * fails if a present one cannot be read; the newest lookup tries them in that order and treats
 * failures as no answer. Both accept an id only if its file under conversations exists. Extraction
 * prefers messages decoded from that file and otherwise rebuilds the user's side from history and
 * preview.
 */
#include "core/agents/adapters/agy.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/agy/protobuf.h"
#include "core/agents/adapters/agy/rows.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::agy {

namespace {

namespace fs = std::filesystem;
using model::HandoffMessage;
using model::Role;
using model::SessionRef;
using nlohmann::json;
using records::string_member;
using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kMessageCap = 2000;
// One entry per workspace.
constexpr size_t kLastConversationsLimit = util::kSmallFileLimit;
// Columns are read by position, so their order must agree with the indexes in agy_summary_for. The
// descending sort lets that function stop at its first match and still return the newest.
constexpr std::string_view kSummariesSql =
    "SELECT conversation_id, title, preview, last_modified_time, workspace_uris FROM conversation_summaries "
    "ORDER BY last_modified_time DESC";
constexpr std::string_view kInventorySql = "SELECT conversation_id, workspace_uris FROM conversation_summaries";
constexpr const char* kDecodedNote =
    "assistant replies decoded heuristically from agy's protobuf store; tool calls omitted.";
constexpr const char* kFallbackNote =
    "agy assistant replies are protobuf-encoded; only plaintext user prompt history and its indexed preview could "
    "be extracted. Use --note to capture decisions not visible in the working tree.";

fs::path last_conversations_file(const fs::path& config_dir) { return config_dir / "cache/last_conversations.json"; }
fs::path history_file(const fs::path& config_dir) { return config_dir / "history.jsonl"; }
fs::path summaries_file(const fs::path& config_dir) { return config_dir / "conversation_summaries.db"; }

// With the error code passed, a failed status call does not throw and simply reads as not present.
// Links are followed, so a dangling one is not present either.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The lines of the prompt history, which grows with every prompt: read
// one at a time.
Result<void> for_each_history_line(const fs::path& config_dir, const std::function<void(std::string_view)>& line) {
  fs::path file = history_file(config_dir);
  TRY_CONTEXT(for_each_line(file, line), "reading " + util::path_text(file));
  return {};
}

// The epoch stands for an unknown time and compares as older than real modern times.
TimePoint mtime_or_epoch(const fs::path& path) { return util::file_mtime(path).value_or(TimePoint()); }

// Whether stored workspace texts name the workspace; each distinct text is
// resolved once.
class Matcher {
 public:
  explicit Matcher(const fs::path& workspace) : workspace_(workspace) {}
  bool matches(const std::string& stored) {
    auto known = known_.find(stored);
    if (known != known_.end()) return known->second;
    bool same = util::same_path(workspace_path(stored), workspace_);
    known_.emplace(stored, same);
    return same;
  }

 private:
  // Only a reference, so the workspace path must outlive the matcher.
  const fs::path& workspace_;
  std::unordered_map<std::string, bool> known_;
};

// A percent-encoded dot counts as a dot here, because segments are still undecoded when they are
// compared.
bool single_dot(std::string_view segment) { return segment == "." || util::ascii_lower(segment) == "%2e"; }

bool double_dot(std::string_view segment) {
  std::string lower = util::ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A "file:" URL's local path as the URL standard reads it: tabs and line
// breaks dropped, "\" as "/", query and fragment cut off, dot segments
// applied, each segment percent-decoded. None for another host.
std::optional<fs::path> file_url_path(std::string_view url) {
  // The caller has checked the "file:" prefix, whose 5 characters are skipped. The segments below
  // are views into this string, so it must not change once it has been split.
  std::string rest;
  for (char c : url.substr(5)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    rest.push_back(c == '\\' ? '/' : c);
  }
  // Done before decoding, so an encoded %23 or %3F stays part of the path instead of cutting it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view path = rest;
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    size_t slash = path.find('/');
    std::string host = util::ascii_lower(util::percent_decode(path.substr(0, slash)));
    if (!host.empty() && host != "localhost") return std::nullopt;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::vector<std::string_view> segments;
  while (path.starts_with('/')) path.remove_prefix(1);
  bool more = true;
  // Runs once more after the last slash, so a trailing slash yields a final empty segment and is
  // kept in the result.
  while (more) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    more = slash != std::string_view::npos;
    path = more ? path.substr(slash + 1) : std::string_view();
    // With /a/b/../c the b is popped and /a/c remains. At the root there is nothing to pop, so
    // extra dots cannot climb above it. A closing dot segment leaves an empty one, so /a/b/..
    // becomes /a/ with its slash.
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (!more) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (!more) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
  }
  std::string local;
  for (std::string_view segment : segments) {
    local += '/';
    // Decoded only after splitting and dot handling, so an encoded slash cannot create a segment
    // that those steps would have treated differently. A segment my%20app becomes "my app".
    local += util::percent_decode(segment);
  }
  return fs::path(local.empty() ? "/" : local);
}

// Prompt-history lines of the workspace, parsed.
std::vector<json> history_records(const fs::path& config_dir, const fs::path& workspace) {
  Matcher matcher(workspace);
  std::vector<json> kept;
  auto read = for_each_history_line(config_dir, [&](std::string_view line) {
    auto record = records::parse_line(line);
    if (!record) return;
    const std::string* stored = string_member(*record, "workspace");
    if (stored != nullptr && matcher.matches(*stored)) kept.push_back(std::move(*record));
  });
  if (!read) return {};
  return kept;
}

// An object whose every value is a text.
Result<std::map<std::string, std::string>> read_last_conversations(const fs::path& config_dir) {
  fs::path file = last_conversations_file(config_dir);
  util::FileBytes read = TRY_CONTEXT(util::read_existing(file, kLastConversationsLimit), "reading " + util::path_text(file));
  // Invalid UTF-8 is replaced first, so a stray byte inside a text does not by itself make the
  // strict parser reject the whole file.
  json parsed = TRY_CONTEXT(util::parse_strict(util::lossy_utf8(read.bytes)), "parsing " + util::path_text(file));
  if (!parsed.is_object()) return fail("parsing " + util::path_text(file) + ": expected an object of texts");
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : parsed.items()) {
    // One value of another type rejects the whole file rather than just its entry. The keys are
    // workspace texts and the values conversation ids.
    if (!value.is_string()) return fail("parsing " + util::path_text(file) + ": expected an object of texts");
    entries.emplace(key, value.get<std::string>());
  }
  return entries;
}

Result<std::vector<std::string>> parse_uris(const std::string& text) {
  json parsed = TRY(util::parse_strict(text));
  if (!parsed.is_array()) return fail("workspace_uris: expected an array of texts");
  std::vector<std::string> uris;
  for (const json& element : parsed) {
    if (!element.is_string()) return fail("workspace_uris: expected an array of texts");
    uris.push_back(element.get<std::string>());
  }
  return uris;
}

// A conversation can name several folders and one match is enough; an empty list matches nothing.
// The matcher is not const because it caches its answers.
bool any_matches(Matcher& matcher, const std::vector<std::string>& uris) {
  return std::any_of(uris.begin(), uris.end(), [&](const std::string& uri) { return matcher.matches(uri); });
}

Result<void> summary_ids(const fs::path& config_dir, const fs::path& workspace, std::set<std::string>& ids) {
  util::Database db = TRY_CONTEXT(shared::readonly_db(summaries_file(config_dir)),
                                  "could not read Antigravity session inventory");
  Rows rows = TRY(Rows::prepare(db, kInventorySql));
  Matcher matcher(workspace);
  while (TRY(rows.next())) {
    auto id = rows.text(0);
    auto uris_text = rows.text(1);
    // A row that cannot be read fails the listing, whereas agy_summary_for skips such rows: an
    // incomplete inventory must be reported, a missing summary need not be.
    if (!id || !uris_text) return fail("conversation_summaries: a column is not text");
    std::vector<std::string> uris = TRY(parse_uris(*uris_text));
    if (any_matches(matcher, uris)) ids.insert(*id);
  }
  return {};
}

// Gathers ids in a set, so a conversation named by several sources is listed once. Each source is
// tested for presence first: an absent one adds nothing, while one that is there but unreadable
// fails the whole call.
Result<std::set<std::string>> workspace_ids(const fs::path& config_dir, const fs::path& workspace) {
  std::set<std::string> ids;
  Matcher matcher(workspace);
  if (present(last_conversations_file(config_dir))) {
    for (const auto& [key, id] : TRY(read_last_conversations(config_dir))) {
      if (matcher.matches(key)) ids.insert(id);
    }
  }
  if (present(history_file(config_dir))) {
    TRY(for_each_history_line(config_dir, [&](std::string_view line) {
      auto record = records::parse_line(line);
      // A history line that does not parse is passed over without failing the listing.
      if (!record) return;
      const std::string* stored = string_member(*record, "workspace");
      const std::string* id = string_member(*record, "conversationId");
      if (stored != nullptr && id != nullptr && matcher.matches(*stored)) ids.insert(*id);
    }));
  }
  if (present(summaries_file(config_dir))) TRY(summary_ids(config_dir, workspace, ids));
  return ids;
}

// Notes conversation files of all workspaces, not only the requested one. The extension must be
// exactly .db, which leaves out SQLite's side files such as x.db-wal.
Result<void> note_conversation_files(const fs::path& folder, std::set<fs::path>& seen_paths) {
  if (!present(folder)) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::os(ec.value()).context("listing " + util::path_text(folder)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".db") seen_paths.insert(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check reveals the error.
  if (ec) return fail(Error::os(ec.value()).context("listing " + util::path_text(folder)));
  return {};
}

std::optional<SessionRef> newest_from_cache(const model::AgentInstall& install, const fs::path& workspace) {
  auto entries = read_last_conversations(install.config_dir);
  if (!entries) return std::nullopt;
  Matcher matcher(workspace);
  for (const auto& [key, id] : *entries) {
    if (!matcher.matches(key)) continue;
    fs::path db = conversation_db(install, id);
    // The first matching key decides. If its conversation file is gone, later keys are not tried
    // and latest_agy goes on to the history.
    if (!present(db)) return std::nullopt;
    return shared::session(id, workspace, mtime_or_epoch(db), db);
  }
  return std::nullopt;
}

TimePoint record_time(const json& record) {
  auto it = record.find("timestamp");
  if (it == record.end()) return TimePoint();
  return shared::json_time(*it).value_or(TimePoint());
}

std::optional<SessionRef> newest_from_history(const model::AgentInstall& install, const fs::path& workspace) {
  std::vector<json> lines = history_records(install.config_dir, workspace);
  // Records without an id are dropped before sorting, which makes the dereference of the newest
  // one's id below valid.
  std::erase_if(lines, [](const json& record) { return string_member(record, "conversationId") == nullptr; });
  if (lines.empty()) return std::nullopt;
  // The sort is stable and the last element is taken, so among equal times the later line in the
  // file wins. Records without a readable timestamp count as the epoch and sort to the front.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const json& a, const json& b) { return record_time(a) < record_time(b); });
  const json& newest = lines.back();
  std::string id = *string_member(newest, "conversationId");
  fs::path db = conversation_db(install, id);
  if (!present(db)) return std::nullopt;
  auto it = newest.find("timestamp");
  std::optional<TimePoint> stamped = it != newest.end() ? shared::json_time(*it) : std::nullopt;
  // The record's own time is preferred; the file's modification time stands in when there is none
  // or it cannot be read.
  TimePoint updated = stamped ? *stamped : mtime_or_epoch(db);
  return shared::session(id, workspace, updated, db);
}

std::optional<SessionRef> newest_from_summaries(const model::AgentInstall& install, const fs::path& workspace) {
  auto summary = agy_summary_for(install.config_dir, workspace, std::nullopt);
  if (!summary) return std::nullopt;
  fs::path db = conversation_db(install, summary->conversation_id);
  if (!present(db)) return std::nullopt;
  // agy_summary_for reports an unreadable time as the epoch, which here means to use the file's
  // modification time.
  TimePoint updated = summary->modified != TimePoint() ? summary->modified : mtime_or_epoch(db);
  SessionRef session = shared::session(summary->conversation_id, workspace, updated, db);
  if (!summary->title.empty()) session.title = summary->title;
  return session;
}

// Orders records by the raw integer, since only their sequence matters here and not the actual
// time. Texts, fractions and missing values count as 0, and so does an unsigned value above the
// signed 64-bit maximum, which would not survive the conversion.
std::int64_t history_order(const json& record) {
  auto it = record.find("timestamp");
  if (it == record.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) return 0;
  return it->get<std::int64_t>();
}

model::HandoffDoc document(const SessionRef& session, model::Fidelity fidelity, std::vector<HandoffMessage> messages,
                           const char* note) {
  auto doc = shared::recent_handoff(model::AgentName::Agy, session, fidelity, std::move(messages));
  doc.limitations.emplace_back(note);
  return doc;
}

}  // namespace

fs::path workspace_path(std::string_view stored) {
  if (stored.empty()) return {};
  if (stored.starts_with("file:")) {
    if (auto local = file_url_path(stored)) return *local;
  }
  return fs::path(stored);
}

fs::path conversation_db(const model::AgentInstall& install, std::string_view id) {
  return install.config_dir / "conversations" / (std::string(id) + ".db");
}

Result<void> inventory(const model::AgentInstall& install, const fs::path& workspace, std::vector<SessionRef>& sessions,
                       std::set<fs::path>& seen_paths) {
  // Runs before the workspace is considered, so seen_paths covers files of conversations that no
  // source ties to it.
  TRY(note_conversation_files(install.config_dir / "conversations", seen_paths));
  for (const std::string& id : TRY(workspace_ids(install.config_dir, workspace))) {
    fs::path db = conversation_db(install, id);
    // A source may still name a conversation whose file no longer exists; such ids are left out.
    if (!present(db)) continue;
    sessions.push_back(shared::session(id, workspace, mtime_or_epoch(db), db));
  }
  return {};
}

// Each step runs only if the one before found nothing, so a cache hit is returned even if the
// history holds a later time. Exceptions become an empty result too, as callers get no error from
// this lookup.
std::optional<SessionRef> latest_agy(const model::AgentInstall& install, const fs::path& workspace) {
  try {
    if (auto found = newest_from_cache(install, workspace)) return found;
    if (auto found = newest_from_history(install, workspace)) return found;
    return newest_from_summaries(install, workspace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns the workspace's prompts oldest first, limited to one conversation when an id is given.
// Records without an id are then dropped as well, since they cannot be assigned to it.
std::vector<HandoffMessage> agy_history(const model::AgentInstall& install, const fs::path& workspace,
                                        const std::optional<std::string>& conversation_id) {
  std::vector<json> lines = history_records(install.config_dir, workspace);
  if (conversation_id) {
    std::erase_if(lines, [&](const json& record) {
      const std::string* id = string_member(record, "conversationId");
      return id == nullptr || *id != *conversation_id;
    });
  }
  // Stable, so prompts with equal or missing timestamps keep the order in which they were written
  // to the file.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const json& a, const json& b) { return history_order(a) < history_order(b); });
  std::vector<HandoffMessage> prompts;
  for (const json& record : lines) {
    const std::string* display = string_member(record, "display");
    if (display == nullptr) continue;
    std::string_view text = util::trim_unicode(*display);
    if (!text.empty()) prompts.push_back({Role::User, util::truncate(text, kMessageCap)});
  }
  return prompts;
}

std::optional<AgySummary> agy_summary_for(const fs::path& config_dir, const fs::path& workspace,
                                          const std::optional<std::string>& conversation_id) {
  auto db = shared::readonly_db(summaries_file(config_dir));
  if (!db) return std::nullopt;
  // Declared after the database, so the statement is finalized before the connection is closed.
  auto rows = Rows::prepare(*db, kSummariesSql);
  if (!rows) return std::nullopt;
  Matcher matcher(workspace);
  while (true) {
    auto more = rows->next();
    // A failed step ends the search just like the end of the rows; the caller sees no summary in
    // both cases.
    if (!more || !*more) return std::nullopt;
    auto id = rows->text(0);
    if (!id) continue;
    if (conversation_id && *conversation_id != *id) continue;
    auto uris = parse_uris(rows->text(4).value_or(""));
    if (!uris || !any_matches(matcher, *uris)) continue;
    AgySummary summary;
    summary.conversation_id = *id;
    summary.title = rows->text(1).value_or("");
    summary.preview = rows->text(2).value_or("");
    // The time column may hold text or a number, so it is brought to text before parsing.
    summary.modified = shared::parse_time_string(rows->value_or_number(3)).value_or(TimePoint());
    return summary;
  }
}

model::HandoffDoc extract_agy(const model::AgentInstall& install, const SessionRef& session) {
  // Decoded messages are used alone, without adding history or preview. Only when decoding yields
  // no value does the code below collect the plaintext prompts.
  if (auto messages = protobuf::agy_protobuf_messages(install, session)) {
    return document(session, model::Fidelity::Partial, std::move(*messages), kDecodedNote);
  }
  std::vector<HandoffMessage> messages = agy_history(install, session.cwd, session.id);
  if (auto summary = agy_summary_for(install.config_dir, session.cwd, session.id)) {
    std::string_view preview = util::trim_unicode(summary->preview);
    bool repeated = std::any_of(messages.begin(), messages.end(),
                                [&](const HandoffMessage& message) { return message.text == preview; });
    // The preview goes in as a user message, at the end, unless it is blank or a collected prompt
    // already has the same text.
    if (!preview.empty() && !repeated) messages.push_back({Role::User, util::truncate(preview, kMessageCap)});
  }
  // With no message at all, the document is marked as carrying metadata only.
  auto fidelity = messages.empty() ? model::Fidelity::MetadataOnly : model::Fidelity::Partial;
  return document(session, fidelity, std::move(messages), kFallbackNote);
}

// Fills the table through which this agent's sessions are listed, looked up and extracted. The
// listing wrapper returns the two collections as one value, so a failed inventory hands out no
// partial list.
SessionReader reader() {
  SessionReader row;
  row.list = [](const model::AgentInstall& install,
                const fs::path& workspace) -> Result<inventory::SessionInventory> {
    inventory::SessionInventory listed;
    TRY(agy::inventory(install, workspace, listed.sessions, listed.seen_paths));
    return listed;
  };
  row.newest = latest_agy;
  row.extract = [](const model::AgentInstall& install, const SessionRef& session) -> Result<model::HandoffDoc> {
    return extract_agy(install, session);
  };
  return row;
}

}  // namespace corvandel::adapters::agy
