#include "core/base/util/sqlite.h"

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"

namespace corvandel::util {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the database's files look like from outside: a commit by any
// connection changes the WAL's (or, without one, the file's) size or time.
struct FileMarks {
  std::array<std::int64_t, 6> marks{};
  bool operator==(const FileMarks&) const = default;
};

// The wait of one connection through other connections' locks: SQLite's
// busy handler within one try, and the tries again where SQLite gives up
// at once (a read lock that cannot become a write lock without risking a
// deadlock, a WAL snapshot gone stale). The limit counts from the last
// commit another connection made: writers queued behind each other wait
// their turn, and only a lock kept without progress fails. Used by one
// thread at a time, as its connection is.
struct LockWait {
  milliseconds limit{0};
  // The database file; empty for a temporary one, whose waits count from
  // their start.
  std::string file;
  // Which file it was when the connection opened.
  std::optional<FileIdentity> identity;
  // A wait around SQLite's own tries is under way: their busy handler
  // continues it rather than starting another.
  bool around = false;
  Clock::time_point quiet_since;
  FileMarks seen;
  // Only spreads pauses apart: the clock and the address differ enough
  // between processes and connections.
  std::minstd_rand random{static_cast<std::uint_fast32_t>(Clock::now().time_since_epoch().count() ^
                                                          reinterpret_cast<std::uintptr_t>(this))};

  void start(Clock::time_point now) {
    quiet_since = now;
    seen = marks();
  }

  // The wait left before the lock counts as kept.
  milliseconds left(Clock::time_point now) {
    const FileMarks current = marks();
    if (current != seen) {
      seen = current;
      quiet_since = now;
    }
    return limit - std::chrono::duration_cast<milliseconds>(now - quiet_since);
  }

