/*
 * Finds the sessions an agent tool has stored for a folder, and reads their titles or the messages
 * of one of them. Both list and history go through find_sessions, which settles the folder, then
 * the tool, then the sessions, and returns the first refusal as text. list then passes the
 * sessions to newest_sessions, which sorts, trims and titles them; history picks one by id and
 * asks the adapter for its recent messages. No state is kept between calls, so each request looks
 * at the disk again.
 */
#include "src/chat_sessions/chat_sessions.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/claude.h"
#include "core/agents/adapters/install.h"
#include "core/agents/adapters/inventory.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/chat/chat.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"

namespace corvandel::chat_sessions {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxListed = 60;
constexpr std::size_t kTitleScanBytes = 512 * 1024;
constexpr std::size_t kMaxTitleChars = 120;

// A time before 1970 becomes 0; cast directly, -1 ms would wrap to 18446744073709551615.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What one line of a transcript says toward the title.
struct TitleScan {
  std::optional<std::string> title;      // a summary or custom title: final
  std::optional<std::string> candidate;  // the first user prompt

  // Takes the lines in file order. A first prompt that prompt_text refuses leaves the candidate
  // empty, so the next user line gets its turn; once set, it is not replaced.
  void take(const json& line) {
    const std::optional<std::string> type = util::text_member(line, "type");
    if (!type) return;
    if (*type == "summary" || *type == "custom-title") {
      const auto text = util::text_member(line, *type == "summary" ? "summary" : "customTitle");
      // May leave the title empty when the text is blank or refused, and the scan then goes on.
      if (text) title = prompt_text(*text);
    } else if (*type == "user" && !candidate) {
      const json* meta = util::member(line, "isMeta");
      // Only a JSON true skips the line; a missing isMeta, or the string "true", does not.
      if (meta != nullptr && *meta == json(true)) return;
      candidate = prompt_of(util::member(line, "message"));
    } else if (*type == "response_item" && !candidate) {
      const json* payload = util::member(line, "payload");
      // Payloads of other roles, or with no role, are passed over, so that an answer does not
      // become the title.
      if (payload != nullptr && util::text_member(*payload, "role") == "user") candidate = prompt_of(payload);
    }
  }

  // The prompt text of a message's "content".
  static std::optional<std::string> prompt_of(const json* message) {
    // Every level may be missing: no message and no "content" both end as no prompt.
    const json* content = message != nullptr ? util::member(*message, "content") : nullptr;
    if (content == nullptr) return std::nullopt;
    auto text = text_of(*content);
    return text ? prompt_text(*text) : std::nullopt;
  }
};

// Any role other than User comes out as "assistant".
std::string role_text(model::Role role) { return role == model::Role::User ? "user" : "assistant"; }

}  // namespace

nlohmann::ordered_json to_json(const NativeSession& session) {
  using nlohmann::ordered_json;
  return ordered_json{{"id", session.id},
                      {"title", session.title ? ordered_json(*session.title) : ordered_json(nullptr)},
                      {"updatedAt", session.updated_at_ms}};
}

nlohmann::ordered_json to_json(const NativeMessage& message) {
  return nlohmann::ordered_json{{"role", message.role}, {"text", message.text}};
}

Outcome<fs::path> workdir(std::string_view folder) {
  const fs::path path = folder.empty() ? util::home_dir() : fs::path(folder);
  std::error_code ec;
  // The error_code overload does not throw, so a folder that cannot be examined is refused like
  // one that is not there.
  if (!fs::is_directory(path, ec)) return tl::unexpected("Project folder " + util::path_text(path) + " does not exist");
  return path;
}

