/*
 * Lends job stores to the maintenance tools and turns store errors and call arguments into
 * protocol terms. open_store first asks a process-wide pool of idle stores and opens a new one
 * only when none fits. A StoreLease gives its store back when it is destroyed, so a later call on
 * the same home can reuse it. A pooled store is reused only while the database file and its schema
 * still match what was recorded at opening. existing_store and existing_job take the same path but
 * open nothing when there is no database file.
 */
#include "core/automation/mcp_server/maint_tools/context.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/control/control/control.h"
#include "core/jobs/maintenance_store/maintenance_store.h"
#include "core/jobs/store/store.h"

namespace corvandel::mcp_server::maint_tools {

namespace {

namespace fs = std::filesystem;
namespace maintenance_store = automations::maintenance_store;
using jobs::store::JobStore;
using jobs::store::JobStoreError;

fs::path database_path(const fs::path& home) {
  return home / maintenance_store::kFolderName / maintenance_store::kDatabaseName;
}

// Whether the path names a regular file (links followed); the system's
// error text otherwise.
std::optional<std::string> not_a_regular_file(const fs::path& path) {
  // The result is a reason, so an empty optional means the file is fine and a value means it is
  // not. Callers testing it as a condition are asking for the bad case.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  return std::nullopt;
}

ControlError conflict(std::string message) { return {ErrorCode::Conflict, std::move(message)}; }

// The pointer leads into `arguments` and is valid only as long as that object is. Arguments that
// are no object behave like ones without the key.
const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

}  // namespace

struct StoreLease::Held {
  // What the store was opened on. Its descriptor keeps the file's inode
  // in use, so a file put in its place has another number.
  struct Marks {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t schema = 0;
    // All three marks count: another device or inode means the file was replaced, another schema
    // number that its tables were changed.
    bool operator==(const Marks&) const = default;
  };

  JobStore store;
  // None when they could not be read: the store then serves one call.
  std::optional<Marks> marks;
};

namespace {

using StoreMarks = StoreLease::Held::Marks;

// None when the file cannot be looked at or the schema cookie not read.
std::optional<StoreMarks> store_marks(JobStore& store) {
  struct stat info {};
  if (::lstat(database_path(store.home()).c_str(), &info) != 0) return std::nullopt;
  // SQLite raises this number whenever the schema changes, also from another connection, which is
  // how a change made by another process is noticed.
  auto schema = store.db().pragma("schema_version");
  if (!schema) return std::nullopt;
  StoreMarks marks{info.st_dev, info.st_ino, 0};
  const char* end = schema->data() + schema->size();
  // The whole text has to be a number: for "12x" parsing stops at the x, short of the end, and no
  // marks are given.
  if (std::from_chars(schema->data(), end, marks.schema).ptr != end) return std::nullopt;
  return marks;
}

// The stores no call holds, newest last; a few suffice for the calls that
// run at once.
class IdleStores {
 public:
  static constexpr std::size_t kMostIdle = 4;

  // The list never grows past kMostIdle, so with this reserve push_back needs no new memory. That
  // matters because stores come back from a lease's destructor, which must not throw.
  IdleStores() { idle_.reserve(kMostIdle); }

  std::unique_ptr<StoreLease::Held> take(const fs::path& home);
  void give_back(std::unique_ptr<StoreLease::Held> held);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<StoreLease::Held>> idle_;
};

IdleStores& idle_stores() {
  static IdleStores stores;
  return stores;
}

// Searches from the newest store back and takes it out of the list under the lock, so no two calls
// can hold the same one. Returns null when no store of this home is idle or the one found is out
// of date.
std::unique_ptr<StoreLease::Held> IdleStores::take(const fs::path& home) {
  std::unique_ptr<StoreLease::Held> held;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->store.home() != home) continue;
      held = std::move(*it);
      // Turns the reverse iterator into the forward one for the same element: with three stores
      // and `it` at the last, next(it).base() points at index 2. erase spoils `it`, so the loop
      // has to end here.
      idle_.erase(std::next(it).base());
      break;
    }
  }
  // Runs after the lock is released, so the file and database reads hold up no other call. Pooled
  // stores always have marks, so marks that cannot be read now never match, and the store is
  // closed instead of reused.
  if (held && store_marks(held->store) != held->marks) held.reset();
  return held;
}

