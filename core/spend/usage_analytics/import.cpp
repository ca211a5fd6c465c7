#include "core/spend/usage_analytics/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <cstdlib>
#include <future>
#include <memory>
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
#include "core/spend/usage_analytics/usage_analytics_internal.h"

namespace corvandel::usage_analytics::import {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSourcePrefix = "native:";
constexpr std::string_view kParserVersion = "1";
// Folder levels entered below a root: its own files are at depth 1, so
// files down to depth 5 are seen.
constexpr unsigned kFolderLevels = 4;
constexpr unsigned kMostReaders = 8;
// Events written in the first transaction of a rescan.
constexpr size_t kFirstBatch = 500;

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

// Sorts paths in the order of their components: "/" before every other
// byte, as the end of a component comes first. A path holds no NUL, so with
// each "/" made NUL the byte order of the texts is that order, and the
// comparisons are memcmp's: the paths share long prefixes.
void sort_by_components(std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& path : paths) {
    std::string key = path;
    std::replace(key.begin(), key.end(), '/', '\0');
    keyed.emplace_back(std::move(key), std::move(path));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < paths.size(); ++i) paths[i] = std::move(keyed[i].second);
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

ReadResult read_file(Provider provider, const std::string& path, ReadScope scope, LineBuffer& buffer) {
  auto fd = util::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return {};
  struct stat st;
  const bool stated = ::fstat(fd->get(), &st) == 0;
  ReadLog read = read_log(provider, fd->get(), scope, buffer);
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

// The logs under the root, in path order.
RootScan walk_root(size_t source, fs::path root) {
  RootScan scan{source, std::move(root), {}, {}};
  scan.paths = log_paths_below(scan.root);
  sort_by_components(scan.paths);
  scan.logs.resize(scan.paths.size());
  return scan;
}

// The log as the cache knows it when the file is unchanged, else as read
// now. A path that is no longer a regular file is skipped.
CachedLog read_or_recall(const RootScan& scan, size_t index, const LogCache::Entries& known, LineBuffer& buffer) {
  const std::string& path = scan.paths[index];
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto& cached_logs = known.logs[scan.source];
  auto cached = cached_logs.find(path);
  if (cached != cached_logs.end() && cached->second.id == file_id(st)) return cached->second;
  try {
    const LogSource& source = kSources[scan.source];
    ReadResult read = read_file(source.provider, path, ReadScope::Whole, buffer);
    std::shared_ptr<const LogIdentity> identity;
    if (read.summary->cwd) identity = std::make_shared<const LogIdentity>(identity_of(source.name, path));
    return CachedLog{read.id, std::move(read.summary), std::move(identity)};
  } catch (const std::exception&) {
    return {};  // out of memory for this log: skip it
  }
}

// Reads the scans' logs in order on a few threads while the caller takes
// them in the same order as they become ready, so that the store is
// written while later logs are still being read. What the cache knows
// unchanged is taken from it.
class LogReaders {
 public:
  LogReaders(const std::vector<RootScan*>& scans, const LogCache::Entries& known) : known_(known) {
    for (RootScan* scan : scans) {
      first_.push_back(logs_.size());
      for (size_t i = 0; i < scan->paths.size(); ++i) logs_.emplace_back(scan, i);
    }
    ready_ = std::make_unique<std::atomic<bool>[]>(logs_.size());
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min<size_t>({hardware, kMostReaders, logs_.size()});
    for (size_t i = 0; i < helpers; ++i) {
      try {
        helpers_.emplace_back([this] {
          LineBuffer buffer;
          while (read_next(buffer)) {
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads: the ones running share the rest
      }
    }
  }

  // Whatever befalls the caller, the helpers finish the log in hand and
  // are joined.
  ~LogReaders() {
    next_.store(logs_.size());
    for (std::thread& helper : helpers_) helper.join();
  }

  LogReaders(const LogReaders&) = delete;
  LogReaders& operator=(const LogReaders&) = delete;

  bool ready(size_t scan, size_t index) const {
    return ready_[first_[scan] + index].load(std::memory_order_acquire);
  }

  // Returns once the log of the scan (by its place in the constructor's
  // list) is read. Without helpers it reads the logs itself; with them it
  // waits, as the caller's own work (the store's writes) is what takes
  // longest.
  void wait(size_t scan, size_t index) {
    std::atomic<bool>& ready = ready_[first_[scan] + index];
    while (!ready.load(std::memory_order_acquire)) {
      if (!helpers_.empty() || !read_next(buffer_)) ready.wait(false, std::memory_order_acquire);
    }
  }

 private:
  // Reads the next log nobody has taken; false when none is left.
  bool read_next(LineBuffer& buffer) {
    const size_t at = next_.fetch_add(1);
    if (at >= logs_.size()) return false;
    auto [scan, index] = logs_[at];
    scan->logs[index] = read_or_recall(*scan, index, known_, buffer);
    ready_[at].store(true, std::memory_order_release);
    ready_[at].notify_all();
    return true;
  }

  const LogCache::Entries& known_;
  std::vector<std::pair<RootScan*, size_t>> logs_;
  std::vector<size_t> first_;  // each scan's first log in logs_
  std::unique_ptr<std::atomic<bool>[]> ready_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> helpers_;
  LineBuffer buffer_;  // when this thread reads
};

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

  void remember(UsageEvent event) {
    std::string key = row_key(event);
    rows_.insert_or_assign(std::move(key), std::move(event));
  }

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
// transaction: a transaction per event would cost a log write per row. The
// first batch is written while later logs are still being read; from then
// on a batch is as large as all before it, since each commit writes every
// index page its rows touched (the ids are random) to the log again, unless
// the import is waiting for the readers anyway.
class PendingWrites {
 public:
  PendingWrites(UsageStore& store, StoredRows& stored) : store_(store), stored_(stored) {}

  void add(UsageEvent event) {
    events_.push_back(std::move(event));
    if (events_.size() >= std::max(kFirstBatch, written_)) flush();
  }

  // Writes a batch now if one has gathered.
  void flush_while_idle() {
    if (events_.size() >= kFirstBatch) flush();
  }

  void flush() {
    if (events_.empty()) return;
    auto written = store_.upsert_events(events_);
    for (size_t i = 0; i < events_.size(); ++i) {
      // A batch the database failed is tried again an event at a time, so
      // each event gets its own outcome.
      std::optional<bool> outcome = written ? (*written)[i] : single(events_[i]);
      if (!outcome) continue;
      stored_.remember(std::move(events_[i]));
      if (*outcome) ++inserted_;
    }
    written_ += events_.size();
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
  size_t written_ = 0;  // events of the batches so far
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

// A log's token counts as its event holds them.
struct EventTokens {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
};

// Claude's counts leave out the messages that an earlier log counted, so
// every log of the source must pass through the ledger in order.
EventTokens tokens_of(Provider provider, const LogSummary& summary, MessageLedger& ledger) {
  if (provider == Provider::Codex) {
    return {summary.input_tokens, summary.output_tokens, summary.cache_read_tokens, summary.cache_write_tokens};
  }
  const std::optional<TokenCounts> counts = ledger.count(summary);
  if (!counts) return {};
  return {counts->input, counts->output, counts->cache_read, counts->cache_write};
}

UsageEvent event_for(std::string_view provider, const LogIdentity& identity, const LogSummary& summary,
                     const EventTokens& tokens, const Canonical& cwd, std::int64_t occurred_at) {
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
  event.input_tokens = tokens.input;
  event.output_tokens = tokens.output;
  event.cache_read_tokens = tokens.cache_read;
  event.cache_write_tokens = tokens.cache_write;
  event.cost_kind = ClassifiedCost::Unknown;
  return event;
}

// The log's event, unless the log is skipped or its row already holds
// exactly that event (an event that normalisation would refuse is skipped
// either way).
std::optional<UsageEvent> changed_event(Rescan& rescan, std::string_view provider, const LogIdentity& identity,
                                        const LogSummary& summary, const EventTokens& tokens) {
  const std::optional<Canonical>& cwd = rescan.canonicals.of(*summary.cwd);
  if (cwd && is_excluded(rescan, *cwd)) return std::nullopt;
  if (summary.latest && *summary.latest < 0) return std::nullopt;
  if (!cwd) return std::nullopt;
  UsageEvent event =
      event_for(provider, identity, summary, tokens, *cwd, summary.latest.value_or(summary.modified_secs));
  if (rescan.stored.holds(identity.row_key, event)) return std::nullopt;
  return event;
}

// The event of the scan's log when the log is discovered and its row lacks
// that event; the log goes to `kept` when it may be recalled next time.
// Logs must come in path order: a Claude message counts in the first log
// in path order that holds it. That order depends on the paths alone, so
// it is the same on every rescan, with or without the cache, whichever
// thread read which log.
std::optional<UsageEvent> next_event(Rescan& rescan, RootScan& scan, size_t index, MessageLedger& ledger,
                                     LogCache::Entries& kept) {
  const LogSource& source = kSources[scan.source];
  CachedLog& log = scan.logs[index];
  std::optional<UsageEvent> event;
  if (log.summary && log.summary->cwd) {
    if (!log.identity) log.identity = std::make_shared<const LogIdentity>(identity_of(source.name, scan.paths[index]));
    const EventTokens tokens = tokens_of(source.provider, *log.summary, ledger);
    event = changed_event(rescan, source.name, *log.identity, *log.summary, tokens);
  }
  if (log.summary && log.id) kept.logs[scan.source].insert_or_assign(std::move(scan.paths[index]), std::move(log));
  return event;
}

// An agent's detection, started at once and answered once.
class Detection {
 public:
  explicit Detection(model::AgentName agent) {
    auto detect = [agent]() -> std::optional<model::AgentInstall> {
      try {
        return adapters::install::detect(agent);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    try {
      future_ = std::async(std::launch::async, detect);
    } catch (const std::system_error&) {
      future_ = std::async(std::launch::deferred, detect);
    }
  }

  bool answered() { return install_ || future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Waits for the answer.
  const std::optional<model::AgentInstall>& install() {
    if (!install_) install_ = future_.get();
    return *install_;
  }

 private:
  std::future<std::optional<model::AgentInstall>> future_;
  std::optional<std::optional<model::AgentInstall>> install_;
};

// A source's events go to the store once detection has found the agent
// with the data folder that was walked; until it answers they wait here.
class SourceWrites {
 public:
  SourceWrites(PendingWrites& writes, Detection& detection, const RootScan& scan)
      : writes_(writes), detection_(detection), scan_(scan) {}

  void add(UsageEvent event) {
    if (!settled_ && detection_.answered()) settle();
    if (!settled_) {
      held_.push_back(std::move(event));
    } else if (walked_right_) {
      writes_.add(std::move(event));
    }
  }

  // Waits for detection; the root of the agent's logs when it lies in
  // another data folder than the one walked.
  std::optional<fs::path> finish() {
    if (!settled_) settle();
    const std::optional<model::AgentInstall>& install = detection_.install();
    if (!install || walked_right_) return std::nullopt;
    return install->config_dir / kSources[scan_.source].root;
  }

 private:
  void settle() {
    const std::optional<model::AgentInstall>& install = detection_.install();
    settled_ = true;
    walked_right_ = install && install->config_dir / kSources[scan_.source].root == scan_.root;
    if (walked_right_) {
      for (UsageEvent& event : held_) writes_.add(std::move(event));
    }
    held_.clear();
  }

  PendingWrites& writes_;
  Detection& detection_;
  const RootScan& scan_;
  std::vector<UsageEvent> held_;
  bool settled_ = false;
  bool walked_right_ = false;
};

// Imports the scan's logs as the readers hand them over, in path order.
void import_logs(Rescan& rescan, RootScan& scan, LogReaders& readers, size_t place, SourceWrites& writes,
                 LogCache::Entries& kept) {
  MessageLedger ledger;
  for (size_t i = 0; i < scan.paths.size(); ++i) {
    if (!readers.ready(place, i)) rescan.writes.flush_while_idle();
    readers.wait(place, i);
    if (auto event = next_event(rescan, scan, i, ledger, kept)) writes.add(std::move(*event));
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
  std::vector<std::unique_ptr<Detection>> detections;
  std::vector<RootScan> scans;
  for (size_t i = 0; i < std::size(kSources); ++i) {
    detections.push_back(std::make_unique<Detection>(kSources[i].agent));
    scans.push_back(walk_root(i, expected_data_folder(kSources[i].agent) / kSources[i].root));
  }
  Rescan rescan(store, entries);
  LogCache::Entries kept;
  {
    std::vector<RootScan*> all;
    for (RootScan& scan : scans) all.push_back(&scan);
    LogReaders readers(all, entries);
    rescan.stored.load();
    for (const std::string& project : excluded_projects) rescan.excluded.push_back(&rescan.canonicals.of(project));
    for (size_t i = 0; i < scans.size(); ++i) {
      SourceWrites writes(rescan.writes, *detections[i], scans[i]);
      import_logs(rescan, scans[i], readers, i, writes, kept);
      if (std::optional<fs::path> root = writes.finish()) {
        RootScan found = walk_root(i, *root);
        LogReaders found_readers({&found}, entries);
        SourceWrites found_writes(rescan.writes, *detections[i], found);
        import_logs(rescan, found, found_readers, 0, found_writes, kept);
      }
    }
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
  sort_by_components(paths);
  std::vector<Discovered> discovered;
  LineBuffer buffer;
  for (const std::string& path : paths) {
    ReadResult read = read_file(kind, path, ReadScope::Discovery, buffer);
    if (read.summary && read.summary->cwd) {
      discovered.push_back(Discovered{std::string(provider), path, *read.summary->cwd});
    }
  }
  return discovered;
}

}  // namespace corvandel::usage_analytics::import
