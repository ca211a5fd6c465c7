#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/maintenance_store/maintenance_store.h"

namespace corvandel::automations::maintenance_store {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS maintenance_claim_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL CHECK (schema_version = 1)
);
INSERT OR IGNORE INTO maintenance_claim_meta (id, schema_version) VALUES (1, 1);
CREATE TABLE IF NOT EXISTS maintenance_claims (
  repository_id INTEGER NOT NULL CHECK (repository_id > 0),
  issue_number INTEGER NOT NULL CHECK (issue_number > 0),
  admitted_issue_digest TEXT NOT NULL CHECK (length(admitted_issue_digest) = 64),
  policy_version TEXT NOT NULL CHECK (length(policy_version) BETWEEN 1 AND 80),
  worker_id TEXT NOT NULL CHECK (length(worker_id) BETWEEN 1 AND 80),
  claimed_at_ms INTEGER NOT NULL CHECK (claimed_at_ms > 0),
  commit_sha TEXT NOT NULL DEFAULT '' CHECK (commit_sha = '' OR length(commit_sha) = 40 OR length(commit_sha) = 64),
  PRIMARY KEY (repository_id, issue_number, admitted_issue_digest, policy_version)
);
CREATE TABLE IF NOT EXISTS maintenance_attempts (
  repository_id INTEGER NOT NULL,
  issue_number INTEGER NOT NULL,
  admitted_issue_digest TEXT NOT NULL,
  policy_version TEXT NOT NULL,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  policy_revision TEXT NOT NULL CHECK (length(policy_revision) BETWEEN 1 AND 80),
  publish_intent TEXT NOT NULL CHECK (publish_intent IN ('none', 'requested')),
  head_sha TEXT NOT NULL CHECK (length(head_sha) = 40 OR length(head_sha) = 64),
  evidence_digest TEXT NOT NULL CHECK (length(evidence_digest) = 64),
  result TEXT NOT NULL CHECK (result IN ('uncertain', 'succeeded', 'failed')),
  PRIMARY KEY (repository_id, issue_number, admitted_issue_digest, policy_version, attempt_number),
  FOREIGN KEY (repository_id, issue_number, admitted_issue_digest, policy_version)
    REFERENCES maintenance_claims (repository_id, issue_number, admitted_issue_digest, policy_version)
);
)";

// The folder exists, is no link, and only this user may enter it. The
// mode is set through a descriptor opened without following a link, so a
// link swapped in after the check is refused rather than changed.
Result<void> make_private_folder(const fs::path& directory) {
  TRY(util::create_private_directories(directory));
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) return fail(Error::last_os());
  if (!S_ISDIR(status.st_mode)) return fail("Maintenance claim storage must be a real directory");
  util::UniqueFd folder = TRY(util::open_fd(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::fchmod(folder.get(), 0700) != 0) return fail(Error::last_os());
  return {};
}

// Creates the file when missing and checks what is there, not the path: a
// regular file with one link, owned by this user, left with mode 0600.
// Every tool call opens the store, on its own thread: without a descriptor
// of its own, the check keeps the locks of the others' transactions.
Result<void> make_private_file(const fs::path& file) {
  return util::prepare_private_file(file, "Maintenance claim database must be a private regular file");
}

Result<bool> has_commit_column(util::Database& db) {
  util::Statement columns = TRY(db.prepare("PRAGMA table_info(maintenance_claims)"));
  while (TRY(columns.step()) == util::StepResult::Row) {
    if (columns.column_text(1) == "commit_sha") return true;
  }
  return false;
}

// Claims tables written before commits were recorded lack the column. It
// is added under the write lock and looked for again there, so that two
// processes opening such a table at once add it once and both succeed.
Result<void> add_commit_column(util::Database& db) {
  if (TRY(has_commit_column(db))) return {};
  util::Transaction transaction = TRY(util::Transaction::begin(db));
  if (!TRY(has_commit_column(db))) {
    TRY(db.exec("ALTER TABLE maintenance_claims ADD COLUMN commit_sha TEXT NOT NULL DEFAULT ''"));
  }
  return transaction.commit();
}

Result<void> check_schema_version(util::Database& db) {
  util::Statement version = TRY(db.prepare("SELECT schema_version FROM maintenance_claim_meta WHERE id=1"));
  const bool supported = TRY(version.step()) == util::StepResult::Row &&
                         version.column_type(0) == util::ColumnType::Integer && version.column_int64(0) == 1;
  if (!supported) return fail("Unsupported maintenance claim schema");
  return {};
}

}  // namespace

Result<util::Database> open_private_connection(const fs::path& directory) {
  TRY(make_private_folder(directory));
  const fs::path file = TRY(util::canonical(directory)) / kDatabaseName;
  TRY(make_private_file(file));
  util::SqliteOpenOptions options;
  options.create = false;
  options.no_follow = true;
  options.busy_timeout = kBusyTimeout;
  util::Database db = TRY(util::Database::open(file, options));
  TRY(db.exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;"));
  if (TRY(db.pragma("foreign_keys")) != "1") return fail("SQLite foreign keys must stay enabled");
  TRY(db.exec(kSchema));
  TRY(add_commit_column(db));
  TRY(check_schema_version(db));
  return db;
}

}  // namespace corvandel::automations::maintenance_store