 private:
  FileMarks marks() const {
    FileMarks found;
    if (file.empty()) return found;
    std::size_t next = 0;
    for (const std::string& name : {file, file + "-wal"}) {
      struct stat info {};
      if (::stat(name.c_str(), &info) == 0) {
        found.marks[next] = static_cast<std::int64_t>(info.st_size);
        found.marks[next + 1] = static_cast<std::int64_t>(info.st_mtim.tv_sec);
        found.marks[next + 2] = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
      }
      next += 3;
    }
    return found;
  }
};

namespace {

// SQLITE_LOCKED is left out: without a shared cache it is a conflict
// inside one connection, which no wait resolves.
bool is_busy_code(int code) { return (code & 0xff) == SQLITE_BUSY; }

// The extended code of the SQLite cause nearest the outermost message.
std::optional<int> extended_code(const Error& error) {
  for (const std::any* cause : error.causes()) {
    if (const auto* sqlite = std::any_cast<SqliteError>(cause)) return sqlite->code;
  }
  return std::nullopt;
}

std::optional<int> primary_code(const Error& error) {
  std::optional<int> code = extended_code(error);
  if (code) return *code & 0xff;
  return code;
}

// Short pauses with a random part: a process that takes the lock again
// the moment it lets it go would otherwise starve those that sleep longer.
milliseconds busy_pause(LockWait& wait, int count) {
  const milliseconds base(1 << std::min(count, 4));  // 1, 2, 4, 8, then 16 ms
  std::uniform_int_distribution<int> spread(0, static_cast<int>(base.count()));
  return base + milliseconds(spread(wait.random));
}

int on_busy(void* arg, int count) {
  auto& wait = *static_cast<LockWait*>(arg);
  const Clock::time_point now = Clock::now();
  if (count == 0 && !wait.around) wait.start(now);
  const milliseconds left = wait.left(now);
  if (left <= milliseconds(0)) return 0;
  std::this_thread::sleep_for(std::min(busy_pause(wait, count), left));
  return 1;
}

Error sqlite_error(int code, std::string message) {
  return Error::with_cause(SqliteError{code}, std::move(message));
}

std::string database_name(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name == nullptr || *name == '\0' ? std::string("a temporary database") : std::string(name);
}

std::string duration_text(milliseconds wait) {
  if (wait < std::chrono::seconds(1)) return std::to_string(wait.count()) + " ms";
  const auto seconds = (wait.count() + 500) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A lock held past every wait, in words a user understands.
Error kept_lock(int code, sqlite3* db, const LockWait& wait) {
  return sqlite_error(code, "Another Corvandel process kept " + database_name(db) + " locked for " +
                                duration_text(wait.limit) + "; try again in a moment");
}

// The database files a statement of this process found damaged, with the
// damage: the next open of the store sets one aside even where the quick
// check sees nothing wrong (an index that disagrees with its table).
struct DamageFound {
  std::mutex mutex;
  std::vector<std::pair<FileIdentity, Error>> files;
};

DamageFound& damage_found() {
  static DamageFound found;
  return found;
}

void remember_damage(const LockWait& wait, const Error& error) {
  if (!wait.identity || !is_damaged_database(error)) return;
  DamageFound& found = damage_found();
  std::lock_guard lock(found.mutex);
  for (const auto& [identity, damage] : found.files) {
    if (identity == *wait.identity) return;
  }
  found.files.emplace_back(*wait.identity, error);
}

// Once the file is set aside, its inode may serve a new file some day.
void forget_damage(const FileIdentity& file) {
  DamageFound& found = damage_found();
  std::lock_guard lock(found.mutex);
  std::erase_if(found.files, [&](const auto& entry) { return entry.first == file; });
}

std::optional<Error> damage_found_in(const FileIdentity& file) {
  DamageFound& found = damage_found();
  std::lock_guard lock(found.mutex);
  for (const auto& [identity, damage] : found.files) {
    if (identity == file) return damage;
  }
  return std::nullopt;
}

// The files this process's quick check found whole, as they then stood.
// One unchanged since (the same file, size and modification time) is not
// read through again at its next open: every command opens its store, and
// the check reads the whole file. A change brings the check back, and
// damage a statement meets sets the file aside all the same.
struct Stamp {
  FileIdentity identity;
  off_t size = 0;
  struct timespec modified {};

  bool operator==(const Stamp& other) const {
    return identity == other.identity && size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct CheckedWhole {
  std::mutex mutex;
  std::vector<Stamp> files;
};

CheckedWhole& checked_whole() {
  static CheckedWhole checked;
  return checked;
}

Stamp stamp_of(const struct stat& status) { return Stamp{identity_of(status), status.st_size, status.st_mtim}; }

bool found_whole(const struct stat& status) {
  CheckedWhole& checked = checked_whole();
  std::lock_guard lock(checked.mutex);
  return std::find(checked.files.begin(), checked.files.end(), stamp_of(status)) != checked.files.end();
}

void remember_whole(const struct stat& status) {
  const Stamp stamp = stamp_of(status);
  CheckedWhole& checked = checked_whole();
  std::lock_guard lock(checked.mutex);
  std::erase_if(checked.files, [&](const Stamp& known) { return known.identity == stamp.identity; });
  checked.files.push_back(stamp);
}

// The connection's last error: its message and extended code; a lock held
// past every wait in words a user understands.
Error last_error(sqlite3* db, const LockWait* wait = nullptr) {
  const int code = sqlite3_extended_errcode(db);
  if (wait != nullptr && is_busy_code(code)) return kept_lock(code, db, *wait);
  Error error = sqlite_error(code, sqlite3_errmsg(db));
  if (wait != nullptr) remember_damage(*wait, error);
  return error;
}

// Runs `attempt` (a SQLite call giving a result code) again after a pause
// while it answers that the database is locked, until the connection's
// wait is spent. Only for what can be tried again whole: a statement
// outside a transaction, a transaction's begin or commit.
template <class Attempt>
int through_locks(LockWait& wait, Attempt&& attempt) {
  wait.start(Clock::now());
  wait.around = true;
  Backoff backoff(milliseconds(2), milliseconds(64));
  int rc = SQLITE_OK;
  for (;;) {
    rc = attempt();
    if (!is_busy_code(rc)) break;
    const milliseconds left = wait.left(Clock::now());
    if (left <= milliseconds(0)) break;
    std::this_thread::sleep_for(std::min(backoff.next(), left));
  }
  wait.around = false;
  return rc;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A pragma name: a word, optionally prefixed by a schema ("main.journal_mode").
bool is_pragma_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot != std::string_view::npos) return is_pragma_name(name.substr(0, dot)) && is_pragma_name(name.substr(dot + 1));
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0) return false;
  for (char c : name) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

// A pragma value: a word or a number, signed or not ("WAL", "-2000").
bool is_pragma_value(std::string_view value) {
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) value.remove_prefix(1);
  if (value.empty()) return false;
  for (char c : value) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

bool starts_with_word(std::string_view sql, std::string_view word) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())) != 0) sql.remove_prefix(1);
  if (sql.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[i])) != word[i]) return false;
  }
  return sql.size() == word.size() || !is_word_char(sql[word.size()]);
}

