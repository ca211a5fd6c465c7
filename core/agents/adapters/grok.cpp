/*
 * Lists Grok's sessions from their summary.json files and extracts a conversation from the
 * chat_history.jsonl beside the summary. Listing passes over summaries that are unreadable, hidden
 * or inconsistent, while extraction is strict and reports them as errors. Because time may pass
 * between the two, extract() checks the path, the id and the working folder again before it reads
 * any history. The session's native path is the summary, not the history.
 */
#include "core/agents/adapters/grok.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/agents/adapters/store_walk.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::adapters::grok {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::member;
using records::parse_line;
using records::string_member;

constexpr unsigned kWalkDepth = 3;
// The most the listing reads of one summary. A longer JSON object is cut off, fails the strict
// parse and is passed over; extraction reads under kSummaryLimit instead.
constexpr size_t kSummaryPrefix = 256 * 1024;
constexpr size_t kSummaryLimit = util::kSmallFileLimit;
constexpr size_t kTitleCap = 200;
constexpr size_t kMessageCap = 2000;
constexpr std::string_view kLimitation =
    "Grok handoff includes saved user and assistant text; tools, reasoning, synthetic prompts, images, and "
    "compacted history are omitted.";

fs::path sessions_dir(const model::AgentInstall& install) { return install.config_dir / "sessions"; }

// The id and the working folder sit in the nested "info" object. A missing object and a missing
// key both give null.
const std::string* info_string(const json& summary, const char* key) {
  const json* info = member(summary, "info");
  return info != nullptr ? string_member(*info, key) : nullptr;
}

// Hidden sessions and sub-agents' sessions are not the user's to resume.
bool listable(const json& summary) {
  const json* hidden = member(summary, "hidden");
  // Just the boolean true hides a session; a missing value or one of another type leaves it
  // listable.
  if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) return false;
  const std::string* kind = string_member(summary, "session_kind");
  // A prefix test, so a kind such as "subagent_x" is left out as well. A summary without a kind is
  // listable.
  return kind == nullptr || !kind->starts_with("subagent");
}

std::optional<std::string> title_of(const json& summary) {
  const std::string* title = string_member(summary, "generated_title");
  // A blank generated title counts as missing, and the session summary takes its place. Neither
  // being present gives no title.
  if (title == nullptr || util::trim_unicode(*title).empty()) title = string_member(summary, "session_summary");
  if (title == nullptr) return std::nullopt;
  return util::truncate(*title, kTitleCap);
}

std::optional<shared::TimePoint> recorded_time(const json& summary) {
  for (const char* key : {"last_active_at", "updated_at"}) {
    const json* value = member(summary, key);
    if (value == nullptr) continue;
    // An unreadable time moves on to the next key. When both fail, the listing uses the file's
    // modification time.
    if (auto time = shared::json_time(*value)) return time;
  }
  return std::nullopt;
}

Result<model::HandoffDoc> read_history(const model::SessionRef& session, const fs::path& history) {
  shared::RecentMessages messages;
  auto read = for_each_line(history, [&](std::string_view line) {
    auto record = parse_line(line);
    if (!record) return;
    const std::string* kind = string_member(*record, "type");
    // The role is consulted when there is no type. A record with type "tool" and role "user" is
    // therefore dropped, not taken as a prompt.
    if (kind == nullptr) kind = string_member(*record, "role");
    if (kind == nullptr) return;
    std::optional<model::Role> role;
    if (*kind == "user") {
      // Prompts Grok wrote itself carry the reason it wrote them.
      const json* synthetic = member(*record, "synthetic_reason");
      // An explicit null means the same as no reason at all, so the prompt still counts as the
      // user's.
      if (synthetic == nullptr || synthetic->is_null()) role = model::Role::User;
    } else if (*kind == "assistant") {
      role = model::Role::Assistant;
    }
    if (!role) return;
    const json* content = member(*record, "content");
    std::string joined = content != nullptr ? shared::content_text(*content) : std::string();
    std::string_view text = util::trim_unicode(joined);
    if (text.empty()) return;
    messages.push({*role, util::truncate(text, kMessageCap)});
  });
  if (!read) {
    const IoError* io = read.error().io_error();
    // A session whose history file does not exist gives a metadata-only document; other read
    // errors fail the extraction.
    bool missing = io != nullptr && io->os_code == ENOENT;
    if (!missing) return fail(std::move(read).error().context("could not read Grok chat history"));
  }
  // Counted before take() empties the collection in the next statement.
  model::Fidelity fidelity = messages.seen() == 0 ? model::Fidelity::MetadataOnly : model::Fidelity::Partial;
  auto doc = shared::recent_handoff(model::AgentName::Grok, session, fidelity, std::move(messages).take());
  doc.limitations.emplace_back(kLimitation);
  return doc;
}

}  // namespace

