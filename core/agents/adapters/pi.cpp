/*
 * Reads Pi's ".jsonl" session files, in which a header line names the folder and the id, and
 * entries point to their parents and so form a tree. Listing and the newest-session lookup read
 * just the first line and share header_session(), so they agree on ids and folders. Extraction
 * loads all entries, follows the parent links back from the last entry with an id, and turns only
 * that chain into messages.
 */
#include "core/agents/adapters/pi.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::pi {

namespace {

namespace fs = std::filesystem;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using records::member;
using records::string_member;

constexpr size_t kFirstLineLimit = 1024 * 1024;
constexpr unsigned kListingDepth = 3;
constexpr size_t kMessageCap = 2000;
constexpr const char* kBranchNote =
    "Only Pi's active user/assistant text branch was extracted; tool state and abandoned branches were omitted.";

// The header's folder text and id (id, else uuid, else the file name).
std::optional<inventory::FileSession> header_session(std::string_view line, const fs::path& file) {
  auto header = records::parse_line(line);
  if (!header) return std::nullopt;
  const std::string* cwd = string_member(*header, "cwd");
  // Without a folder the file cannot be matched to a workspace, so it counts as no session; a
  // missing id has fallbacks.
  if (cwd == nullptr) return std::nullopt;
  const std::string* id = string_member(*header, "id");
  if (id == nullptr) id = string_member(*header, "uuid");
  return inventory::FileSession{id != nullptr ? *id : inventory::file_stem_id(file), *cwd};
}

std::optional<inventory::FileSession> listing_header(int fd, const fs::path& file) {
  auto line = first_line(fd, kFirstLineLimit);
  if (!line || line->empty()) return std::nullopt;
  return header_session(*line, file);
}

Result<inventory::SessionInventory> list(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  TRY(inventory::walk_jsonl_sessions(sessions_dir(install), kListingDepth, workspace, listing_header, listed));
  return listed;
}

// The entries from the root to the last entry that has an id; entries of
// abandoned branches are not on it. A parent chain that loops stops at
// the first repeat.
std::vector<const json*> active_branch(const std::vector<json>& entries) {
  // Filled completely before the walk, so a parent is found wherever it stands in the file. When
  // an id occurs twice the later entry replaces the earlier one. The pointers lead into `entries`,
  // which must not change while the branch is in use.
  std::unordered_map<std::string, const json*> by_id;
  const json* leaf = nullptr;
  for (const json& entry : entries) {
    const std::string* id = string_member(entry, "id");
    if (id == nullptr) continue;
    by_id[*id] = &entry;
    // With entries a, b (parent a) and c (parent a), the leaf ends as c. The walk collects c and
    // a, the reversal gives a, c, and b is left out.
    leaf = &entry;
  }
  std::vector<const json*> branch;
  std::unordered_set<std::string> visited;
  for (const json* current = leaf; current != nullptr;) {
    const std::string* id = string_member(*current, "id");
    if (id == nullptr || !visited.insert(*id).second) break;
    branch.push_back(current);
    const std::string* parent = string_member(*current, "parentId");
    // A missing parentId, or one that names no known entry, ends the chain; the branch then starts
    // at the current entry.
    auto found = parent != nullptr ? by_id.find(*parent) : by_id.end();
    current = found != by_id.end() ? found->second : nullptr;
  }
  std::reverse(branch.begin(), branch.end());
  return branch;
}

std::optional<HandoffMessage> entry_message(const json& entry) {
  const json* message = member(entry, "message");
  const json& source = message != nullptr ? *message : entry;
  const std::string* role = string_member(source, "role");
  // Entries with other roles or none stay on the branch as links between messages but give no text
  // themselves.
  if (role == nullptr || (*role != "user" && *role != "assistant")) return std::nullopt;
  const json* content = member(source, "content");
  std::string text(util::trim_unicode(content != nullptr ? shared::content_text(*content) : std::string()));
  if (text.empty()) return std::nullopt;
  return HandoffMessage{*role == "user" ? Role::User : Role::Assistant, util::truncate(text, kMessageCap)};
}

}  // namespace

fs::path sessions_dir(const model::AgentInstall& install) {
  // list() and latest_pi() both get the folder here, so an override by the environment variable
  // applies to both alike.
  return util::env_path("PI_CODING_AGENT_SESSION_DIR", install.config_dir / "sessions");
}

std::optional<model::SessionRef> latest_pi(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::WorkspaceMatcher matcher(workspace);
  util::NewestFiles files;
  files.add(sessions_dir(install), ".jsonl", kListingDepth - 1);
  while (auto file = files.next()) {
    auto line = util::read_first_line(file->path, kFirstLineLimit);
    if (!line) continue;
    auto header = header_session(*line, file->path);
    if (!header || !matcher.matches(header->folder)) continue;
    // The first match is returned without comparing times, so the answer relies on next() handing
    // out the newest file first.
    return shared::session(std::move(header->id), workspace, file->mtime, file->path);
  }
  return std::nullopt;
}

Result<model::HandoffDoc> extract_pi(const model::SessionRef& session) {
  std::vector<json> entries;
  TRY(for_each_line(session.native_path, [&](std::string_view line) {
    // A line that does not parse, including one cut at the length limit, is left out. If it was an
    // entry on the active branch, the chain ends at its child and earlier messages are not
    // reached.
    if (auto entry = records::parse_line(line)) entries.push_back(std::move(*entry));
  }));
  std::vector<HandoffMessage> messages;
  for (const json* entry : active_branch(entries)) {
    if (auto message = entry_message(*entry)) messages.push_back(std::move(*message));
  }
  // Decided before the messages are moved away below. Even a complete branch is Partial, because
  // tool state is left out.
  model::Fidelity fidelity = messages.empty() ? model::Fidelity::MetadataOnly : model::Fidelity::Partial;
  model::HandoffDoc doc = shared::recent_handoff(model::AgentName::Pi, session, fidelity, std::move(messages));
  doc.limitations.push_back(kBranchNote);
  return doc;
}

SessionReader reader() {
  SessionReader row;
  row.list = list;
  row.newest = latest_pi;
  row.extract = [](const model::AgentInstall&, const model::SessionRef& session) { return extract_pi(session); };
  return row;
}

}  // namespace corvandel::adapters::pi