bool starts_with_word(const char* sql, std::string_view word) {
  return sql != nullptr && starts_with_word(std::string_view(sql), word);
}

bool changes_schema(const char* sql) {
  return starts_with_word(sql, "CREATE") || starts_with_word(sql, "DROP") || starts_with_word(sql, "ALTER");
}

// A statement that can be tried again whole when the database is locked:
// outside a transaction nothing of it has happened yet, and a COMMIT (or
// END) that found the database locked leaves its transaction open.
bool can_try_again(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_get_autocommit(db) != 0) return true;
  const char* sql = sqlite3_sql(stmt);
  return starts_with_word(sql, "COMMIT") || starts_with_word(sql, "END");
}

}  // namespace

bool is_busy(const Error& error) { return primary_code(error) == SQLITE_BUSY; }

bool is_damaged_database(const Error& error) {
  const std::optional<int> code = primary_code(error);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool is_passing(const Error& error) {
  const int code = extended_code(error).value_or(SQLITE_OK);
  // A file moved or replaced under the connection stays so.
  if (code == SQLITE_READONLY_DBMOVED) return false;
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
      return true;
    default:
      return false;
  }
}

milliseconds Backoff::next() {
  milliseconds pause = first_;
  for (int i = 0; i < tries_ && pause < longest_; ++i) pause *= 2;
  if (pause < longest_) ++tries_;
  return std::min(pause, longest_);
}

// ---- the statement cache ----

// Statements a connection prepared, kept by their text for the next
// prepare of the same text: preparing costs more than most reads of one
// row. A kept statement is reset with its parameters cleared, so it holds
// no lock and carries no value into its next use. Statements may be given
// back from another thread than the connection's, hence the mutex.
struct StatementCache {
  // Bounds what an idle connection holds; stores use a few dozen texts.
  static constexpr std::size_t kMostKept = 64;

  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    // Handed out and not given back yet.
    bool lent = false;
    std::uint64_t last_used = 0;
  };

  // A kept statement of this text not in use, lent until given back.
  sqlite3_stmt* take(std::string_view sql) {
    const std::lock_guard lock(mutex);
    for (Kept& kept : statements) {
      if (kept.lent || kept.sql != sql) continue;
      kept.lent = true;
      kept.last_used = ++uses;
      return kept.stmt;
    }
    return nullptr;
  }

  // Keeps a statement just prepared, lent; false when the cache is full
  // of statements in use.
  bool keep(std::string_view sql, sqlite3_stmt* stmt) {
    const std::lock_guard lock(mutex);
    if (closed) return false;
    if (statements.size() >= kMostKept && !drop_least_used()) return false;
    statements.push_back({std::string(sql), stmt, true, ++uses});
    return true;
  }

  // Takes back a statement handed out; false when it is not kept (any
  // more), so the caller finalizes it. One whose last step failed is not
  // kept either.
  bool give_back(sqlite3_stmt* stmt) {
    const std::lock_guard lock(mutex);
    auto kept = std::find_if(statements.begin(), statements.end(), [&](const Kept& k) { return k.stmt == stmt; });
    if (kept == statements.end()) return false;
    if (closed || sqlite3_reset(stmt) != SQLITE_OK) {
      statements.erase(kept);
      return false;
    }
    sqlite3_clear_bindings(stmt);
    kept->lent = false;
    return true;
  }

  // Finalizes the statements not in use and forgets those in use, which
  // are finalized when given back.
  void clear() {
    const std::lock_guard lock(mutex);
    finalize_idle();
    statements.clear();
  }

  // Before the connection closes: nothing is kept from now on.
  void close() {
    const std::lock_guard lock(mutex);
    finalize_idle();
    statements.clear();
    closed = true;
  }

 private:
  void finalize_idle() {
    for (const Kept& kept : statements) {
      if (!kept.lent) sqlite3_finalize(kept.stmt);
    }
  }

  bool drop_least_used() {
    auto least = statements.end();
    for (auto it = statements.begin(); it != statements.end(); ++it) {
      if (!it->lent && (least == statements.end() || it->last_used < least->last_used)) least = it;
    }
    if (least == statements.end()) return false;
    sqlite3_finalize(least->stmt);
    statements.erase(least);
    return true;
  }

  std::mutex mutex;
  std::vector<Kept> statements;
  std::uint64_t uses = 0;
  bool closed = false;
};

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      wait_(std::move(other.wait_)),
      cache_(std::move(other.cache_)),
      under_way_(std::exchange(other.under_way_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    wait_ = std::move(other.wait_);
    cache_ = std::move(other.cache_);
    under_way_ = std::exchange(other.under_way_, false);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ == nullptr || !cache_->give_back(stmt_)) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return fail(last_error(db_));
  return {};
}