// Only a store between statements and transactions goes back.
void IdleStores::give_back(std::unique_ptr<StoreLease::Held> held) {
  // Autocommit is 0 inside an open transaction. Such a store, or one without marks, is closed on
  // return, so the next call cannot inherit unfinished work.
  if (!held->marks || sqlite3_get_autocommit(held->store.db().handle()) == 0) return;
  // Declared before the lock so that it is destroyed after it: the evicted store is closed once
  // the mutex is free again.
  std::unique_ptr<StoreLease::Held> dropped;
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kMostIdle) {
    // The front is the oldest store, because stores are added at the back.
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(held));
}

}  // namespace

StoreLease::StoreLease(std::unique_ptr<Held> held) : held_(std::move(held)) {}
StoreLease::StoreLease(StoreLease&&) noexcept = default;
StoreLease& StoreLease::operator=(StoreLease&& other) noexcept {
  if (this != &other) {
    // Takes over the store held so far and gives it back to the pool at the end of this block;
    // assigning held_ directly would close it. Without the self test, assigning a lease to itself
    // would lose its store.
    StoreLease previous(std::move(*this));
    held_ = std::move(other.held_);
  }
  return *this;
}
StoreLease::~StoreLease() {
  // A moved-from lease holds nothing and gives nothing back, so each store returns once.
  if (held_) idle_stores().give_back(std::move(held_));
}
// Valid only on a lease that still holds its store; after a move there is nothing to point to.
JobStore& StoreLease::operator*() const { return held_->store; }
JobStore* StoreLease::operator->() const { return &held_->store; }

fs::path default_home() { return util::env_path("CORVANDEL_HOME", util::home_dir() / ".corvandel"); }

fs::path EngineConfig::resolved_home() const { return home ? *home : default_home(); }

fs::path EngineConfig::resolved_gh() const { return gh ? *gh : fs::path("gh"); }

ToolResult<fs::path> EngineConfig::resolved_corvandel() const {
  // A configured path is returned unchecked. Only the fallback beside it is tested for being a
  // regular file, and the reason goes into the error.
  if (corvandel) return *corvandel;
  fs::path sidecar(control::cli_binary());
  if (auto reason = not_a_regular_file(sidecar)) {
    return tl::unexpected(ControlError{ErrorCode::Internal, "cannot locate the corvandel binary: " + *reason});
  }
  return sidecar;
}

ControlError unknown_job(const std::string& job_id) { return {ErrorCode::NotFound, "unknown job_id " + job_id}; }

ControlError store_error(const Error& error, const std::optional<std::string>& job_id) {
  // Only errors that carry a JobStoreError have a kind to translate. All others become an internal
  // error with the full message chain.
  const JobStoreError* refusal = jobs::store::find_store_error(error);
  if (!refusal) return {ErrorCode::Internal, "job store: " + error.full_message()};
  switch (refusal->kind) {
    case JobStoreError::Kind::NotFound:
    // A job of another tenant gets the same answer as one that does not exist, so the caller
    // cannot tell that the id is in use. Keep these two cases together.
    case JobStoreError::Kind::TenantMismatch: return unknown_job(job_id.value_or("(none)"));
    case JobStoreError::Kind::IdempotencyConflict:
      return conflict("idempotency_key already names " + refusal->existing_job_id +
                      ", a job for another repository or issue; use a new key");
    case JobStoreError::Kind::InvalidTransition:
      return conflict("a job cannot move from " + std::string(jobs::state::state_name(refusal->from)) + " to " +
                      std::string(jobs::state::state_name(refusal->to)));
    case JobStoreError::Kind::LeaseHeld: return conflict("another process is working on this job");
    case JobStoreError::Kind::LeaseLost: return conflict("the job changed while this call ran; read it again");
    case JobStoreError::Kind::Running:
      return conflict(
          "the job is running and a running provider is never interrupted; cancel it or wait until it stops");
    case JobStoreError::Kind::RetryLimit:
      return conflict("the job reached its retry limit of " + std::to_string(refusal->max_attempts) + " attempts");
    case JobStoreError::Kind::NotActionable:
      return conflict("the job is " + std::string(jobs::state::state_name(refusal->state)) + "; nothing to do");
  }
  return {ErrorCode::Internal, "job store: " + error.full_message()};
}

