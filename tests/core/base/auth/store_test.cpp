/*
 * Exercises the on-disk auth store through its public calls, then looks at the result with a
 * separate plain SQLite connection, so the store is not its own witness. The tests follow opening
 * first: creation, permissions, migration from an older schema, refusal of a newer one, links in
 * place of files, and several opens at once. Later ones plant rows by hand and read grants back.
 * Where a test edits the database directly, that connection is closed before the store is opened
 * again.
 */
#include "core/base/auth/store.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/auth/context.h"
#include "core/base/auth/storage.h"
#include "core/base/util/sqlite.h"
#include "tests/support/test_support.h"

namespace corvandel::auth {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::mode_of;
using corvandel::testing::TempDir;

// Opens the database file without going through AuthStore, so no migration or permission change
// runs. With create off, a missing file is an error instead of a new empty database. It throws
// because fatal test assertions cannot be used in a function that returns a value.
util::Database raw(const fs::path& directory) {
  auto db = util::Database::open(directory / "auth.sqlite3", {.create = false});
  if (!db) throw std::runtime_error(db.error().full_message());
  return std::move(*db);
}

// Reads the first column of the first row, so the query has to yield at least one row.
std::int64_t number(util::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  EXPECT_EQ(*stmt->step(), util::StepResult::Row) << sql;
  return stmt->column_int64(0);
}

// Lists tables and indexes alike, leaving out SQLite's own entries such as automatic indexes. The
// ordering lets callers compare against a fixed list.
std::vector<std::string> names_in_schema(util::Database& db) {
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (*stmt->step() == util::StepResult::Row) names.push_back(stmt->column_text(0));
  return names;
}

using TenantRow = std::tuple<std::string, std::string, std::int64_t>;

std::vector<TenantRow> tenants(util::Database& db) {
  auto stmt = db.prepare("SELECT id, name, created_at_ms FROM tenants ORDER BY id");
  std::vector<TenantRow> rows;
  while (*stmt->step() == util::StepResult::Row) {
    rows.emplace_back(stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2));
  }
  return rows;
}

// Reduces an open to one string, so success and each refusal can be compared the same way, also
// from other threads.
std::string open_error(const fs::path& directory) {
  auto store = AuthStore::open(directory);
  return store ? "opened" : store.error().message();
}

// Keep this sorted by name, since it is compared element by element with the ordered schema query.
const std::vector<std::string> kAllNames = {"api_keys",    "api_keys_by_tenant", "audit",          "auth_meta",
                                            "provider_grants", "repo_grants",    "resource_owners", "tenants"};

TEST(AuthStore, FreshFolderGetsPrivateStoreAtTheLatestVersionWithTheOwnersTenant) {
  TempDir temp;
  // Neither "home" nor "auth" exists yet, so opening has to create the parent folder as well.
  const fs::path directory = temp / "home/auth";
  // The clock is read on both sides of the open, so the tenant's creation time can be bounded
  // without knowing it exactly.
  const std::int64_t before = store::now_ms();
  ASSERT_TRUE(AuthStore::open(directory));
  const std::int64_t after = store::now_ms();

  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(mode_of(directory / "auth.sqlite3"), 0600u);
  util::Database db = raw(directory);
  EXPECT_EQ(number(db, "SELECT schema_version FROM auth_meta WHERE id=1"), 2);
  EXPECT_EQ(names_in_schema(db), kAllNames);
  const auto rows = tenants(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<0>(rows[0]), "local");
  EXPECT_EQ(std::get<1>(rows[0]), "Local owner");
  EXPECT_GE(std::get<2>(rows[0]), before);
  EXPECT_LE(std::get<2>(rows[0]), after);
}

TEST(AuthStore, ExistingFolderAndFileAreMadePrivate) {
  TempDir temp;
  const fs::path directory = temp / "auth";
  fs::create_directory(directory);
  ::chmod(directory.c_str(), 0755);
  // An empty file is a valid SQLite database without tables, so the open succeeds and the test is
  // left with the modes: 0755 must become 0700 and 0644 must become 0600.
  corvandel::testing::write_file(directory / "auth.sqlite3", "", 0644);
  ASSERT_TRUE(AuthStore::open(directory));
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(mode_of(directory / "auth.sqlite3"), 0600u);
}

TEST(AuthStore, ReopeningKeepsTheOneOwnerTenantAsItWas) {
  TempDir temp;
  ASSERT_TRUE(AuthStore::open(temp.path()));
  {
    util::Database db = raw(temp.path());
    // The value 42 marks the row. A reopen that replaced the tenant would put the current time
    // there, and one that added another would give two rows.
    ASSERT_TRUE(db.exec("UPDATE tenants SET created_at_ms=42 WHERE id='local'"));
  }
  ASSERT_TRUE(AuthStore::open(temp.path()));
  util::Database db = raw(temp.path());
  EXPECT_EQ(tenants(db), (std::vector<TenantRow>{{"local", "Local owner", 42}}));
}