Result<int> Statement::parameter_index(std::string_view name) const {
  int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) return fail(sqlite_error(SQLITE_RANGE, "no SQL parameter named " + std::string(name)));
  return index;
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL rather than an empty blob.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(std::string_view name) { return bind_null(TRY(parameter_index(name))); }

Result<void> Statement::bind_int64(std::string_view name, std::int64_t value) {
  return bind_int64(TRY(parameter_index(name)), value);
}

Result<void> Statement::bind_double(std::string_view name, double value) {
  return bind_double(TRY(parameter_index(name)), value);
}

Result<void> Statement::bind_text(std::string_view name, std::string_view value) {
  return bind_text(TRY(parameter_index(name)), value);
}

Result<void> Statement::bind_blob(std::string_view name, std::span<const std::uint8_t> value) {
  return bind_blob(TRY(parameter_index(name)), value);
}

Result<StepResult> Statement::step() {
  int rc = SQLITE_OK;
  if (!under_way_ && wait_ != nullptr && can_try_again(db_, stmt_)) {
    rc = through_locks(*wait_, [&] {
      int stepped = sqlite3_step(stmt_);
      if (is_busy_code(stepped)) sqlite3_reset(stmt_);
      return stepped;
    });
  } else {
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) {
    under_way_ = true;
    return StepResult::Row;
  }
  under_way_ = false;
  if (rc == SQLITE_DONE) return StepResult::Done;
  return fail(last_error(db_, wait_.get()));
}

Result<void> Statement::run() {
  if (TRY(step()) == StepResult::Row) {
    return fail(sqlite_error(SQLITE_MISUSE, "statement returned rows where none were expected"));
  }
  return {};
}

Result<void> Statement::reset() {
  under_way_ = false;
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(last_error(db_));
  return {};
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Statement::column_is_null(int column) const { return column_type(column) == ColumnType::Null; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, column));
}

// ---- typed columns ----

namespace {

std::string_view storage_class_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null: return "Null";
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
  }
  return "Null";
}

Error invalid_column_type(const Statement& row, int column) {
  return Error::msg("Invalid column type " + std::string(storage_class_name(row.column_type(column))) +
                    " at index: " + std::to_string(column));
}

}  // namespace

Result<std::string> text_column(const Statement& row, int column) {
  if (row.column_type(column) != ColumnType::Text) return fail(invalid_column_type(row, column));
  return row.column_text(column);
}

// The optional readers ask for the storage class once: each question takes
// the connection's lock, and listings read many optional columns.
Result<std::optional<std::string>> optional_text_column(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case ColumnType::Null: return std::optional<std::string>();
    case ColumnType::Text: return std::optional<std::string>(row.column_text(column));
    default: return fail(invalid_column_type(row, column));
  }
}

