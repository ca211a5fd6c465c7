/*
 * Finds Copilot sessions on disk and turns their event logs into messages. for_each_state_entry
 * walks the session folders, workspace.yaml decides whether a folder belongs to the workspace, and
 * events.jsonl supplies the conversation. The full listing is strict: an entry or workspace.yaml
 * that cannot be read fails it, while the newest-session search passes such folders over.
 * Extraction reads the log forwards and the recent-messages path reads it backwards, but both use
 * event_message, so they agree on what counts as a message.
 */
#include "core/agents/adapters/copilot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/walk.h"

namespace corvandel::adapters::copilot {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using nlohmann::json;
using records::member;
using records::parse_line;
using records::string_member;

// Compared exactly and with case. The order here has no effect: the first matching line of the
// text wins, not the first key of this list.
constexpr std::array<std::string_view, 6> kFolderKeys = {
    "cwd", "path", "workspace", "working_dir", "working-directory", "working_directory"};
constexpr size_t kMessageCap = 2000;
constexpr size_t kWorkspaceYamlLimit = util::kSmallFileLimit;
constexpr std::string_view kLimitation =
    "Copilot conversation text was extracted defensively from a versioned event schema; tool and unknown event "
    "types were omitted.";

fs::path state_dir(const model::AgentInstall& install) { return install.config_dir / "session-state"; }

// Strips every quote of either kind from both ends, not one matching pair: "'/work'" and "/work
// with its closing quote missing both give /work. A value made of quotes alone becomes empty. The
// result is a view into the argument.
std::string_view strip_quotes(std::string_view value) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && quote(value.back())) value.remove_suffix(1);
  return value;
}

// A session folder's workspace.yaml; none when it is missing, or is no
// regular file or too large to be one, which passes its session over.
Result<std::optional<std::string>> read_workspace_yaml(const fs::path& yaml) {
  auto read = util::read_file(yaml, kWorkspaceYamlLimit);
  if (!read) {
    // A refusal says something about the file, so the session is passed over. Any other error goes
    // up to the caller, where it fails the whole listing.
    const bool refused = read.error().find<util::FileRefusal>() != nullptr;
    if (refused) return std::optional<std::string>();
    return fail(std::move(read).error());
  }
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(util::lossy_utf8((*read)->bytes));
}

// The folder text of a session folder's workspace.yaml; none when the file
// cannot be read or names no folder. Invalid UTF-8 is replaced.
std::optional<std::string> folder_text(const fs::path& session_dir) {
  auto text = read_workspace_yaml(session_dir / "workspace.yaml");
  // A read error and an absent file both end as none here, which lets the newest-session search go
  // on to the next folder.
  if (!text || !*text) return std::nullopt;
  return cwd_from_workspace_yaml(**text);
}

// Entries of session-state, one by one, links not followed. `on_entry`
// gets the entry's name and its lstat; an entry whose metadata cannot be
// read comes with none and the errno of the failure.
template <class OnEntry>
Result<void> for_each_state_entry(const fs::path& root, OnEntry&& on_entry) {
  auto fd = TRY(util::open_fd(root.c_str(), O_RDONLY | O_DIRECTORY));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return fail(Error::last_os());
  // From here the stream owns the descriptor and closedir closes it. Releasing it before the null
  // check would leak it when fdopendir fails; not releasing it would close it twice.
  fd.release();
  Result<void> result;
  while (result) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared on every round because on_entry may have left a value in it.
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = fail(Error::last_os());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Looked up relative to the open directory. A link to a folder is reported as a link, so it
    // fails the S_ISDIR test of both callers.
    bool known = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    int stat_errno = known ? 0 : errno;
    // The name points into the directory entry and may be gone after the next readdir, so a
    // callback must copy what it keeps. A failed result ends the loop through its condition, and
    // the stream is still closed.
    result = on_entry(name, known ? &st : nullptr, stat_errno);
  }
  ::closedir(stream);
  return result;
}