Result<inventory::SessionInventory> list(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  inventory::WorkspaceMatcher matcher(workspace);
  auto walked = store_walk::walk_named_files(
      sessions_dir(install), kWalkDepth, "summary.json", [&](const store_walk::FoundFile& file) -> Result<void> {
        // Recorded before the checks, so summaries that are rejected below still count as seen.
        listed.seen_paths.insert(file.path);
        // Without an open descriptor there is nothing to read, and the walk goes on.
        if (file.fd < 0) return {};
        auto bytes = util::read_up_to(file.fd, kSummaryPrefix);
        if (!bytes) return {};
        auto summary = util::parse_strict(util::lossy_utf8(*bytes));
        if (!summary) return {};
        const std::string* id = info_string(*summary, "id");
        const std::string* cwd = info_string(*summary, "cwd");
        if (id == nullptr || cwd == nullptr || !matcher.matches(*cwd) || !listable(*summary)) return {};
        std::string folder = file.path.parent_path().filename().native();
        // The folder's name, the id in the summary and the UUID form must all agree. A folder
        // copied under another name keeps its old id inside and is left out, so it is not listed
        // as a second session with the same id.
        if (!util::is_valid_utf8(folder) || folder != *id || !util::is_uuid(*id)) return {};
        // Asked of the open descriptor, so the time belongs to the file just read even if the path
        // has since been replaced. A failure here ends the whole listing, unlike a summary that
        // cannot be parsed.
        auto mtime = store_walk::fd_mtime(file.fd);
        if (!mtime) return fail(std::move(mtime).error().context("could not read " + util::path_text(file.path)));
        model::SessionRef session{*id, workspace, recorded_time(*summary).value_or(*mtime), title_of(*summary),
                                  file.path};
        listed.sessions.push_back(std::move(session));
        return {};
      });
  if (!walked) return fail(std::move(walked).error().context("could not inventory Grok Build sessions"));
  return listed;
}

Result<model::HandoffDoc> extract(const model::AgentInstall& install, const model::SessionRef& session) {
  fs::path store = sessions_dir(install);
  // Checked before anything is opened, because the path comes in with the session and need not be
  // one that list() produced.
  if (!util::is_path_inside(session.native_path, store)) {
    return fail("Grok session is outside its native session store");
  }
  auto read = TRY_CONTEXT(util::read_existing(session.native_path, kSummaryLimit), "could not read Grok session summary");
  auto summary = TRY_CONTEXT(util::parse_strict(util::lossy_utf8(read.bytes)), "could not parse Grok session summary");
  const std::string* id = info_string(summary, "id");
  const std::string* cwd = info_string(summary, "cwd");
  // The file at this path may have been rewritten since it was listed. Both id and folder must
  // still match, or another conversation would be handed over under this session's name.
  if (id == nullptr || *id != session.id || cwd == nullptr || !util::same_path(*cwd, session.cwd)) {
    return fail("Grok session identity changed; refusing to read a different conversation");
  }
  fs::path history = session.native_path.parent_path() / "chat_history.jsonl";
  // The history's path is built from the summary's folder and gets its own check before it is
  // read.
  if (!util::is_path_inside(history, store)) return fail("Grok chat history is outside its native session store");
  return read_history(session, history);
}

SessionReader reader() {
  SessionReader row;
  row.list = list;
  // Keeps the order of the walk. The row sets no newest or recent function, so latest_session goes
  // through the listing and recent_messages through extract().
  row.shared_order = false;
  row.extract = extract;
  return row;
}

}  // namespace corvandel::adapters::grok