Result<std::int64_t> integer_column(const Statement& row, int column) {
  if (row.column_type(column) != ColumnType::Integer) return fail(invalid_column_type(row, column));
  return row.column_int64(column);
}

Result<std::optional<std::int64_t>> optional_integer_column(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case ColumnType::Null: return std::optional<std::int64_t>();
    case ColumnType::Integer: return std::optional<std::int64_t>(row.column_int64(column));
    default: return fail(invalid_column_type(row, column));
  }
}

// ---- Database ----

namespace {

// SQLite's own Unix files with the path as given: its default resolves
// every link on the way by name, which would turn /proc/self/fd/<n> back
// into the folder's path.
constexpr const char* kPathAsGivenVfs = "corvandel-path-as-given";

int path_as_given(sqlite3_vfs*, const char* path, int size, char* out) {
  const std::size_t length = std::strlen(path);
  if (path[0] != '/' || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, length + 1);
  return SQLITE_OK;
}

Result<void> register_path_as_given() {
  static const int registered = [] {
    sqlite3_vfs* unix_files = sqlite3_vfs_find("unix");
    if (unix_files == nullptr) return SQLITE_ERROR;
    static sqlite3_vfs as_given = *unix_files;
    as_given.zName = kPathAsGivenVfs;
    as_given.xFullPathname = path_as_given;
    return sqlite3_vfs_register(&as_given, 0);
  }();
  if (registered != SQLITE_OK) return fail(sqlite_error(registered, sqlite3_errstr(registered)));
  return {};
}

// The file name as a URI that asks SQLite to open the WAL index for
// reading only. The path's bytes stand as they are but for the three a URI
// gives a meaning; "//" makes the authority empty, so a path that starts
// with "//" stays a path.
std::string read_only_index_uri(std::string_view name) {
  std::string uri = name.starts_with('/') ? "file://" : "file:";
  for (const char c : name) {
    switch (c) {
      case '%': uri += "%25"; break;
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      default: uri += c;
    }
  }
  return uri + "?readonly_shm=1";
}

// SQLite opens a read-only index only when it exists. Only beside a
// database file itself: a name that leads nowhere, or through a link,
// gets no stray file.
void make_index_file(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)create_private_file_if_missing(name + "-shm");
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, SqliteOpenOptions options) {
  return open_named(path.native(), nullptr, options);
}

Result<Database> Database::open_in(int folder, std::string_view name, SqliteOpenOptions options) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(sqlite_error(SQLITE_CANTOPEN, "not a file name: " + std::string(name)));
  }
  TRY(register_path_as_given());
  return open_named("/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name), kPathAsGivenVfs, options);
}

Result<Database> Database::open_named(const std::string& name, const char* vfs, SqliteOpenOptions options) {
  if (name.find('\0') != std::string::npos) return fail(sqlite_error(SQLITE_CANTOPEN, "path contains a NUL byte"));
  int flags = SQLITE_OPEN_EXRESCODE;
  std::string opened = name;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
    if (options.read_only_index) {
      flags |= SQLITE_OPEN_URI;
      opened = read_only_index_uri(name);
      make_index_file(name);
    }
  } else {
    flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  }
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(opened.c_str(), &raw, flags, vfs);
  Database db(raw, std::make_shared<LockWait>());  // closes the handle on every path
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return fail(sqlite_error(rc, sqlite3_errstr(rc)));
    return fail(last_error(raw));
  }
  if (const char* file = sqlite3_db_filename(raw, "main"); file != nullptr && *file != '\0') {
    db.wait_->file = file;
    db.wait_->identity = file_identity(file);
  }
  sqlite3_extended_result_codes(raw, 1);
  TRY(db.set_busy_timeout(options.busy_timeout));
  return db;
}

