// A stand-in for OpenCode's session database: the one table the usage
// reader reads, with its four columns, and rows written as OpenCode would.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/util/sqlite.h"

namespace corvandel::dot::opencode::testing {

class OpenCodeDb {
 public:
  explicit OpenCodeDb(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    auto db = util::Database::open(path);
    EXPECT_TRUE(db) << db.error().full_message();
    db_.emplace(std::move(*db));
    auto made = db_->exec(
        "CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL, "
        "seq INTEGER NOT NULL, data TEXT, time_created INTEGER)");
    EXPECT_TRUE(made) << made.error().full_message();
  }

  // `data` nullopt stores NULL.
  void add(const std::string& session, const std::string& type, int seq, const std::optional<std::string>& data) {
    auto insert = db_->prepare(
        "INSERT INTO session_message (id, session_id, type, seq, data) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(insert) << insert.error().full_message();
    ASSERT_TRUE(insert->bind_text(1, "msg_" + std::to_string(++rows_)));
    ASSERT_TRUE(insert->bind_text(2, session));
    ASSERT_TRUE(insert->bind_text(3, type));
    ASSERT_TRUE(insert->bind_int64(4, seq));
    if (data) {
      ASSERT_TRUE(insert->bind_text(5, *data));
    } else {
      ASSERT_TRUE(insert->bind_null(5));
    }
    auto ran = insert->run();
    ASSERT_TRUE(ran) << ran.error().full_message();
  }

  util::Database& db() { return *db_; }

 private:
  std::optional<util::Database> db_;
  int rows_ = 0;
};

}  // namespace corvandel::dot::opencode::testing
