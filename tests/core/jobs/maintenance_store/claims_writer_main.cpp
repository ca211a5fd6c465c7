// The other process of the maintenance store's lock test: tries once,
// without waiting, to commit a change to the claims database, and prints
// "committed" or "locked out".
//
//   maintenance_claims_writer <database file>
#include <any>
#include <cstdio>
#include <string>

#include <sqlite3.h>

#include "core/base/util/sqlite.h"
#include "tests/support/helper_program.h"

int main(int argc, char** argv) {
  using namespace corvandel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: maintenance_claims_writer <database file>\n");
    return 2;
  }
  util::SqliteOpenOptions options;
  options.create = false;
  options.busy_timeout = std::chrono::milliseconds(0);
  util::Database db = corvandel::testing::check(util::Database::open(argv[1], options), "open");
  // The commit needs every other process's shared lock gone.
  Result<void> committed = db.exec("BEGIN IMMEDIATE; PRAGMA user_version = 7; COMMIT;");
  if (committed) {
    std::printf("committed\n");
    return 0;
  }
  for (const std::any* cause : committed.error().causes()) {
    const auto* sqlite = std::any_cast<util::SqliteError>(cause);
    if (sqlite != nullptr && sqlite->primary() == SQLITE_BUSY) {
      std::printf("locked out\n");
      return 0;
    }
  }
  testing::die("commit", committed.error());
}