Database::Database(sqlite3* db, std::shared_ptr<LockWait> wait)
    : db_(db), wait_(std::move(wait)), cache_(std::make_shared<StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), wait_(std::move(other.wait_)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    wait_ = std::move(other.wait_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

// close_v2 defers the close until statements still in use are finalized;
// they keep the wait their busy handler points to.
void Database::close() {
  if (cache_) cache_->close();
  sqlite3_close_v2(db_);
}

Result<bool> Database::run(sqlite3* db, const std::shared_ptr<LockWait>& wait, std::string_view sql) {
  bool schema_changed = false;
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &tail);
    if (rc != SQLITE_OK) return fail(last_error(db, wait.get()));
    if (tail == nullptr || tail <= next) tail = end;
    next = tail;
    if (raw == nullptr) continue;  // whitespace or a comment
    Statement statement(db, raw, wait);
    schema_changed = schema_changed || changes_schema(sqlite3_sql(raw));
    while (TRY(statement.step()) == StepResult::Row) {
    }
  }
  return schema_changed;
}

// Statements prepared before a schema change this connection made would
// each be prepared again by SQLite on their next step; they go at once.
Result<void> Database::exec(std::string_view sql) {
  auto schema_changed = run(db_, wait_, sql);
  if (cache_ != nullptr && (!schema_changed || *schema_changed)) cache_->clear();
  if (!schema_changed) return fail(std::move(schema_changed).error());
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (sql.empty()) return fail(sqlite_error(SQLITE_MISUSE, "empty SQL statement"));
  if (cache_ == nullptr) return prepare_new(sql);
  if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(db_, kept, wait_, cache_);
  Statement stmt = TRY(prepare_new(sql));
  if (!starts_with_word(sql, "PRAGMA") && cache_->keep(sql, stmt.stmt_)) stmt.cache_ = cache_;
  return stmt;
}

Result<Statement> Database::prepare_new(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return fail(last_error(db_, wait_.get()));
  Statement stmt(db_, raw, wait_);
  if (raw == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "empty SQL statement"));

  // Whatever follows must be whitespace or comments, which prepare to nothing.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  sqlite3_stmt* extra = nullptr;
  rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
  Statement extra_stmt(db_, extra, nullptr);
  if (rc != SQLITE_OK || extra != nullptr) {
    return fail(sqlite_error(SQLITE_MISUSE, "more than one SQL statement given to prepare"));
  }
  return stmt;
}

std::chrono::milliseconds Database::busy_timeout() const { return wait_->limit; }

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  wait_->limit = timeout;
  if (sqlite3_busy_handler(db_, on_busy, wait_.get()) != SQLITE_OK) return fail(last_error(db_));
  return {};
}

Result<std::string> Database::pragma(std::string_view name, std::string_view value) {
  if (!is_pragma_name(name)) return fail(sqlite_error(SQLITE_MISUSE, "invalid pragma name: " + std::string(name)));
  std::string sql = "PRAGMA " + std::string(name);
  if (!value.empty()) {
    if (!is_pragma_value(value)) {
      return fail(sqlite_error(SQLITE_MISUSE, "invalid pragma value: " + std::string(value)));
    }
    sql += " = " + std::string(value);
  }
  Statement stmt = TRY(prepare(sql));
  if (TRY(stmt.step()) == StepResult::Done || stmt.column_count() == 0) return std::string();
  std::string first = stmt.column_text(0);
  // Some pragmas (e.g. wal_checkpoint) report one row; finish them.
  while (TRY(stmt.step()) == StepResult::Row) {
  }
  return first;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----

// One file's gate for this process's writers. A semaphore rather than a
// mutex: a transaction may end on another thread than the one it began on.
struct WriterGate {
  std::binary_semaphore free{1};
  // The thread whose turn it is: a second transaction it begins on the
  // same file meanwhile waits for SQLite's lock alone, as before, rather
  // than for itself.
  std::atomic<std::thread::id> holder{};
};

struct WriterTurn {
  explicit WriterTurn(std::shared_ptr<WriterGate> taken) : gate(std::move(taken)) {}
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() {
    gate->holder = std::thread::id();
    gate->free.release();
  }
  std::shared_ptr<WriterGate> gate;
};

namespace {

// The gate of one file for this process's writers; kept while a turn or
// a waiter holds it.
std::shared_ptr<WriterGate> writer_gate(const std::string& file) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<WriterGate>> gates;
  const std::lock_guard lock(guard);
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<WriterGate>& slot = gates[file];
  std::shared_ptr<WriterGate> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriterGate>();
    slot = gate;
  }
  return gate;
}