ToolResult<StoreLease> open_store(const EngineConfig& config) {
  const fs::path home = config.resolved_home();
  if (auto idle = idle_stores().take(home)) return StoreLease(std::move(idle));
  auto store = JobStore::open(home);
  if (!store) {
    return tl::unexpected(store_error(store.error().context(util::path_text(database_path(home))), std::nullopt));
  }
  // Read after opening, so schema changes made by the opening itself are already counted and do
  // not make the store look outdated at its next use.
  std::optional<StoreMarks> marks = store_marks(*store);
  return StoreLease(std::make_unique<StoreLease::Held>(StoreLease::Held{std::move(*store), marks}));
}

ToolResult<std::optional<StoreLease>> existing_store(const EngineConfig& config) {
  // A returned reason means there is no usable database file. That is a success with an empty
  // optional, not an error, and the caller decides what it means.
  if (not_a_regular_file(database_path(config.resolved_home()))) return std::optional<StoreLease>();
  auto store = open_store(config);
  if (!store) return tl::unexpected(std::move(store).error());
  return std::optional<StoreLease>(std::move(*store));
}

ToolResult<jobs::model::Job> find_job(const ToolContext& context, JobStore& store, const std::string& job_id) {
  auto job = store.get(context.auth.tenant, job_id);
  if (!job) return tl::unexpected(store_error(job.error(), job_id));
  // The store reports a missing job as an empty result rather than an error, so it needs its own
  // test.
  if (!*job) return tl::unexpected(unknown_job(job_id));
  return std::move(**job);
}

// A missing database and a missing job give the same unknown_job answer. The lease is returned
// with the job, so the caller can go on working in the same store and it goes back to the pool
// only when FoundJob is gone.
ToolResult<FoundJob> existing_job(const ToolContext& context, const std::string& job_id) {
  auto store = existing_store(context.config);
  if (!store) return tl::unexpected(std::move(store).error());
  if (!*store) return tl::unexpected(unknown_job(job_id));
  auto job = find_job(context, *store->value(), job_id);
  if (!job) return tl::unexpected(std::move(job).error());
  return FoundJob{std::move(**store), std::move(*job)};
}

namespace args {

ToolResult<std::string> required_text(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = member(arguments, key);
  // A missing key, a value of another type and an empty text are all refused with the same
  // message. Text is not trimmed, so a single space passes.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return tl::unexpected(ControlError{ErrorCode::InvalidParams, std::string(key) + " is required"});
  }
  return value->get<std::string>();
}

std::optional<std::uint64_t> optional_count(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = member(arguments, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Parsed JSON stores 5 as unsigned, but a value built in code from an int is signed, hence the
  // second test. -1, 2.0 and "5" all give none.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Unlike required_text, an empty text is returned as it is, so callers must expect "".
std::optional<std::string> optional_text(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = member(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool optional_flag(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = member(arguments, key);
  // Only a JSON true counts; 1 and "true" read as false, just like a missing key.
  return value && value->is_boolean() && value->get<bool>();
}

// True also for a key whose value is null, which the readers above treat like a missing one.
bool has_key(const nlohmann::json& arguments, std::string_view key) { return member(arguments, key) != nullptr; }

std::uint64_t page_limit(const nlohmann::json& arguments, std::string_view key, std::uint64_t fallback,
                         std::uint64_t maximum) {
  const std::optional<std::uint64_t> count = optional_count(arguments, key);
  if (!count) return fallback;
  // With fallback 20 and maximum 200: a missing or negative count gives 20, 0 gives 1, 50 stays 50
  // and 500 gives 200. The fallback itself is not held to the maximum.
  if (*count == 0) return 1;
  return *count > maximum ? maximum : *count;
}

}  // namespace args

}  // namespace corvandel::mcp_server::maint_tools