// Agents other than Claude must be detected as installed, and their profile is not looked at.
// Claude must have a profile, and an error from profile_folder is passed on unchanged.
Outcome<AgentTool> install_for(std::string_view agent_id, const std::optional<chat::ClaudeProfile>& profile,
                               const ProfileFolder& profile_folder) {
  std::optional<model::AgentName> agent = chat::agent_name(agent_id);
  if (!agent) return tl::unexpected(std::string(agent_id) + " has no resumable sessions Corvandel can read");
  if (*agent != model::AgentName::Claude) {
    auto install = adapters::install::detect(*agent);
    if (!install) return tl::unexpected(std::string(agent_id) + " is not installed");
    return AgentTool{*agent, std::move(*install)};
  }
  if (!profile) return tl::unexpected(std::string("Choose a Claude profile in Settings → General first"));
  auto chosen = profile_folder(*profile);
  if (!chosen) return tl::unexpected(std::move(chosen).error());
  fs::path config_dir = chosen->value_or(util::home_dir() / ".claude");
  // Claude's sessions are read from its files, so a missing executable
  // does not hide them.
  model::AgentInstall install = adapters::install::detect(*agent).value_or(
      model::AgentInstall{model::AgentName::Claude, fs::path(), std::string(), "profile", fs::path()});
  // Set after the detection, so that the profile's folder replaces whatever configuration folder
  // detect reported.
  install.config_dir = std::move(config_dir);
  return AgentTool{*agent, std::move(install)};
}

std::string claude_project_dir(const fs::path& workdir) { return adapters::claude::encode_workspace(workdir); }

std::vector<model::SessionRef> claude_sessions(const fs::path& project_folder, const fs::path& workdir,
                                               std::size_t newest) {
  util::NewestFiles files(newest);
  files.add(project_folder, ".jsonl", 0);
  std::vector<model::SessionRef> sessions;
  while (sessions.size() < newest) {
    std::optional<util::DatedFile> file = files.next();
    if (!file) break;
    std::string id = util::path_text(file->path.stem());
    // A file named just ".jsonl" has no extension in std::filesystem, so it is skipped here, and
    // it does not count towards `newest`.
    if (file->path.extension() != ".jsonl" || id.empty()) continue;
    // The title stays empty, which makes read_title look into the file. The id was copied out of
    // the path before the path is moved.
    sessions.push_back(model::SessionRef{std::move(id), workdir, file->mtime, std::nullopt, std::move(file->path)});
  }
  return sessions;
}

Outcome<std::vector<model::SessionRef>> sessions_for(const AgentTool& tool, const fs::path& workdir,
                                                     std::size_t newest) {
  if (tool.agent == model::AgentName::Claude) {
    auto own = claude_sessions(tool.install.config_dir / "projects" / claude_project_dir(workdir), workdir, newest);
    // Empty stands for a folder without sessions and for one that could not be listed; both go on
    // to the inventory.
    if (!own.empty()) return own;
  }
  // `newest` is not passed on here, so the inventory may return more sessions than were asked for.
  auto listed = adapters::inventory::workspace_sessions(tool.agent, tool.install, workdir);
  if (!listed) return tl::unexpected(listed.error().full_message());
  return std::move(*listed);
}

std::vector<NativeSession> newest_sessions(std::vector<model::SessionRef> sessions) {
  // The sort has to come first: std::unique compares neighbours only and keeps the first of them.
  // With times in brackets, a(10), b(5), a(20) sorts to a(20), a(10), b(5) and leaves a(20), b(5).
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const model::SessionRef& a, const model::SessionRef& b) { return a.updated_at > b.updated_at; });
  sessions.erase(std::unique(sessions.begin(), sessions.end(),
                             [](const model::SessionRef& a, const model::SessionRef& b) { return a.id == b.id; }),
                 sessions.end());
  // Cut before the loop below, because read_title may open a file for each session that is left.
  if (sessions.size() > kMaxListed) sessions.resize(kMaxListed);
  std::vector<NativeSession> listed;
  listed.reserve(sessions.size());
  for (const model::SessionRef& session : sessions) {
    listed.push_back(NativeSession{session.id, read_title(session), epoch_ms(session.updated_at)});
  }
  return listed;
}

namespace {

// The request's folder, agent and sessions, or the first refusal.
struct Found {
  fs::path workdir;
  AgentTool tool;
  std::vector<model::SessionRef> sessions;
};

// Each step needs the ones before it, so the order is fixed: sessions_for takes both the tool and
// the folder. By default no session is left out, which history relies on.
Outcome<Found> find_sessions(const Request& request, const ProfileFolder& profile_folder,
                             std::size_t newest = kEverySession) {
  auto folder = workdir(request.cwd);
  if (!folder) return tl::unexpected(std::move(folder).error());
  auto tool = install_for(request.agent, request.claude_profile, profile_folder);
  if (!tool) return tl::unexpected(std::move(tool).error());
  auto sessions = sessions_for(*tool, *folder, newest);
  if (!sessions) return tl::unexpected(std::move(sessions).error());
  return Found{std::move(*folder), std::move(*tool), std::move(*sessions)};
}

}  // namespace

