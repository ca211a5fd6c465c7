#include "core/spend/usage_analytics/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/agents/adapters/install.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/walk.h"
#include "core/spend/usage_analytics/digest.h"
#include "core/spend/usage_analytics/log_lines.h"
#include "core/spend/usage_analytics/log_summary.h"

namespace corvandel::usage_analytics::import {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSourcePrefix = "native:";
constexpr std::string_view kParserVersion = "1";
// Folder levels entered below a root: its own files are at depth 1, so
// files down to depth 5 are seen.
constexpr unsigned kFolderLevels = 4;
constexpr unsigned kMostReaders = 8;
// Events written per transaction.
constexpr size_t kBatchSize = 500;

struct LogSource {
  model::AgentName agent;
  Provider provider;
  std::string_view name;
  std::string_view root;
};

constexpr LogSource kSources[] = {
    {model::AgentName::Claude, Provider::Claude, "claude", "projects"},
    {model::AgentName::Codex, Provider::Codex, "codex", "sessions"},
};

std::string text_of(std::string_view bytes) {
  return util::is_valid_utf8(bytes) ? std::string(bytes) : util::lossy_utf8(bytes);
}

// ---- Finding logs ----

// "name.jsonl" with a non-empty stem; a name whose only dot comes first has
// no extension.
bool has_jsonl_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl";
}

// The paths of the "*.jsonl" regular files under the root, in listing
// order; none when the root cannot be statted.
std::vector<std::string> log_paths_below(const fs::path& root) {
  std::vector<std::string> found;
  struct stat root_stat;
  if (::stat(root.c_str(), &root_stat) != 0) return found;
  util::WalkOptions options;
  options.depth = kFolderLevels;
  options.unreadable = util::UnreadableFolder::Skip;
  (void)util::walk_files(root, options, [&](const util::WalkedFile& file) -> Result<void> {
    if (has_jsonl_extension(file.name)) found.emplace_back(file.path);
    return {};
  });
  return found;
}

// Paths in the order of their components: "/" sorts before every other
// byte, as the end of a component does.
bool path_less(const std::string& a, const std::string& b) {
  const auto common = static_cast<std::ptrdiff_t>(std::min(a.size(), b.size()));
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.begin() + common, b.begin());
  if (at_a == a.begin() + common) return a.size() < b.size();
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return rank(*at_a) < rank(*at_b);
}

// ---- Reading logs ----

