/*
 * Runs the usage store against real SQLite files in a temporary folder: opening, validation,
 * upserts, listing, deletion, running totals and change detection. The Store fixture opens a fresh
 * database for each test, event() supplies a minimal acceptable event, and tests vary one part of
 * it. Where a state cannot be reached through the store's methods used here, such as an excluded
 * row, a second connection from raw() writes it with plain SQL. Totals are checked against
 * summed(), which recomputes them from the listing, so the two ways of counting must agree after
 * every step.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/util/sqlite.h"
#include "core/spend/usage_analytics/usage_analytics.h"
#include "core/spend/usage_analytics/usage_analytics_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::usage_analytics {
namespace {

using corvandel::testing::mode_of;

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// A second connection to the file, as another process would have.
util::Database raw(const fs::path& path) {
  // Throws on failure, so a test ends there instead of using a missing connection. Called inline,
  // as in raw(path).exec(...), the connection lives only for that statement.
  auto db = util::Database::open(path);
  if (!db) throw std::runtime_error(db.error().full_message());
  return std::move(*db);
}

std::vector<std::string> column_names(util::Database& db, const std::string& table) {
  // The table name is pasted into the SQL, so pass only fixed names. Rows come in the order the
  // columns were declared, which lets the schema test pin the order too.
  auto statement = db.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  EXPECT_TRUE(statement);
  std::vector<std::string> names;
  while (*statement->step() == util::StepResult::Row) names.push_back(statement->column_text(0));
  return names;
}

// Expects at least one row and reads the first column of the first one as text, so an integer 1
// comes back as "1".
std::string single_text(util::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  EXPECT_EQ(*statement->step(), util::StepResult::Row) << sql;
  return statement->column_text(0);
}

// Owns the temporary folder, a project folder and one open store per test. The folders above
// db_path_ are not made here, so opening the store has to create them.
class Store : public ::testing::Test {
 protected:
  Store() {
    // Events whose project path does not exist are refused, so the folder must be there before any
    // upsert.
    fs::create_directories(project_);
    auto opened = UsageStore::open(db_path_);
    EXPECT_TRUE(opened) << opened.error().full_message();
    store_.emplace(std::move(*opened));
  }

  // Builds the smallest event the store accepts, with tokens, model and cost left unset. Source
  // and session together identify a row: calling this twice with the same pair addresses the same
  // row, whatever the time.
  UsageEvent event(std::string source, std::string session, std::int64_t time = 100) const {
    UsageEvent e;
    e.project_path = project_.string();
    e.session_id = std::move(session);
    e.provider = "claude";
    e.occurred_at_unix = time;
    e.source = std::move(source);
    e.parser_version = "1";
    return e;
  }

  // A failed listing is reported and then read as empty, so the test goes on. With the default
  // filter, excluded rows are left out.
  std::vector<UsageEvent> list(UsageFilter filter = {}) {
    auto events = store_->list(filter);
    EXPECT_TRUE(events) << events.error().full_message();
    return events ? *events : std::vector<UsageEvent>{};
  }

  // Members are built in declaration order and destroyed in reverse: the paths below need dir_
  // first, and store_, being last, is gone before the folder object.
  TempDir dir_;
  fs::path project_ = dir_ / "project";
  fs::path db_path_ = dir_ / "data" / "usage-analytics" / "usage.db";
  std::optional<UsageStore> store_;
};

TEST_F(Store, OpenMakesAPrivateWalDatabaseWithTheExactSchema) {
  EXPECT_EQ(mode_of(db_path_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(db_path_), 0600u);
  util::Database db = raw(db_path_);
  EXPECT_EQ(single_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(column_names(db, "usage_events"),
            (std::vector<std::string>{"id", "project_path", "chat_id", "session_id", "corvandel_session_id", "run_id",
                                      "provider", "model", "profile_id", "occurred_at_unix", "source",
                                      "parser_version", "input_tokens", "output_tokens", "cache_read_tokens",
                                      "cache_write_tokens", "cost_kind", "cost_amount_micros", "cost_currency",
                                      "cost_source", "excluded"}));
  EXPECT_EQ(column_names(db, "usage_prices"),
            (std::vector<std::string>{"cli", "model_id", "effective_from", "effective_until", "currency",
                                      "input_per_million", "output_per_million", "cache_read_per_million",
                                      "cache_write_per_million", "source", "is_override"}));
  // The subquery sorts the names before they are joined, giving a fixed string. Indexes that
  // SQLite creates by itself for keys are left out.
  EXPECT_EQ(single_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='index' "
                            "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name)"),
            "usage_events_project,usage_events_time,usage_prices_lookup");
  // The database's own checks back the rules up.
  EXPECT_FALSE(db.exec("INSERT INTO usage_events (id, project_path, session_id, provider, occurred_at_unix, source, "
                       "parser_version, cost_kind, cost_currency) VALUES ('x', '/', 's', 'p', 1, 'src', '1', "
                       "'unknown', 'USD')"));
  // Values go by position, so this relies on the column order checked above. A price effective
  // from 10 until 10 would cover no time at all.
  EXPECT_FALSE(db.exec("INSERT INTO usage_prices VALUES ('c', 'm', 10, 10, 'USD', 1, 1, 1, 1, 's', 0)"));
}

TEST_F(Store, OpenRefusesPathsItMustNotUseAndLeavesThemAlone) {
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "linked-folder");
  write_file(dir_ / "target.db", "keep");
  // The link points at an existing file, so following it would open target.db itself; its content
  // is compared at the end.
  fs::create_symlink(dir_ / "target.db", dir_ / "real" / "linked.db");
  fs::create_directories(dir_ / "real" / "folder.db");
  struct Case {
    fs::path path;
    std::string message;
  };
  // The paths fail for different reasons: no usable file name, a parent folder that is a symlink,
  // a file that is a symlink, and a folder where the file should be.
  const Case cases[] = {
      {"/", "Usage analytics database path must include a file name"},
      {dir_ / "real" / "..", "Usage analytics database path must include a file name"},
      {dir_ / "linked-folder" / "usage.db", "Usage analytics storage must be a real directory"},
      {dir_ / "real" / "linked.db", "Usage analytics database must be a regular file"},
      {dir_ / "real" / "folder.db", "Usage analytics database must be a regular file"},
  };
  for (const Case& c : cases) {
    auto opened = UsageStore::open(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().message(), c.message) << c.path;
  }
  // linked-folder leads to real, so a usage.db here would mean that the symlinked parent had been
  // followed.
  EXPECT_FALSE(fs::exists(dir_ / "real" / "usage.db"));
  EXPECT_EQ(read_file(dir_ / "target.db"), "keep");
}

// A damaged store is kept byte for byte under another name, and a new,
// empty one takes its place.
TEST_F(Store, ACorruptDatabaseIsSetAsideKeptAndANewOneStarted) {
  // SQLite files begin with a fixed header that these 4096 bytes lack, so the file cannot be read
  // as a database.
  const std::string garbage(4096, 'x');
  const fs::path file = dir_ / "corrupt" / "usage.db";
  write_file(file, garbage, 0600);
  auto opened = UsageStore::open(file);
  ASSERT_TRUE(opened) << opened.error().full_message();
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with("usage.db.corrupt-")) kept.push_back(read_file(entry.path()));
  }
  // Exactly one copy may exist, and its content must equal the original.
  EXPECT_EQ(kept, std::vector<std::string>{garbage});
  // The result true means a new row was inserted, so the replacement database is already usable
  // for writing.
  EXPECT_EQ(opened->upsert_event(event("native:a", "s1")), true);
}

TEST_F(Store, UpsertReplacesTheRowOfTheSameSourceAndSessionAndKeepsItsExclusion) {
  ASSERT_EQ(store_->upsert_event(event("native:a", "s1")), true);
  // The exclusion is set from outside the store; the upsert below carries no such flag and must
  // not clear it.
  ASSERT_TRUE(raw(db_path_).exec("UPDATE usage_events SET excluded = 1"));
  UsageEvent second = event("native:a", "s1", 200);
  // The store derives the id from source and session, so an id given by the caller has no effect.
  second.id = "ignored";
  second.model = "claude-sonnet-4";
  second.input_tokens = 7;
  // False reports that an existing row was replaced, as opposed to true for a new one.
  ASSERT_EQ(store_->upsert_event(second), false);

  // The row stays hidden from the default listing even though its other columns were just
  // rewritten.
  EXPECT_TRUE(list().empty());
  UsageFilter all;
  all.include_excluded = true;
  const std::vector<UsageEvent> rows = list(all);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, stable_event_id("native:a", "s1"));
  EXPECT_EQ(rows[0].occurred_at_unix, 200);
  EXPECT_EQ(rows[0].model, "claude-sonnet-4");
  EXPECT_EQ(rows[0].input_tokens, 7u);
  EXPECT_EQ(rows[0].project_path, project_.string());

  // Opening again changes nothing.
  store_.reset();
  auto reopened = UsageStore::open(db_path_);
  ASSERT_TRUE(reopened);
  store_.emplace(std::move(*reopened));
  EXPECT_EQ(list(all), rows);
  util::Database db = raw(db_path_);
  // Read straight from the table, since a listing with include_excluded shows the row whichever
  // way the flag stands.
  EXPECT_EQ(single_text(db, "SELECT excluded FROM usage_events"), "1");
}

TEST_F(Store, BatchUpsertWritesTheValidEventsAndNormalisesThemInPlace) {
  ASSERT_TRUE(store_->upsert_event(event("native:a", "old")));
  // One event that replaces a row, one refused for its empty source, and one that is new. The
  // refusal must not stop its neighbours from being written.
  std::vector<UsageEvent> batch = {event("native:a", "old", 5), event("", "refused"), event("native:a", "new")};
  auto outcomes = store_->upsert_events(batch);
  ASSERT_TRUE(outcomes) << outcomes.error().full_message();
  // Results match the batch by position: false for replaced, no value for refused, true for
  // inserted.
  EXPECT_EQ(*outcomes, (std::vector<std::optional<bool>>{false, std::nullopt, true}));
  // The caller's own vector is changed: after the call its accepted events carry their ids.
  EXPECT_EQ(batch[2].id, stable_event_id("native:a", "new"));
  EXPECT_EQ(list().size(), 2u);
}

TEST(StableEventId, HashesLengthPrefixedSourceAndSession) {
  EXPECT_EQ(stable_event_id("native:claude0123456789abcdef:s1", "s1"),
            "f0e39150d35e46d710fd0e4abff40d2d3cdc933590e6afcc8238de093d4c41c2");
  // Joined without lengths, "ab" with "c" and "a" with "bc" would both read "abc" and collide. The
  // length prefix keeps them apart. These digests are also the row ids, so a change in the hashing
  // would no longer match rows already stored.
  EXPECT_EQ(stable_event_id("ab", "c"), "601d5476e2ccfe2c87a2bba7a322659734a05749d5b5aa781f513e4912db0d5f");
  EXPECT_EQ(stable_event_id("a", "bc"), "3fafa1cf2f19a7c1129beb20cf0983f73a489a221fc0dd2f16d1be292d089205");
}

TEST_F(Store, NormalisationRefusesBadEventsWithTheirMessagesAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(UsageEvent&)> change;
    std::string message;
  };
  write_file(dir_ / "a-file", "");
  // Each case spoils one thing in an otherwise acceptable event. Lengths count bytes, so 81 is one
  // over the provider limit. Blankness and control characters follow Unicode: U+3000 alone is
  // blank and U+0085 is a control. 1ULL << 63 is one more than SQLite's largest integer,
  // 9223372036854775807.
  const std::vector<Case> cases = {
      {"long provider", [](UsageEvent& e) { e.provider = std::string(81, 'p'); },
       "provider must be non-empty, at most 80 bytes, and contain no control characters"},
      {"blank source", [](UsageEvent& e) { e.source = " \t "; },
       "source must be non-empty, at most 2048 bytes, and contain no control characters"},
      {"unicode-blank session", [](UsageEvent& e) { e.session_id = "\u3000"; },
       "session ID must be non-empty, at most 2048 bytes, and contain no control characters"},
      {"model with a tab", [](UsageEvent& e) { e.model = "a\tb"; },
       "model must be non-empty, at most 512 bytes, and contain no control characters"},
      {"C1 control in chat id", [](UsageEvent& e) { e.chat_id = "a\u0085b"; },
       "chat ID must be non-empty, at most 512 bytes, and contain no control characters"},
      {"empty run id", [](UsageEvent& e) { e.run_id = ""; },
       "run ID must be non-empty, at most 512 bytes, and contain no control characters"},
      {"negative time", [](UsageEvent& e) { e.occurred_at_unix = -1; }, "Event timestamp must be a UTC Unix time"},
      {"huge tokens", [](UsageEvent& e) { e.cache_write_tokens = 1ULL << 63; },
       "Token count exceeds SQLite integer range"},
      {"unknown cost with currency", [](UsageEvent& e) { e.cost_currency = "USD"; },
       "Unknown cost cannot have an amount, currency, or source"},
      {"negative amount",
       [](UsageEvent& e) {
         // Currency and source are missing here as well, yet the message speaks of the amount, so
         // the amount is checked first. The cases below fill in one more field at a time and reach
         // the next check.
         e.cost_kind = ClassifiedCost::Actual;
         e.cost_amount_micros = -1;
       },
       "Known cost must have a non-negative amount in micros"},
      {"missing currency",
       [](UsageEvent& e) {
         e.cost_kind = ClassifiedCost::Estimated;
         e.cost_amount_micros = 1;
       },
       "Known cost must include currency"},
      {"lower-case currency",
       [](UsageEvent& e) {
         // No cost source is set either: the form of the currency is judged before the missing
         // source.
         e.cost_kind = ClassifiedCost::Actual;
         e.cost_amount_micros = 1;
         e.cost_currency = "usd";
       },
       "Currency must be a three-letter uppercase code"},
      {"four letters",
       [](UsageEvent& e) {
         e.cost_kind = ClassifiedCost::Actual;
         e.cost_amount_micros = 1;
         e.cost_currency = "USDT";
       },
       "Currency must be a three-letter uppercase code"},
      {"missing cost source",
       [](UsageEvent& e) {
         e.cost_kind = ClassifiedCost::Actual;
         e.cost_amount_micros = 1;
         e.cost_currency = "USD";
       },
       "Known cost must include source"},
      {"relative project", [](UsageEvent& e) { e.project_path = "project"; }, "Project path must be absolute"},
      {"missing project", [&](UsageEvent& e) { e.project_path = (dir_ / "gone").string(); },
       "Project path does not exist"},
      {"project is a file", [&](UsageEvent& e) { e.project_path = (dir_ / "a-file").string(); },
       "Project path must be a directory"},
  };
  for (const Case& c : cases) {
    // A fresh event for each case, so one change cannot leak into the next.
    UsageEvent e = event("native:x", "s");
    c.change(e);
    auto written = store_->upsert_event(e);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().message(), c.message) << c.name;
  }
  UsageFilter all;
  // Includes excluded rows, so that a row written by mistake could not stay out of sight.
  all.include_excluded = true;
  EXPECT_TRUE(list(all).empty());
}

TEST_F(Store, AcceptedEventsAreStoredAsGivenWithTheProjectMadeCanonical) {
  fs::create_symlink(project_, dir_ / "link");
  // Outer spaces are kept as part of the source and session. Blankness is only a reason to refuse,
  // and no trimming is applied to what is stored.
  UsageEvent e = event("  native:spaced  ", " s ");
  e.project_path = (dir_ / "link").string();
  e.cost_kind = ClassifiedCost::Actual;
  // Zero is a known amount and must be stored as 0, unlike an unknown cost, which has no amount at
  // all.
  e.cost_amount_micros = 0;
  e.cost_currency = "EUR";
  e.cost_source = "invoice";
  ASSERT_TRUE(store_->upsert_event(e));
  const std::vector<UsageEvent> rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "  native:spaced  ");
  EXPECT_EQ(rows[0].session_id, " s ");
  // The event named the symlink, but the row holds the folder it leads to, so both spellings of a
  // project end up under one path.
  EXPECT_EQ(rows[0].project_path, project_.string());
  EXPECT_EQ(rows[0].cost_amount_micros, 0);

  // ordered_json keeps the order in which keys are added, so the text comparison pins key order as
  // well as names. Unset values are written as null instead of being dropped, and the exclusion
  // flag does not appear.
  nlohmann::ordered_json json = rows[0];
  EXPECT_EQ(json.dump(),
            R"({"id":")" + rows[0].id + R"(","projectPath":")" + project_.string() +
                R"(","chatId":null,"sessionId":" s ","corvandelSessionId":null,"runId":null,"provider":"claude",)"
                R"("model":null,"profileId":null,"occurredAtUnix":100,"source":"  native:spaced  ","parserVersion":"1",)"
                R"("inputTokens":null,"outputTokens":null,"cacheReadTokens":null,"cacheWriteTokens":null,)"
                R"("costKind":"actual","costAmountMicros":0,"costCurrency":"EUR","costSource":"invoice"})");
}

TEST_F(Store, ListingFiltersAndOrders) {
  fs::create_directories(dir_ / "other");
  UsageEvent other = event("native:b", "s", 10);
  other.project_path = (dir_ / "other").string();
  other.provider = "codex";
  ASSERT_TRUE(store_->upsert_event(other));
  ASSERT_TRUE(store_->upsert_event(event("native:b", "t", 20)));
  ASSERT_TRUE(store_->upsert_event(event("native:a", "z", 20)));
  ASSERT_TRUE(store_->upsert_event(event("native:a", "y", 30)));

  // Shortens each listed event to source/session, keeping the listing's order so that order and
  // content are checked together.
  auto keys = [&](UsageFilter filter) {
    std::vector<std::string> out;
    for (const auto& e : list(filter)) out.push_back(e.source + "/" + e.session_id);
    return out;
  };
  // Oldest first. At the shared time 20, native:a/z precedes native:b/t although it was written
  // later, so insertion order does not settle ties.
  EXPECT_EQ(keys({}), (std::vector<std::string>{"native:b/s", "native:a/z", "native:b/t", "native:a/y"}));
  UsageFilter until;
  // The end is exclusive: the two events at exactly 20 are left out and only the one at 10
  // remains.
  until.until_unix = 20;
  EXPECT_EQ(keys(until), (std::vector<std::string>{"native:b/s"}));
  UsageFilter range;
  // The start is inclusive: from 20 until 30 keeps both events at 20 and drops the one at 30.
  range.from_unix = 20;
  range.until_unix = 30;
  EXPECT_EQ(keys(range), (std::vector<std::string>{"native:a/z", "native:b/t"}));
  UsageFilter by_project;
  // The filter path is resolved before comparing, so this detour through ".." still finds the rows
  // stored under the plain path.
  by_project.project_path = dir_ / "other" / ".." / "other";
  by_project.provider = "codex";
  EXPECT_EQ(keys(by_project), (std::vector<std::string>{"native:b/s"}));

  struct Case {
    UsageFilter filter;
    std::string message;
  };
  std::vector<Case> refused(6);
  refused[0].filter.project_path = "relative";
  refused[0].message = "Filter project path must be absolute";
  refused[1].filter.project_path = dir_ / "gone";
  refused[1].message = "Filter project path does not exist";
  // The database file exists but is no folder, which sets this case apart from the missing path
  // before it.
  refused[2].filter.project_path = db_path_;
  refused[2].message = "Filter project path must be a directory";
  refused[3].filter.provider = "";
  refused[3].message = "provider filter must be non-empty, at most 80 bytes, and contain no control characters";
  refused[4].filter.model = std::string(513, 'm');
  refused[4].message = "model filter must be non-empty, at most 512 bytes, and contain no control characters";
  // With an exclusive end, a range from 5 until 5 could match nothing, so it is refused instead of
  // giving an empty list.
  refused[5].filter.from_unix = 5;
  refused[5].filter.until_unix = 5;
  refused[5].message = "Time range end must be after its start";
  for (const Case& c : refused) {
    auto listed = store_->list(c.filter);
    ASSERT_FALSE(listed) << c.message;
    EXPECT_EQ(listed.error().message(), c.message);
  }
}

TEST_F(Store, DeletingBySourcePrefixRemovesExactlyThoseRows) {
  ASSERT_TRUE(store_->upsert_event(event("native:claude1:s", "s")));
  ASSERT_TRUE(store_->upsert_event(event("native:codex2:t", "t")));
  // Shares the letters but not the colon, so it must survive a deletion by "native:".
  ASSERT_TRUE(store_->upsert_event(event("nativeX", "u")));
  ASSERT_TRUE(store_->upsert_event(event("desktop:chat", "v")));
  auto deleted = store_->delete_source_prefix("native:");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(list().size(), 2u);
  // An empty prefix would match every source and clear the table, so it is an error.
  auto refused = store_->delete_source_prefix("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "source prefix must be non-empty, at most 256 bytes, and contain no control characters");
}

// Each provider's totals as the view would sum them from every event the
// listing shows, providers in name order.
std::vector<ProviderTotal> summed(const std::vector<UsageEvent>& events) {
  std::map<std::string, ProviderTotal> totals;
  for (const UsageEvent& e : events) {
    // Creates a zeroed entry the first time a provider appears. Each event counts as one session,
    // and absent token counts add nothing.
    ProviderTotal& total = totals[e.provider];
    total.provider = e.provider;
    ++total.sessions;
    total.input_tokens += e.input_tokens.value_or(0);
    total.output_tokens += e.output_tokens.value_or(0);
    total.cache_read_tokens += e.cache_read_tokens.value_or(0);
    total.cache_write_tokens += e.cache_write_tokens.value_or(0);
    // An event of unknown cost has already added its session and tokens; it only skips the money.
    if (e.cost_kind == ClassifiedCost::Unknown) continue;
    // Amounts are summed per currency and never converted. Both values can be dereferenced because
    // the store refuses a known cost without amount or currency.
    total.cost_micros[*e.cost_currency] += *e.cost_amount_micros;
    // One estimated event marks the provider's whole total as estimated.
    total.estimated = total.estimated || e.cost_kind == ClassifiedCost::Estimated;
  }
  std::vector<ProviderTotal> out;
  for (auto& [_, total] : totals) out.push_back(std::move(total));
  return out;
}

TEST_F(Store, TotalsFollowEveryWriteAndLeaveOutExcludedRows) {
  auto priced = [&](std::string session, std::string provider, ClassifiedCost kind, std::int64_t micros,
                    std::string currency) {
    // The source is built from provider before provider is moved from in the next statement, so
    // the two must stay in this order.
    UsageEvent e = event("native:" + provider, std::move(session));
    e.provider = std::move(provider);
    // Ties the token count to the price, so that replacing a price changes tokens too: 250000
    // gives 102 and 400000 gives 106.
    e.input_tokens = 100 + micros % 7;
    e.output_tokens = 20;
    e.cache_write_tokens = 3;
    e.cost_kind = kind;
    if (kind != ClassifiedCost::Unknown) {
      e.cost_amount_micros = micros;
      e.cost_currency = std::move(currency);
      e.cost_source = "log";
    }
    return e;
  };
  // Called after each write. An ASSERT inside a lambda leaves only the lambda, so the test itself
  // runs on to the next step.
  auto expect_summed = [&](const std::string& step) {
    auto totals = store_->totals();
    ASSERT_TRUE(totals) << totals.error().full_message();
    EXPECT_EQ(*totals, summed(list())) << step;
  };
  expect_summed("empty");
  std::vector<UsageEvent> batch = {priced("s1", "claude", ClassifiedCost::Actual, 1'500'000, "USD"),
                                   priced("s2", "claude", ClassifiedCost::Estimated, 250'000, "USD"),
                                   priced("s3", "codex", ClassifiedCost::Unknown, 0, ""),
                                   priced("s4", "codex", ClassifiedCost::Actual, 2'000'000, "EUR")};
  ASSERT_TRUE(store_->upsert_events(batch));
  expect_summed("inserted");
  ASSERT_EQ(store_->totals()->size(), 2u);
  // claude comes first by name and is estimated because of s2, although s1 is an actual cost.
  EXPECT_TRUE(store_->totals()->front().estimated);

  // Written again with another price: the row's old figures go.
  ASSERT_EQ(store_->upsert_event(priced("s2", "claude", ClassifiedCost::Actual, 400'000, "EUR")), false);
  expect_summed("replaced");
  // This write and the later ones through raw() bypass the store's methods, so the totals have to
  // follow changes made by another connection too.
  ASSERT_TRUE(raw(db_path_).exec("UPDATE usage_events SET excluded = 1 WHERE session_id = 's4'"));
  expect_summed("excluded");
  // With s4 excluded, s3 was the last codex row that counted. Moving it must remove codex from the
  // totals, not leave it there with zeros.
  ASSERT_TRUE(raw(db_path_).exec("UPDATE usage_events SET provider = 'grok' WHERE session_id = 's3'"));
  expect_summed("moved");
  // Removes s1 and s2. s3 stays, since its source still reads native:codex although its provider
  // is now grok.
  ASSERT_TRUE(store_->delete_source_prefix("native:claude"));
  expect_summed("deleted");
  // s4 counts again, so codex has to reappear with its 2000000 EUR.
  ASSERT_TRUE(raw(db_path_).exec("UPDATE usage_events SET excluded = 0"));
  expect_summed("included again");
}

TEST_F(Store, AStoreWrittenBeforeItHadTotalsGetsThemOnOpen) {
  UsageEvent first = event("native:a", "s1");
  first.input_tokens = 5;
  ASSERT_TRUE(store_->upsert_event(first));
  store_.reset();
  {
    // The block ends this connection before the store is opened again.
    util::Database db = raw(db_path_);
    ASSERT_TRUE(db.exec("DROP TABLE usage_totals; DROP TABLE usage_cost_totals;"));
    // SQLite drops a table's own triggers along with it. These survive the loss of the totals
    // tables, so they hang on another table and have to be removed by name.
    for (const char* trigger : {"insert", "delete", "update_old", "update_new"}) {
      ASSERT_TRUE(db.exec(std::string("DROP TRIGGER usage_totals_") + trigger));
    }
    // Added while nothing keeps totals, so this row can only be counted if opening the store sums
    // up the existing rows.
    ASSERT_TRUE(db.exec("INSERT INTO usage_events (id, project_path, session_id, provider, occurred_at_unix, source, "
                        "parser_version, input_tokens, cost_kind) VALUES ('x', '/', 's2', 'codex', 1, 'native:b', "
                        "'1', 9, 'unknown')"));
  }
  auto reopened = UsageStore::open(db_path_);
  ASSERT_TRUE(reopened) << reopened.error().full_message();
  store_.emplace(std::move(*reopened));
  EXPECT_EQ(*store_->totals(), summed(list()));
  // One entry each for claude with 5 input tokens and codex with 9. The count also rules out that
  // both sides of the comparison above were empty.
  ASSERT_EQ(store_->totals()->size(), 2u);
}

// The view's page holds the newest events it shows, whatever the store
// holds besides; the totals speak for the rest.
TEST_F(Store, TheNewestPageHoldsOnlyThePagesEvents) {
  // Sessions s0 to s5 get the times 100 to 105, so s5 is the newest until it is excluded below.
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(store_->upsert_event(event("native:a", "s" + std::to_string(n), 100 + n)));
  ASSERT_TRUE(raw(db_path_).exec("UPDATE usage_events SET excluded = 1 WHERE session_id = 's5'"));
  auto page = store_->newest(2);
  ASSERT_TRUE(page) << page.error().full_message();
  ASSERT_EQ(page->size(), 2u);
  // Newest first, the reverse of list(). The excluded s5 does not take up one of the two places.
  EXPECT_EQ((*page)[0].session_id, "s4");
  EXPECT_EQ((*page)[1].session_id, "s3");
  // A page size of zero is allowed and gives an empty page, not an error.
  EXPECT_TRUE(store_->newest(0)->empty());
  // The totals count the five rows that are not excluded, regardless of the page size of 2.
  EXPECT_EQ(store_->totals()->front().sessions, 5u);
}

TEST_F(Store, ARowWithANegativeTokenCountFailsTheListing) {
  ASSERT_TRUE(store_->upsert_event(event("native:a", "s")));
  // Token counts in an event are unsigned, so a negative one can only come from SQL. The table
  // accepts it, which leaves the check to the reading side.
  ASSERT_TRUE(raw(db_path_).exec("UPDATE usage_events SET output_tokens = -3"));
  auto listed = store_->list({});
  // The whole listing fails; the bad row is not skipped or read as some huge unsigned number.
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().full_message().find("negative token count -3"), std::string::npos);
}

TEST_F(Store, VersionChangesWithOwnWritesAndOtherConnectionsCommits) {
  auto first = store_->version();
  ASSERT_TRUE(first);
  // Asking twice with no write in between must give the same value, otherwise callers would see
  // changes that never happened.
  EXPECT_EQ(*store_->version(), *first);
  ASSERT_TRUE(store_->upsert_event(event("native:a", "s")));
  auto after_write = store_->version();
  EXPECT_NE(*after_write, *first);
  ASSERT_TRUE(raw(db_path_).exec("UPDATE usage_events SET excluded = 1"));
  EXPECT_NE(*store_->version(), *after_write);
}

}  // namespace
}  // namespace corvandel::usage_analytics