// A store at version 1 without its audit table: running the first
// migration again would create it.
TEST(AuthStore, VersionOneStoreRunsOnlyTheSecondMigration) {
  TempDir temp;
  {
    auto db = util::Database::open(temp / "auth.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE auth_meta (id INTEGER PRIMARY KEY CHECK(id=1), schema_version INTEGER NOT NULL);"
        "INSERT INTO auth_meta VALUES(1, 1);"
        "CREATE TABLE tenants (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
        "disabled_at_ms INTEGER);"
        "INSERT INTO tenants VALUES('acme', 'Acme', 7, NULL);"));
  }
  ASSERT_TRUE(AuthStore::open(temp.path()));
  util::Database db = raw(temp.path());
  EXPECT_EQ(number(db, "SELECT schema_version FROM auth_meta WHERE id=1"), 2);
  // The two grant tables and resource_owners come from the second migration. The absent audit and
  // api_keys tables show that the first one did not run.
  EXPECT_EQ(names_in_schema(db), (std::vector<std::string>{"auth_meta", "provider_grants", "repo_grants",
                                                           "resource_owners", "tenants"}));
  const auto rows = tenants(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (TenantRow{"acme", "Acme", 7}));
  // Only the id is compared, because this row is added during the open and its time is not known
  // here.
  EXPECT_EQ(std::get<0>(rows[1]), "local");
}

TEST(AuthStore, NewerSchemaIsRefusedAndLeftUntouched) {
  TempDir temp;
  ASSERT_TRUE(AuthStore::open(temp.path()));
  {
    util::Database db = raw(temp.path());
    // Besides raising the version, this removes the tenant and a table, so any repair done before
    // the version check would show up as a change.
    ASSERT_TRUE(db.exec("UPDATE auth_meta SET schema_version=3; DELETE FROM tenants; DROP TABLE audit;"));
  }
  // The connection above is closed by its scope before the bytes are read, so the later comparison
  // sees only what the refused open did.
  const std::string before = corvandel::testing::read_file(temp / "auth.sqlite3");
  EXPECT_EQ(open_error(temp.path()), "auth store schema 3 is newer than this corvandel (2); upgrade corvandel");
  EXPECT_EQ(corvandel::testing::read_file(temp / "auth.sqlite3"), before);
  util::Database db = raw(temp.path());
  EXPECT_TRUE(tenants(db).empty());
}

