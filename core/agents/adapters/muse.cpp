/*
 * Lists Muse's session logs for a workspace and turns one log into a handoff document. Listing
 * walks the store and reads only the head of each log, looking for the metadata record that gives
 * the session id and the folder to match against the workspace. Extraction reads the whole log
 * through RunMessages, which picks out the session's own run events, drops repeats and hands the
 * rest to a bounded list of recent messages. Both paths skip records that do not parse or lack an
 * expected member, and reader() joins the two as callbacks.
 */
#include "core/agents/adapters/muse.h"


#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/agents/adapters/store_walk.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::adapters::muse {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::member;
using records::parse_line;
using records::string_member;

constexpr unsigned kWalkDepth = 5;
constexpr size_t kMetadataPrefix = 1024 * 1024;
constexpr size_t kMessageCap = 2000;
constexpr std::string_view kLimitation =
    "Muse user prompts and committed assistant text were read from the main session log; tool payloads, "
    "reasoning and child-agent logs are omitted.";

fs::path sessions_dir(const model::AgentInstall& install) { return install.config_dir / "sessions"; }

// A member of a member: value.outer.inner.
const json* nested(const json& value, const char* outer, const char* inner) {
  const json* first = member(value, outer);
  return first != nullptr ? member(*first, inner) : nullptr;
}

const std::string* nested_string(const json& value, const char* outer, const char* inner) {
  const json* found = nested(value, outer, inner);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool is(const std::string* text, std::string_view expected) { return text != nullptr && *text == expected; }

struct Metadata {
  std::string id;
  std::string folder;
};

// The session's metadata record, looked for in the log's first 1 MiB.
std::optional<Metadata> log_metadata(int fd) {
  std::optional<Metadata> found;
  // Returning true ends the scan, so nothing after the first complete metadata record is read.
  // Returning false moves on to the next line, also for text that is not a record.
  bool read = scan_head_lines(fd, kMetadataPrefix, [&](std::string_view line, LineEnd) {
    auto record = parse_line(line);
    if (!record || !is(string_member(*record, "payload_type"), "runtime.session.metadata") ||
        !is(nested_string(*record, "stream", "kind"), "session")) {
      return false;
    }
    const std::string* id = nested_string(*record, "stream", "id");
    const json* meta = nested(*record, "payload", "record");
    const std::string* root = meta != nullptr ? string_member(*meta, "workspace_root") : nullptr;
    // A metadata record without an id or a workspace root does not end the search; a later
    // complete one within the prefix can still be taken.
    if (id == nullptr || root == nullptr) return false;
    found = Metadata{*id, *root};
    return true;
  });
  // A failed read gives the same answer as a log without metadata, so inventory() leaves that log
  // out and goes on with the others.
  if (!read) return std::nullopt;
  return found;
}

// The run messages of one session's stream, each prompt or committed text
// once, the last 15 kept.
class RunMessages {
 public:
  explicit RunMessages(const std::string& session_id) : session_id_(session_id) {}

  void line(std::string_view text) {
    auto record = parse_line(text);
    if (!record || !is(nested_string(*record, "stream", "kind"), "session") ||
        !is(nested_string(*record, "stream", "id"), session_id_) ||
        !is(nested_string(*record, "payload", "kind"), "run")) {
      return;
    }
    const json* event = nested(*record, "payload", "event");
    if (event == nullptr) return;
    const std::string* kind = string_member(*event, "kind");
    if (is(kind, "started")) {
      take(model::Role::User, member(*event, "prompt"), member(*event, "run_id"));
    } else if (is(kind, "assistant_message_committed")) {
      take(model::Role::Assistant, member(*event, "text"), member(*event, "message_id"));
    }
  }

  // Moves the list out, so call it once, after the last line().
  shared::RecentMessages release() { return std::move(messages_); }

 private:
  void take(model::Role role, const json* text, const json* key) {
    if (text == nullptr || !text->is_string()) return;
    const auto& value = text->get_ref<const std::string&>();
    // Tested before the key is recorded: a blank text does not use up its key, and a later record
    // with the same key and real text is still taken.
    if (util::trim_unicode(value).empty()) return;
    // The role is part of the key, so a run_id and a message_id that happen to be equal do not
    // hide each other. A second "started" event with the same run_id is dropped, while a text
    // without a string key is kept unchecked.
    if (key != nullptr && key->is_string() && !taken_.emplace(role, key->get<std::string>()).second) return;
    messages_.push({role, util::truncate(value, kMessageCap)});
  }

  // Held by reference: the string given to the constructor must outlive this object. extract()
  // passes session.id, which lasts for the whole call.
  const std::string& session_id_;
  std::set<std::pair<model::Role, std::string>> taken_;
  shared::RecentMessages messages_;
};

}  // namespace

Result<inventory::SessionInventory> inventory(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  inventory::WorkspaceMatcher matcher(workspace);
  auto walked = store_walk::walk_named_files(
      sessions_dir(install), kWalkDepth, "session.jsonl", [&](const store_walk::FoundFile& log) -> Result<void> {
        // Recorded before any check, so logs that are then skipped, such as those of other
        // workspaces, still count as seen.
        listed.seen_paths.insert(log.path);
        if (log.fd < 0) return {};
        auto meta = log_metadata(log.fd);
        if (!meta || !matcher.matches(meta->folder)) return {};
        // The folder name must equal the id inside the log, so a log copied into a folder of
        // another name is not listed a second time under the same id.
        if (log.path.parent_path().filename() != meta->id || !util::is_uuid(meta->id)) return {};
        auto mtime = store_walk::fd_mtime(log.fd);
        if (!mtime) return fail(std::move(mtime).error().context("could not read " + util::path_text(log.path)));
        listed.sessions.push_back(shared::session(meta->id, workspace, *mtime, log.path));
        return {};
      });
  if (!walked) return fail(std::move(walked).error().context("could not inventory Muse sessions"));
  return listed;
}

Result<model::HandoffDoc> extract(const model::AgentInstall&, const model::SessionRef& session) {
  auto fd = TRY_CONTEXT(util::open_regular(session.native_path), "could not read Muse session");
  RunMessages run(session.id);
  // Strict reading makes invalid UTF-8 fail the extraction, where the metadata scan replaces it
  // and goes on.
  TRY(for_each_strict_line(fd.get(), [&](std::string_view line) { run.line(line); }));
  shared::RecentMessages kept = run.release();
  // The count is read before take() moves the messages out below. Full is not used, since tool
  // payloads and reasoning are left out even when every text was found.
  model::Fidelity fidelity = kept.seen() == 0 ? model::Fidelity::MetadataOnly : model::Fidelity::Partial;
  auto doc = model::HandoffDoc::create(model::AgentName::Muse, session, fidelity, std::move(kept).take());
  doc.limitations.emplace_back(kLimitation);
  return doc;
}

SessionReader reader() {
  SessionReader row;
  row.list = inventory;
  row.shared_order = false;
  row.extract = extract;
  return row;
}

}  // namespace corvandel::adapters::muse