// What tells one version of a file from another.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_secs = 0;
  long modified_nanos = 0;
  std::int64_t changed_secs = 0;
  long changed_nanos = 0;

  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st) {
  return FileId{st.st_dev,          st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct ReadResult {
  std::shared_ptr<const LogSummary> summary;  // none: the log could not be opened
  std::optional<FileId> id;                   // set when the summary may be kept
};

ReadResult read_file(Provider provider, const std::string& path, ReadScope scope) {
  auto fd = util::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return {};
  struct stat st;
  const bool stated = ::fstat(fd->get(), &st) == 0;
  ReadLog read = read_log(provider, fd->get(), scope);
  read.summary.modified_secs = stated && st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
  ReadResult result{std::make_shared<const LogSummary>(std::move(read.summary)), std::nullopt};
  if (stated && !read.read_failed) result.id = file_id(st);
  return result;
}

// ---- Identity ----

// The stem of a file name: all before the last dot, unless that dot is the
// name's first character.
std::string_view file_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The names a log's row goes by, from its path alone.
struct LogIdentity {
  std::string source;
  std::string session_id;
  std::string id;       // stable_event_id of source and session id
  std::string row_key;  // source and session id, for looking rows up
};

LogIdentity identity_of(std::string_view provider, const std::string& path) {
  const std::string path_text = text_of(path);
  const std::string digest = sha256_hex({path_text});
  const size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  LogIdentity identity;
  const std::string prefix = std::string(kSourcePrefix) + std::string(provider) + digest.substr(0, 16) + ":";
  if (name.empty()) {
    identity.session_id = path_text;
    identity.source = prefix + digest.substr(16, 16);
  } else {
    identity.session_id = text_of(file_stem(name));
    identity.source = prefix + identity.session_id;
  }
  identity.id = stable_event_id(identity.source, identity.session_id);
  identity.row_key = identity.source + '\0' + identity.session_id;
  return identity;
}

std::string row_key(const UsageEvent& event) { return event.source + '\0' + event.session_id; }

}  // namespace

// ---- The cache ----

struct CachedLog {
  std::optional<FileId> id;  // none: to be read again next time
  std::shared_ptr<const LogSummary> summary;
  std::shared_ptr<const LogIdentity> identity;  // set once the log was discovered
};

struct LogCache::Entries {
  // By path, one map per log source.
  std::unordered_map<std::string, CachedLog> logs[std::size(kSources)];
  // The store's rows as the last rescan left them, by row key; good while
  // the store's version is still `version`.
  std::optional<StoreVersion> version;
  std::unordered_map<std::string, UsageEvent> rows;
};

LogCache::Entries& entries_of(LogCache& cache) { return *cache.entries_; }

LogCache::LogCache() : entries_(std::make_unique<Entries>()) {}
LogCache::~LogCache() = default;
LogCache::LogCache(LogCache&&) noexcept = default;
LogCache& LogCache::operator=(LogCache&&) noexcept = default;

namespace {

// The logs under one source's root and what each holds.
struct RootScan {
  size_t source = 0;  // index into kSources
  fs::path root;
  std::vector<std::string> paths;
  std::vector<CachedLog> logs;  // one per path; no summary: skipped
};

RootScan walk_root(size_t source, fs::path root) {
  RootScan scan{source, std::move(root), {}, {}};
  scan.paths = log_paths_below(scan.root);
  scan.logs.resize(scan.paths.size());
  return scan;
}

// The log as the cache knows it when the file is unchanged, else as read
// now. A path that is no longer a regular file is skipped.
CachedLog read_or_recall(const RootScan& scan, size_t index, const LogCache::Entries& known) {
  const std::string& path = scan.paths[index];
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto& cached_logs = known.logs[scan.source];
  auto cached = cached_logs.find(path);
  if (cached != cached_logs.end() && cached->second.id == file_id(st)) return cached->second;
  try {
    ReadResult read = read_file(kSources[scan.source].provider, path, ReadScope::Whole);
    return CachedLog{read.id, std::move(read.summary), nullptr};
  } catch (const std::exception&) {
    return {};  // out of memory for this log: skip it
  }
}

// Reads, on a few threads, every log of the scans that the cache does not
// know unchanged; this thread first runs `meanwhile`, then reads too.
void read_logs(const std::vector<RootScan*>& scans, const LogCache::Entries& known,
               const std::function<void()>& meanwhile) {
  std::vector<std::pair<RootScan*, size_t>> logs;
  for (RootScan* scan : scans) {
    for (size_t i = 0; i < scan->paths.size(); ++i) logs.emplace_back(scan, i);
  }
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next.fetch_add(1); i < logs.size(); i = next.fetch_add(1)) {
      auto [scan, index] = logs[i];
      scan->logs[index] = read_or_recall(*scan, index, known);
    }
  };
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = std::min<size_t>({hardware, kMostReaders, logs.size() + 1});
  std::vector<std::thread> threads;
  for (size_t i = 1; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running share the rest
    }
  }
  // The helpers are joined whatever `meanwhile` does.
  std::exception_ptr failure;
  try {
    meanwhile();
  } catch (...) {
    failure = std::current_exception();
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

// A folder made canonical, raw and as text.
struct Canonical {
  std::string raw;
  std::string text;
};

// Canonical forms of folders, each worked out once per rescan.
class Canonicals {
 public:
  const std::optional<Canonical>& of(const std::string& folder) {
    auto [entry, added] = known_.try_emplace(folder);
    if (added) {
      std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
      if (resolved) entry->second = Canonical{resolved.get(), text_of(resolved.get())};
    }
    return entry->second;
  }

 private:
  std::unordered_map<std::string, std::optional<Canonical>> known_;
};

// The store's rows, so that a log whose event equals its row costs no
// write. Taken from the cache while the store's version says nothing
// changed since the last rescan, else read from the store; without them
// every event is written.
class StoredRows {
 public:
  StoredRows(UsageStore& store, LogCache::Entries& cache) : store_(store), cache_(cache) {}

  void load() {
    auto version = store_.version();
    if (version) start_ = *version;
    const bool unchanged = version && cache_.version == *version;
    cache_.version.reset();  // until keep() hands rows back
    if (unchanged) {
      rows_ = std::move(cache_.rows);
      complete_ = true;
      return;
    }
    UsageFilter everything;
    everything.include_excluded = true;
    auto rows = store_.list(everything);
    if (!rows) return;
    for (UsageEvent& row : *rows) {
      std::string key = row_key(row);
      rows_.insert_or_assign(std::move(key), std::move(row));
    }
    complete_ = true;
  }

  bool holds(const std::string& key, const UsageEvent& event) const {
    auto found = rows_.find(key);
    return found != rows_.end() && found->second == event;
  }

  void remember(const UsageEvent& event) { rows_.insert_or_assign(row_key(event), event); }

  // Hands the rows to the cache, good only when nobody else committed to
  // the store during the rescan.
  void keep() {
    cache_.version.reset();
    cache_.rows.clear();
    auto end = store_.version();
    if (!complete_ || !start_ || !end || end->others != start_->others) return;
    cache_.version = *end;
    cache_.rows = std::move(rows_);
  }

 private:
  UsageStore& store_;
  LogCache::Entries& cache_;
  std::unordered_map<std::string, UsageEvent> rows_;
  std::optional<StoreVersion> start_;
  bool complete_ = false;
};

// Events wait here and are written a batch at a time, each batch in one
// transaction: a transaction per event would cost a log write per row.
class PendingWrites {
 public:
  PendingWrites(UsageStore& store, StoredRows& stored) : store_(store), stored_(stored) {}

  void add(UsageEvent event) {
    events_.push_back(std::move(event));
    if (events_.size() >= kBatchSize) flush();
  }

  void flush() {
    if (events_.empty()) return;
    auto written = store_.upsert_events(events_);
    for (size_t i = 0; i < events_.size(); ++i) {
      // A batch the database failed is tried again an event at a time, so
      // each event gets its own outcome.
      std::optional<bool> outcome = written ? (*written)[i] : single(events_[i]);
      if (!outcome) continue;
      stored_.remember(events_[i]);
      if (*outcome) ++inserted_;
    }
    events_.clear();
  }

  std::uint64_t inserted() const { return inserted_; }

 private:
  // Normalises the event in place, as a batch does.
  std::optional<bool> single(UsageEvent& event) {
    auto normalized = normalize_event(event);
    if (!normalized) return std::nullopt;
    event = std::move(*normalized);
    auto inserted = store_.upsert_event(event);
    if (!inserted) return std::nullopt;
    return *inserted;
  }

  UsageStore& store_;
  StoredRows& stored_;
  std::vector<UsageEvent> events_;
  std::uint64_t inserted_ = 0;
};

struct Rescan {
  Rescan(UsageStore& store, LogCache::Entries& cache) : stored(store, cache), writes(store, stored) {}

  StoredRows stored;
  PendingWrites writes;
  Canonicals canonicals;
  std::vector<const std::optional<Canonical>*> excluded;
};

bool is_excluded(const Rescan& rescan, const Canonical& cwd) {
  return std::any_of(rescan.excluded.begin(), rescan.excluded.end(), [&](const std::optional<Canonical>* excluded) {
    return *excluded && (*excluded)->raw == cwd.raw;
  });
}

UsageEvent event_for(std::string_view provider, const LogIdentity& identity, const LogSummary& summary,
                     const Canonical& cwd, std::int64_t occurred_at) {
  UsageEvent event;
  // The id and the canonical folder are what normalisation gives.
  event.id = identity.id;
  event.project_path = cwd.text;
  event.session_id = identity.session_id;
  event.provider = std::string(provider);
  event.model = summary.model;
  event.occurred_at_unix = occurred_at;
  event.source = identity.source;
  event.parser_version = std::string(kParserVersion);
  event.input_tokens = summary.input_tokens;
  event.output_tokens = summary.output_tokens;
  event.cache_read_tokens = summary.cache_read_tokens;
  event.cache_write_tokens = summary.cache_write_tokens;
  event.cost_kind = ClassifiedCost::Unknown;
  return event;
}

// The log's event, unless the log is skipped or its row already holds
// exactly that event (an event that normalisation would refuse is skipped
// either way).
std::optional<UsageEvent> changed_event(Rescan& rescan, std::string_view provider, const LogIdentity& identity,
                                        const LogSummary& summary) {
  const std::optional<Canonical>& cwd = rescan.canonicals.of(*summary.cwd);
  if (cwd && is_excluded(rescan, *cwd)) return std::nullopt;
  if (summary.latest && *summary.latest < 0) return std::nullopt;
  if (!cwd) return std::nullopt;
  UsageEvent event = event_for(provider, identity, summary, *cwd, summary.latest.value_or(summary.modified_secs));
  if (rescan.stored.holds(identity.row_key, event)) return std::nullopt;
  return event;
}

// The events of the scan's discovered logs that their rows lack, in path
// order; every log that may be recalled next time goes to `kept`.
std::vector<UsageEvent> changed_events(Rescan& rescan, RootScan& scan, LogCache::Entries& kept) {
  const std::string_view provider = kSources[scan.source].name;
  std::vector<size_t> discovered;
  for (size_t i = 0; i < scan.paths.size(); ++i) {
    if (scan.logs[i].summary && scan.logs[i].summary->cwd) discovered.push_back(i);
  }
  std::sort(discovered.begin(), discovered.end(),
            [&](size_t a, size_t b) { return path_less(scan.paths[a], scan.paths[b]); });
  std::vector<UsageEvent> changed;
  for (size_t i : discovered) {
    CachedLog& log = scan.logs[i];
    if (!log.identity) log.identity = std::make_shared<const LogIdentity>(identity_of(provider, scan.paths[i]));
    if (auto event = changed_event(rescan, provider, *log.identity, *log.summary)) changed.push_back(std::move(*event));
  }
  for (size_t i = 0; i < scan.paths.size(); ++i) {
    if (scan.logs[i].summary && scan.logs[i].id) {
      kept.logs[scan.source].insert_or_assign(std::move(scan.paths[i]), std::move(scan.logs[i]));
    }
  }
  return changed;
}

using Detection = std::future<std::optional<model::AgentInstall>>;

Detection start_detection(model::AgentName agent) {
  auto detect = [agent]() -> std::optional<model::AgentInstall> {
    try {
      return adapters::install::detect(agent);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  try {
    return std::async(std::launch::async, detect);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, detect);
  }
}

// The data folder that detection gives the agent when it finds it: Claude
// CLAUDE_CONFIG_DIR, else ~/.claude; Codex CODEX_HOME, else ~/.codex.
fs::path expected_data_folder(model::AgentName agent) {
  const fs::path home = util::home_dir();
  if (agent == model::AgentName::Codex) return util::env_path("CODEX_HOME", home / ".codex");
  return util::env_path("CLAUDE_CONFIG_DIR", home / ".claude");
}

}  // namespace

std::uint64_t rescan(UsageStore& store, const std::vector<std::string>& excluded_projects) {
  LogCache fresh;
  return rescan(store, excluded_projects, fresh);
}

std::uint64_t rescan(UsageStore& store, const std::vector<std::string>& excluded_projects, LogCache& cache) {
  LogCache::Entries& entries = entries_of(cache);
  // An agent's version probe can take a while: both detections run while
  // the logs in the folders they will name are walked, read and compared
  // with the store.
  std::vector<Detection> detections;
  std::vector<RootScan> scans;
  for (size_t i = 0; i < std::size(kSources); ++i) {
    detections.push_back(start_detection(kSources[i].agent));
    scans.push_back(walk_root(i, expected_data_folder(kSources[i].agent) / kSources[i].root));
  }
  Rescan rescan(store, entries);
  std::vector<RootScan*> all;
  for (RootScan& scan : scans) all.push_back(&scan);
  read_logs(all, entries, [&] { rescan.stored.load(); });
  for (const std::string& project : excluded_projects) rescan.excluded.push_back(&rescan.canonicals.of(project));
  LogCache::Entries kept;
  std::vector<std::vector<UsageEvent>> changed;
  for (RootScan& scan : scans) changed.push_back(changed_events(rescan, scan, kept));

  for (size_t i = 0; i < scans.size(); ++i) {
    const std::optional<model::AgentInstall> install = detections[i].get();
    if (!install) continue;
    const fs::path root = install->config_dir / kSources[i].root;
    if (root != scans[i].root) {
      scans[i] = walk_root(i, root);
      read_logs({&scans[i]}, entries, [] {});
      changed[i] = changed_events(rescan, scans[i], kept);
    }
    for (UsageEvent& event : changed[i]) rescan.writes.add(std::move(event));
  }
  rescan.writes.flush();
  rescan.stored.keep();
  for (size_t i = 0; i < std::size(kSources); ++i) entries.logs[i] = std::move(kept.logs[i]);
  return rescan.writes.inserted();
}

Result<std::uint64_t> delete_imported(UsageStore& store) { return store.delete_source_prefix(kSourcePrefix); }

std::vector<Discovered> discover(std::string_view provider, const fs::path& root) {
  const Provider kind = provider == "codex" ? Provider::Codex : Provider::Claude;
  std::vector<std::string> paths = log_paths_below(root);
  std::sort(paths.begin(), paths.end(), path_less);
  std::vector<Discovered> discovered;
  for (const std::string& path : paths) {
    ReadResult read = read_file(kind, path, ReadScope::Discovery);
    if (read.summary && read.summary->cwd) {
      discovered.push_back(Discovered{std::string(provider), path, *read.summary->cwd});
    }
  }
  return discovered;
}

}  // namespace corvandel::usage_analytics::import