// Every case starts beside a real store in "real"; the one opened is "auth".
TEST(AuthStore, LinksAndOtherFilesInPlaceOfTheStoreAreRefused) {
  using Plant = std::function<void(const fs::path& temp)>;
  // Builds a planting step that links the database path to the given target. The target is
  // captured by value because the step runs after this function has returned.
  const auto link_database_to = [](const char* target) -> Plant {
    return [target](const fs::path& temp) {
      fs::create_directory(temp / "auth");
      fs::create_symlink(temp / target, temp / "auth/auth.sqlite3");
    };
  };
  struct Case {
    const char* what;
    Plant plant;
    const char* expected;
  };
  const Case cases[] = {
      {"folder is a link to a real folder",
       [](const fs::path& temp) { fs::create_directory_symlink(temp / "real", temp / "auth"); },
       "Auth storage must be a real directory, not a symlink"},
      {"database is a link to a store", link_database_to("real/auth.sqlite3"),
       "Auth database must be a private regular file"},
      {"database is a dangling link", link_database_to("planted.sqlite3"),
       "Auth database must be a private regular file"},
      {"database is a folder", [](const fs::path& temp) { fs::create_directories(temp / "auth/auth.sqlite3"); },
       "Auth database must be a private regular file"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    // A real store is made first, so two of the links lead to something that would open normally.
    // The refusal must then come from the link itself and not from what it points to.
    ASSERT_TRUE(AuthStore::open(temp / "real"));
    c.plant(temp.path());
    EXPECT_EQ(open_error(temp / "auth"), c.expected) << c.what;
    // Creating a database through the dangling link would make its target appear here.
    // symlink_status looks at the path itself without following a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "planted.sqlite3"))) << c.what;
  }
}

// The result has two layers: an error, or a success that may hold no store. Having no database
// counts as success without a store, so only a real error fails the expectation.
bool store_found(const fs::path& directory) {
  auto store = AuthStore::open_existing(directory);
  EXPECT_TRUE(store) << (store ? "" : store.error().full_message());
  return store && store->has_value();
}

// Goes through no folder, an empty folder and a real store in turn. The first two must leave the
// disk as it was, without even creating the folder.
TEST(AuthStore, OpenExistingCreatesNothingWithoutADatabase) {
  TempDir temp;
  EXPECT_FALSE(store_found(temp / "auth"));
  EXPECT_FALSE(fs::exists(temp / "auth"));
  fs::create_directory(temp / "auth");
  EXPECT_FALSE(store_found(temp / "auth"));
  EXPECT_TRUE(fs::is_empty(temp / "auth"));
  ASSERT_TRUE(AuthStore::open(temp / "auth"));
  EXPECT_TRUE(store_found(temp / "auth"));
}

// The threads race to create and migrate one store. All of them must succeed, and the version and
// single tenant show that the losers found finished work instead of repeating it.
TEST(AuthStore, ConcurrentOpensOfAFreshFolderMigrateOnce) {
  TempDir temp;
  // The vector gets its full size up front, so each thread writes to its own element without a
  // lock. The values are read only after every join.
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes) {
    threads.emplace_back([&] { outcome = open_error(temp / "auth"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "opened");
  util::Database db = raw(temp / "auth");
  EXPECT_EQ(number(db, "SELECT schema_version FROM auth_meta"), 2);
  EXPECT_EQ(tenants(db).size(), 1u);
}

// A store holding the rows that `rows` inserts.
AuthStore store_with(const fs::path& directory, const char* rows) {
  // The first open creates the schema that the inserted rows need. The rows then go in over a
  // plain connection, which closes before the store is opened for the caller.
  EXPECT_TRUE(AuthStore::open(directory));
  {
    util::Database db = raw(directory);
    EXPECT_TRUE(db.exec(rows)) << rows;
  }
  return AuthStore::open(directory).value();
}

// The rows are inserted out of order, beta before acme and gemini before claude, so the expected
// lists depend on the sorting. No tenant means all tenants, and a tenant without grants, here
// "local", gives an empty list.
TEST(AuthStore, GrantsComeOrderedByTenantThenSubject) {
  TempDir temp;
  AuthStore store = store_with(temp.path(),
                               "INSERT INTO tenants VALUES('beta', 'Beta', 1, NULL), ('acme', 'Acme', 1, NULL);"
                               "INSERT INTO provider_grants VALUES('beta', 'codex', 30, 'ops'),"
                               " ('acme', 'gemini', 20, 'ops'), ('acme', 'claude', 10, 'root');"
                               "INSERT INTO repo_grants VALUES('beta', 'o/r', 5, 'ops');");
  struct Case {
    GrantTable table;
    std::optional<std::string> tenant;
    std::vector<Grant> expected;
  };
  const Case cases[] = {
      {GrantTable::Providers,
       std::nullopt,
       {{"acme", "claude", 10, "root"}, {"acme", "gemini", 20, "ops"}, {"beta", "codex", 30, "ops"}}},
      {GrantTable::Providers, "beta", {{"beta", "codex", 30, "ops"}}},
      {GrantTable::Providers, "local", {}},
      {GrantTable::Repos, std::nullopt, {{"beta", "o/r", 5, "ops"}}},
  };
  for (const auto& c : cases) {
    auto grants = store.grants(c.table, c.tenant);
    ASSERT_TRUE(grants) << grants.error().full_message();
    EXPECT_EQ(*grants, c.expected) << c.tenant.value_or("every tenant");
  }
}

// SQLite can keep the text 'soon' in a number column, so the type has to be checked on reading.
// The valid claude row is not returned on its own, because a partial list would look complete.
TEST(AuthStore, OneUnreadableGrantRowFailsTheWholeList) {
  TempDir temp;
  AuthStore store = store_with(temp.path(),
                               "INSERT INTO tenants VALUES('acme', 'Acme', 1, NULL);"
                               "INSERT INTO provider_grants VALUES('acme', 'claude', 10, 'root'),"
                               " ('acme', 'codex', 'soon', 'ops');");
  auto grants = store.grants(GrantTable::Providers, "acme");
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error().message(), "unreadable grant row: granted_at_ms has the wrong type");
}

TEST(AuthStore, DefaultFolderAndTheOwnersContextFollowTheCorvandelHome) {
  TempDir temp;
  {
    corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (temp / "ch").string());
    EXPECT_EQ(store::default_dir(), temp / "ch/auth");
    const AuthContext owner = AuthContext::local_owner({Permission{"jobs:read"}});
    EXPECT_EQ(owner.tenant, "local");
    EXPECT_EQ(owner.scopes, (std::vector<Permission>{{"jobs:read"}}));
    EXPECT_EQ(owner.store_dir, temp / "ch/auth");
    EXPECT_FALSE(owner.correlation_id);
    EXPECT_EQ(owner.actor(), "local-operator");
  }
  // The block above has ended, so its override is gone. With CORVANDEL_HOME unset the default
  // falls back to a .corvandel folder under HOME.
  corvandel::testing::ScopedEnv unset("CORVANDEL_HOME", std::nullopt);
  corvandel::testing::ScopedEnv home("HOME", temp.path().string());
  EXPECT_EQ(store::default_dir(), temp / ".corvandel/auth");
}

TEST(AuthContext, ActorNamesEachKindOfCaller) {
  // An access key is named by its public id, while a join shows only the word and leaves its
  // secret text out of the actor name.
  const std::vector<std::pair<Principal, std::string>> cases = {
      {principal::LocalOperator{}, "local-operator"},
      {principal::LegacyToken{}, "legacy-token"},
      {principal::AccessKey{"0123456789ab"}, "key:0123456789ab"},
      {principal::Join{"room secret"}, "join"},
  };
  for (const auto& [who, actor] : cases) {
    AuthContext context = AuthContext::local_owner({});
    context.principal = who;
    EXPECT_EQ(context.actor(), actor);
  }
}

}  // namespace
}  // namespace corvandel::auth
