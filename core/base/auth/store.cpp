/*
 * Opens the auth database and brings its schema up to date before handing out an AuthStore. open
 * works in a fixed order: private file, connection, foreign keys, version table, migrations,
 * owner's tenant row. Each step relies on those before it, and a failure in one ends the call.
 * open_existing puts a lookup in front, so a missing store stays missing.
 */
#include "core/base/auth/store.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/base/auth/context.h"
#include "core/base/auth/storage.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/time.h"

namespace corvandel::auth {

namespace fs = std::filesystem;

namespace store {

fs::path default_dir() { return util::corvandel_home() / "auth"; }

std::int64_t now_ms() { return std::max<std::int64_t>(0, util::now_unix_ms()); }

}  // namespace store

namespace {

// The CHECK allows a single row with id 1. It starts at version 0, and later opens leave it alone,
// so this text can run every time.
constexpr std::string_view kMetaSchema =
    "CREATE TABLE IF NOT EXISTS auth_meta (id INTEGER PRIMARY KEY CHECK(id=1), schema_version INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO auth_meta(id, schema_version) VALUES(1, 0);";

// SQLite leaves REFERENCES unchecked unless foreign keys are turned on for the connection, which
// open does before any migration runs.
constexpr std::string_view kTenantsKeysAudit =
    "CREATE TABLE IF NOT EXISTS tenants (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
    "disabled_at_ms INTEGER);"
    "CREATE TABLE IF NOT EXISTS api_keys (public_id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL REFERENCES tenants(id), "
    "kind TEXT NOT NULL CHECK(kind IN ('operator','tenant','machine')), label TEXT NOT NULL DEFAULT '', "
    "secret_sha256 TEXT NOT NULL, scopes TEXT NOT NULL, created_at_ms INTEGER NOT NULL, expires_at_ms INTEGER, "
    "revoked_at_ms INTEGER, last_used_at_ms INTEGER, rotated_from TEXT);"
    "CREATE INDEX IF NOT EXISTS api_keys_by_tenant ON api_keys(tenant_id);"
    "CREATE TABLE IF NOT EXISTS audit (id INTEGER PRIMARY KEY AUTOINCREMENT, at_ms INTEGER NOT NULL, tenant_id TEXT, "
    "key_id TEXT, actor TEXT NOT NULL, event TEXT NOT NULL, target TEXT, outcome TEXT NOT NULL, request_id TEXT);";

constexpr std::string_view kGrantsAndOwners =
    "CREATE TABLE IF NOT EXISTS repo_grants (tenant_id TEXT NOT NULL REFERENCES tenants(id), repo TEXT NOT NULL, "
    "granted_at_ms INTEGER NOT NULL, granted_by TEXT NOT NULL, PRIMARY KEY(tenant_id, repo));"
    "CREATE TABLE IF NOT EXISTS provider_grants (tenant_id TEXT NOT NULL REFERENCES tenants(id), "
    "provider TEXT NOT NULL, granted_at_ms INTEGER NOT NULL, granted_by TEXT NOT NULL, "
    "PRIMARY KEY(tenant_id, provider));"
    "CREATE TABLE IF NOT EXISTS resource_owners (kind TEXT NOT NULL, resource_id TEXT NOT NULL, "
    "tenant_id TEXT NOT NULL REFERENCES tenants(id), created_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY(kind, resource_id));";

// Migration n is kMigrations[n - 1]; the schema version counts those applied.
constexpr std::string_view kMigrations[] = {kTenantsKeysAudit, kGrantsAndOwners};
// Adding a migration without raising kSchemaVersion, or the reverse, stops the build. migrate
// relies on this when it indexes the array up to that version.
static_assert(std::size(kMigrations) == kSchemaVersion);

Result<void> enforce_foreign_keys(util::Database& db) {
  TRY(db.exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;"));
  if (TRY(db.pragma("foreign_keys")) != "1") return fail("SQLite foreign keys must stay enabled");
  return {};
}

Result<std::int64_t> stored_version(util::Database& db) {
  auto stmt = TRY(db.prepare("SELECT schema_version FROM auth_meta WHERE id=1"));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail("auth_meta has no row");
  return stmt.column_int64(0);
}

Result<void> migrate(util::Database& db) {
  // Table changes and version updates commit together, so a failure halfway leaves the store at
  // its old version without half-made tables.
  auto transaction = TRY(util::Transaction::begin(db));  // rolled back unless committed
  const std::int64_t version = TRY(stored_version(db));
  if (version > kSchemaVersion) {
    return fail(fmt::format("auth store schema {} is newer than this corvandel ({}); upgrade corvandel", version,
                            kSchemaVersion));
  }
  // A new store at version 0 runs steps 1 and 2, a store at version 1 runs only kMigrations[1],
  // and one at version 2 runs none. A negative stored version counts as 0.
  for (std::int64_t next = std::max<std::int64_t>(version, 0) + 1; next <= kSchemaVersion; ++next) {
    TRY(db.exec(kMigrations[next - 1]));
    auto update = TRY(db.prepare("UPDATE auth_meta SET schema_version=?1 WHERE id=1"));
    TRY(update.bind_int64(1, next));
    TRY(update.run());
  }
  return transaction.commit();
}

Result<void> ensure_local_tenant(util::Database& db) {
  // This runs on every open; an existing row keeps its name and creation time.
  auto insert = TRY(db.prepare("INSERT OR IGNORE INTO tenants(id, name, created_at_ms) VALUES(?1, 'Local owner', ?2)"));
  TRY(insert.bind_text(1, kLocalTenant));
  TRY(insert.bind_int64(2, store::now_ms()));
  return insert.run();
}

}  // namespace

Result<AuthStore> AuthStore::open(const fs::path& directory) {
  const fs::path file = TRY(storage::private_db_path(directory));
  util::SqliteOpenOptions options;
  // private_db_path has already made the file with its private mode, so SQLite must not create one
  // itself. An empty file counts as an empty database.
  options.create = false;
  options.no_follow = true;
  // Another process may hold the database for a moment; this waits up to five seconds for it
  // instead of failing at once.
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto db = TRY(util::Database::open(file, options));
  TRY(enforce_foreign_keys(db));
  TRY(db.exec(kMetaSchema));
  TRY(migrate(db));
  TRY(ensure_local_tenant(db));
  return AuthStore(std::move(db));
}

Result<std::optional<AuthStore>> AuthStore::open_existing(const fs::path& directory) {
  if (!util::own_metadata(directory / storage::kDatabaseName)) return std::optional<AuthStore>();
  // Once the file is found, an error from open is passed on and not turned into "no store".
  return open(directory).map([](AuthStore store) { return std::optional<AuthStore>(std::move(store)); });
}

}  // namespace corvandel::auth
