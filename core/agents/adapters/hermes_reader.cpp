// The Hermes session reader: works from the cache and transcripts that
// `corvandel hermes sync` copies into the Corvandel home, never from the
// remote machine itself.
#include <chrono>

#include "core/agents/adapters/hermes_agent.h"
#include "core/agents/adapters/shared.h"
#include "core/agents/hermes_sessions/hermes_sessions.h"
#include "core/agents/hermes_sessions/transcript.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::hermes {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr size_t kTitleCap = 200;
constexpr const char* kSyncNote =
    "Hermes handoff includes synced user and assistant text; tools, reasoning, and anything after the last "
    "`corvandel hermes sync` are omitted.";
constexpr const char* kNoTranscriptNote =
    "No transcript is cached for this session; run `corvandel hermes sync` to export it.";

fs::path hermes_dir(const model::AgentInstall& install) { return install.config_dir / "hermes"; }

// Seconds the clock cannot hold are clamped to its last whole second, so
// a wild value neither wraps into the past nor hides the other sessions.
system_clock::time_point from_unix_seconds(std::uint64_t seconds) {
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count());
  auto held = static_cast<std::chrono::seconds::rep>(std::min(seconds, kMaxSeconds));
  return system_clock::time_point(std::chrono::seconds(held));
}

model::SessionRef listed_session(const hermes_sessions::CachedSession& cached, const fs::path& workspace,
                                 const fs::path& cache_path) {
  model::SessionRef session;
  session.id = cached.id;
  session.cwd = workspace;
  session.updated_at = from_unix_seconds(cached.updated_at);
  if (cached.title) session.title = util::truncate(*cached.title, kTitleCap);
  session.native_path = cache_path;
  return session;
}

// The session's messages, or none when no transcript of it can be used.
Result<std::vector<model::HandoffMessage>> transcript_messages(const model::AgentInstall& install,
                                                               const std::string& id) {
  auto path = hermes_sessions::transcript::path_for(install.config_dir, id);
  if (!path) return std::vector<model::HandoffMessage>();
  // A transcript that is, or leads through, a link out of the folder is not ours.
  if (!util::is_path_inside(*path, hermes_dir(install) / "transcripts")) return std::vector<model::HandoffMessage>();
  auto text = TRY(hermes_sessions::transcript::load(*path));
  if (!text) return std::vector<model::HandoffMessage>();
  return hermes_sessions::transcript::parse_messages(*text, id);
}

}  // namespace

Result<inventory::SessionInventory> inventory(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  fs::path cache_path = hermes_dir(install) / "sessions.json";
  auto cache = TRY(hermes_sessions::load_at(cache_path));
  if (!cache) return listed;
  listed.seen_paths.insert(cache_path);
  auto lane = lane_for(install.config_dir);
  if (!lane || util::trim_unicode(lane->host) != cache->host) return listed;
  for (const auto& cached : cache->sessions) listed.sessions.push_back(listed_session(cached, workspace, cache_path));
  return listed;
}

Result<model::HandoffDoc> extract(const model::AgentInstall& install, const model::SessionRef& session) {
  auto messages = TRY(transcript_messages(install, session.id));
  bool found = !messages.empty();
  auto doc = shared::recent_handoff(model::AgentName::Hermes, session,
                                       found ? model::Fidelity::Partial : model::Fidelity::MetadataOnly,
                                       std::move(messages));
  doc.limitations.push_back(kSyncNote);
  if (!found) doc.limitations.push_back(kNoTranscriptNote);
  return doc;
}

SessionReader reader() {
  SessionReader row;
  row.list = inventory;
  // The cache's own order is the listing's order.
  row.shared_order = false;
  row.extract = extract;
  return row;
}

}  // namespace corvandel::adapters::hermes