// Waits for this process's turn at the file as for SQLite's lock: while
// the turn's holder commits, the wait goes on; a turn kept without
// progress fails as a kept lock does.
Result<std::unique_ptr<WriterTurn>> take_turn(sqlite3* db, LockWait& wait) {
  if (wait.file.empty()) return std::unique_ptr<WriterTurn>();
  std::shared_ptr<WriterGate> gate = writer_gate(wait.file);
  if (gate->holder == std::this_thread::get_id()) return std::unique_ptr<WriterTurn>();
  wait.start(Clock::now());
  while (!gate->free.try_acquire_for(milliseconds(20))) {
    if (wait.left(Clock::now()) <= milliseconds(0)) return fail(kept_lock(SQLITE_BUSY, db, wait));
  }
  gate->holder = std::this_thread::get_id();
  return std::make_unique<WriterTurn>(std::move(gate));
}

}  // namespace

Transaction::Transaction(sqlite3* db, std::shared_ptr<LockWait> wait, std::unique_ptr<WriterTurn> turn)
    : db_(db), wait_(std::move(wait)), turn_(std::move(turn)) {}

Result<Transaction> Transaction::begin(Database& db) {
  std::unique_ptr<WriterTurn> turn = TRY(take_turn(db.db_, *db.wait_));
  TRY(db.exec("BEGIN IMMEDIATE"));
  return Transaction(db.db_, db.wait_, std::move(turn));
}

Result<Transaction> Transaction::begin_deferred(Database& db) {
  TRY(db.exec("BEGIN DEFERRED"));
  return Transaction(db.db_, db.wait_, nullptr);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), wait_(std::move(other.wait_)), turn_(std::move(other.turn_)) {}

Transaction::~Transaction() {
  // SQLite may have rolled back already (some errors do); then there is
  // nothing left to undo.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    (void)Database::run(db_, nullptr, "ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  // A COMMIT that still finds the database locked after every wait leaves
  // the transaction open; the destructor then rolls it back.
  if (db_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "transaction already committed"));
  TRY(Database::run(db_, wait_, "COMMIT"));
  db_ = nullptr;
  turn_.reset();
  return {};
}

Result<bool> table_exists(Database& db, std::string_view name) {
  auto stmt = TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"));
  TRY(stmt.bind_text(1, name));
  TRY(stmt.step());
  return stmt.column_int64(0) != 0;
}

// ---- a store that cannot be opened ----

Error store_unavailable(std::string_view what, const std::filesystem::path& file, const Error& error) {
  std::string text = std::string(what) + " unavailable (" + path_text(file) + "): " + error.full_message();
  if (const auto* sqlite = error.find<SqliteError>()) return Error::with_cause(*sqlite, std::move(text));
  if (const IoError* io = error.io_error()) return Error::with_cause(*io, std::move(text));
  return Error::msg(std::move(text));
}

Result<void> check_database(const std::filesystem::path& file) {
  struct stat status;
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) return {};
  if (std::optional<Error> damage = damage_found_in(identity_of(status))) return fail(std::move(*damage));
  if (found_whole(status)) return {};
  SqliteOpenOptions options;
  options.create = false;
  options.no_follow = true;
  auto db = Database::open(file, options);
  Result<std::string> verdict = db ? db->pragma("quick_check") : Result<std::string>(fail(std::move(db).error()));
  if (!verdict) return is_damaged_database(verdict.error()) ? fail(std::move(verdict).error()) : Result<void>();
  if (*verdict != "ok") return fail(sqlite_error(SQLITE_CORRUPT, "quick check: " + *verdict));
  remember_whole(status);
  return {};
}

Result<void> set_aside_database(const std::filesystem::path& file, const Error& damage,
                                const std::optional<FileIdentity>& seen) {
  static constexpr std::string_view kSiblings[] = {"-journal", "-wal", "-shm"};
  auto aside = set_aside(file, seen, damage.full_message(), kSiblings);
  if (!aside) return fail(std::move(aside).error().context(damage.full_message()));
  if (seen) forget_damage(*seen);
  if (*aside) notice(set_aside_notice(**aside, "a new one was started"));
  return {};
}

}  // namespace corvandel::util