Outcome<std::vector<NativeSession>> list(const Request& request, const ProfileFolder& profile_folder) {
  // The bound spares Claude's listing from building sessions that newest_sessions would drop
  // again.
  auto found = find_sessions(request, profile_folder, kMaxListed);
  if (!found) return tl::unexpected(std::move(found).error());
  return newest_sessions(std::move(found->sessions));
}

Outcome<std::vector<NativeMessage>> history(const Request& request, std::string_view session_id,
                                            const ProfileFolder& profile_folder) {
  // Unbounded, since the session asked for may be older than the ones list returned.
  auto found = find_sessions(request, profile_folder);
  if (!found) return tl::unexpected(std::move(found).error());
  const std::vector<model::SessionRef>& sessions = found->sessions;
  auto session = std::find_if(sessions.begin(), sessions.end(), [&](const model::SessionRef& candidate) {
    // Sessions from claude_sessions carry the working folder itself; the folder test matters for
    // those from the inventory, which bring their own cwd.
    return candidate.id == session_id && util::same_path(candidate.cwd, found->workdir);
  });
  if (session == sessions.end()) return tl::unexpected(std::string("That session is no longer in this project"));
  // What the handoff document would hold, read from the session's end: a
  // session of a gigabyte costs its last messages.
  auto recent = adapters::recent_messages(found->tool.agent, found->tool.install, *session);
  if (!recent) return tl::unexpected(recent.error().full_message());
  std::vector<NativeMessage> messages;
  messages.reserve(recent->size());
  for (model::HandoffMessage& message : *recent) {
    messages.push_back(NativeMessage{role_text(message.role), std::move(message.text)});
  }
  return messages;
}

std::optional<std::string> read_title(const model::SessionRef& session) {
  // A title that came with the listing wins, and the file is not opened.
  if (session.title) return session.title;
  if (session.native_path.extension() != ".jsonl") return std::nullopt;
  // A pipe in a session's place is not waited on, nor a device read.
  auto fd = util::open_regular(session.native_path);
  // A file that cannot be opened or read costs the session its title only; it still appears in the
  // list.
  if (!fd) return std::nullopt;
  auto head = util::read_up_to(fd->get(), kTitleScanBytes);
  if (!head) return std::nullopt;
  TitleScan scan;
  // The callback has no way to end the iteration, so after this is set the remaining lines are
  // handed over and ignored.
  bool stopped = false;
  adapters::for_each_text_line(*head, [&](std::string_view line) {
    if (stopped) return;
    // A line cut inside a character, or not UTF-8 at all, ends the scan.
    if (!util::is_valid_utf8(line)) {
      stopped = true;
      return;
    }
    auto parsed = util::parse_strict(line);
    // A line that is not JSON is passed over and the scan goes on, as with a last line cut off by
    // the byte limit.
    if (!parsed) return;
    scan.take(*parsed);
    // Only a title ends the scan. A candidate does not, because a summary further down takes
    // precedence over it.
    stopped = scan.title.has_value();
  });
  return scan.title ? scan.title : scan.candidate;
}

std::optional<std::string> text_of(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  for (const json& block : content) {
    const auto type = util::text_member(block, "type");
    auto text = util::text_member(block, "text");
    // Returns the first match and does not join: text blocks "a" and "b" give "a". Blocks of
    // another type are skipped.
    if ((type == "text" || type == "input_text") && text) return text;
  }
  return std::nullopt;
}

std::optional<std::string> prompt_text(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty() || trimmed.starts_with("<") || trimmed.starts_with("Caveat:")) return std::nullopt;
  // Without a newline, find gives npos and substr takes the whole text.
  std::string_view line = trimmed.substr(0, trimmed.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = util::trim_unicode(line);
  // Counted in characters, not bytes. A line of 120 is kept whole; one of 121 becomes its first
  // 119 and the ellipsis, again 120.
  if (util::char_count(line) <= kMaxTitleChars) return std::string(line);
  return std::string(util::take_chars(line, kMaxTitleChars - 1)) + "…";
}

}  // namespace corvandel::chat_sessions