// The session-state listing: every session folder's events.jsonl is seen;
// those whose workspace.yaml names the workspace are listed.
Result<inventory::SessionInventory> list(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  fs::path root = state_dir(install);
  struct stat root_st;
  // No session-state folder means no sessions. Other stat errors fall through, and so does a root
  // that is a plain file; the open in for_each_state_entry then reports the failure.
  if (::stat(root.c_str(), &root_st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return listed;
  inventory::WorkspaceMatcher matcher(workspace);
  TRY(for_each_state_entry(root, [&](std::string_view name, const struct stat* st, int stat_errno) -> Result<void> {
    fs::path dir = root / name;
    if (st == nullptr) return fail(Error::os(stat_errno).context("IO error for operation on " + util::path_text(dir)));
    if (!S_ISDIR(st->st_mode)) return {};
    fs::path events = dir / "events.jsonl";
    // Recorded before workspace.yaml is read, so folders of other workspaces count as seen too,
    // and so do folders without a log.
    listed.seen_paths.insert(events);
    auto text = TRY(read_workspace_yaml(dir / "workspace.yaml"));
    if (!text) return {};
    auto folder = cwd_from_workspace_yaml(*text);
    if (!folder || !matcher.matches(*folder)) return {};
    // A log whose time cannot be read leaves the session listed, dated at the clock's epoch.
    Clock::time_point updated = util::file_mtime(events).value_or(Clock::time_point{});
    listed.sessions.push_back(shared::session(util::path_text(fs::path(name)), workspace, updated, events));
    return {};
  }));
  return listed;
}

// The first of the event and its payload, data and message members that
// holds a message with a role and text.
std::optional<model::HandoffMessage> event_message(const json& event) {
  const std::string* type = string_member(event, "type");
  // The hint stands in for a missing role: an event of type "User.Message" without a role counts
  // as the user's. A role that is present but is neither user nor assistant gives no message,
  // whatever the type says.
  bool user_hint = type != nullptr && util::ascii_lower(*type).find("user") != std::string::npos;
  // The order matters: the event itself is tried first, and a candidate with a role but no text
  // passes the turn to the next one.
  std::array<const json*, 4> candidates = {&event, member(event, "payload"), member(event, "data"),
                                           member(event, "message")};
  for (const json* candidate : candidates) {
    if (candidate == nullptr) continue;
    std::optional<model::Role> role;
    const std::string* role_text = string_member(*candidate, "role");
    if (role_text == nullptr) {
      if (user_hint) role = model::Role::User;
    } else if (*role_text == "user") {
      role = model::Role::User;
    } else if (*role_text == "assistant") {
      role = model::Role::Assistant;
    }
    if (!role) continue;
    const json* content = member(*candidate, "content");
    // "text" is consulted when "content" is absent, not when it is empty.
    if (content == nullptr) content = member(*candidate, "text");
    std::string joined = content != nullptr ? shared::content_text(*content) : std::string();
    std::string_view text = util::trim_unicode(joined);
    if (text.empty()) continue;
    return model::HandoffMessage{*role, util::truncate(text, kMessageCap)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> cwd_from_workspace_yaml(std::string_view text) {
  std::optional<std::string> found;
  for_each_text_line(text, [&](std::string_view line) {
    // Later lines are still visited but ignored. The first match holds even when its value is
    // empty, so "cwd:" gives an empty string rather than none.
    if (found) return;
    // Splitting at the first colon keeps later ones in the value: "cwd: /srv/a:b" gives /srv/a:b.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = util::trim_unicode(line.substr(0, colon));
    if (std::find(kFolderKeys.begin(), kFolderKeys.end(), key) == kFolderKeys.end()) return;
    found = std::string(strip_quotes(util::trim_unicode(line.substr(colon + 1))));
  });
  return found;
}

std::optional<model::SessionRef> latest_copilot(const model::AgentInstall& install, const fs::path& workspace) {
  struct Folder {
    std::string name;
    fs::path path;
    Clock::time_point mtime;
  };
  fs::path root = state_dir(install);
  std::vector<Folder> folders;
  auto walked = for_each_state_entry(root, [&](std::string_view name, const struct stat* st, int) -> Result<void> {
    // Entries without metadata are skipped here, where the listing fails on them.
    if (st != nullptr && S_ISDIR(st->st_mode)) {
      folders.push_back({util::path_text(fs::path(name)), root / name, util::modified_time(*st)});
    }
    return {};
  });
  if (!walked) return std::nullopt;
  // Newest first, so the loop below reads workspace.yaml files just until one matches. Folders
  // with equal times keep the order in which they were read.
  std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.mtime > b.mtime; });
  inventory::WorkspaceMatcher matcher(workspace);
  for (const Folder& folder : folders) {
    auto folder_cwd = folder_text(folder.path);
    if (!folder_cwd || !matcher.matches(*folder_cwd)) continue;
    // The time is the folder's own, whereas the listing dates a session by its log.
    return shared::session(folder.name, workspace, folder.mtime, folder.path / "events.jsonl");
  }
  return std::nullopt;
}

model::HandoffDoc extract_copilot(const model::SessionRef& session) {
  shared::RecentMessages messages;
  // An unreadable log reads as an empty one.
  (void)for_each_line(session.native_path, [&](std::string_view line) {
    auto event = parse_line(line);
    if (!event) return;
    if (auto message = event_message(*event)) messages.push(std::move(*message));
  });
  // The count must be taken before take() moves the messages out in the next statement.
  model::Fidelity fidelity = messages.seen() == 0 ? model::Fidelity::MetadataOnly : model::Fidelity::Partial;
  auto doc = shared::recent_handoff(model::AgentName::Copilot, session, fidelity, std::move(messages).take());
  doc.limitations.emplace_back(kLimitation);
  return doc;
}

std::vector<model::HandoffMessage> recent_copilot(const model::SessionRef& session) {
  std::vector<model::HandoffMessage> newest_first;
  // An unreadable log reads as an empty one.
  (void)for_each_line_backward(session.native_path, [&](std::string_view line) {
    auto event = parse_line(line);
    auto message = event ? event_message(*event) : std::nullopt;
    if (message) newest_first.push_back(std::move(*message));
    // True ends the backward read once enough messages are held, so older lines of a long log need
    // not be parsed.
    return newest_first.size() == shared::kRecentMessages;
  });
  // Turned round again, so callers get the oldest message first.
  return std::vector<model::HandoffMessage>(std::make_move_iterator(newest_first.rbegin()),
                                            std::make_move_iterator(newest_first.rend()));
}

SessionReader reader() {
  SessionReader row;
  row.list = list;
  row.newest = latest_copilot;
  row.extract = [](const model::AgentInstall&, const model::SessionRef& session) -> Result<model::HandoffDoc> {
    return extract_copilot(session);
  };
  row.recent = [](const model::AgentInstall&, const model::SessionRef& session)
      -> Result<std::vector<model::HandoffMessage>> { return recent_copilot(session); };
  return row;
}

}  // namespace corvandel::adapters::copilot
