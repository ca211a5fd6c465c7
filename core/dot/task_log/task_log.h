// dot's task log: one line per dot task in the dot database, the turn
// records of its model calls, a full-text index kept in step, and the fold
// that collapses lines older than 30 days into one summary per project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/dot/storage/storage.h"
#include "core/dot/turns/turns.h"

namespace corvandel::dot::task_log {

struct TaskLine {
  std::string id;
  std::int64_t ts = 0;  // Unix seconds
  std::string project;
  std::string agent;
  std::string task;
  std::string result;
  std::string links;
  std::string worktree;
  bool pinned = false;

  // "<date> <project name> · <agent> · <task> → <result>[ · <links>]",
  // cut at 240 bytes with " …[truncated]".
  std::string render() const;

  bool operator==(const TaskLine&) const = default;
};

// The nine keys in field order.
void to_json(nlohmann::ordered_json& out, const TaskLine& line);

// The current UTC time in whole Unix seconds.
std::int64_t now();

class TaskLog {
 public:
  // dot.sqlite3 in the dot home, which is created when missing.
  [[nodiscard]] static Result<TaskLog> open_default();
  [[nodiscard]] static Result<TaskLog> open(const std::filesystem::path& path);
  // For reading: the log as open() opens it but without the whole file's
  // check (what is read is checked as it is read), else, where it cannot
  // be opened for writing (a full disk, a read-only folder), on a
  // connection that only reads; the first failure when neither opens.
  [[nodiscard]] static Result<TaskLog> open_default_for_reading();
  [[nodiscard]] static Result<TaskLog> open_for_reading(const std::filesystem::path& path);
  // A log on a connection of the caller's, without path, lock or backups.
  [[nodiscard]] static Result<TaskLog> initialize(util::Database db);

  [[nodiscard]] Result<void> record(const TaskLine& line);
  [[nodiscard]] Result<void> record_turns(const std::vector<turns::TurnRecord>& records);
  [[nodiscard]] Result<std::optional<TaskLine>> get(const std::string& id);
  // Newest first; no project lists every project; a negative limit lists all.
  [[nodiscard]] Result<std::vector<TaskLine>> recent(const std::optional<std::string>& project,
                                                     std::int64_t limit);
  // Project texts, most recently active first.
  [[nodiscard]] Result<std::vector<std::string>> projects();
  // Folds unpinned lines older than 30 days; gives the number folded.
  [[nodiscard]] Result<std::int64_t> fold(std::int64_t now);

  bool full_text() const { return full_text_; }
  util::Database& database() { return db_; }

 private:
  TaskLog(std::optional<std::filesystem::path> path, storage::LockFile lock, util::Database db, bool full_text);
  [[nodiscard]] static Result<TaskLog> open_checking(const std::filesystem::path& path, storage::Check check);
  // Refreshes the backups after a committed write; nothing without a path.
  [[nodiscard]] Result<void> backup();

  std::optional<std::filesystem::path> path_;
  storage::LockFile lock_;  // declared before db_: the connection closes first
  util::Database db_;
  bool full_text_ = false;
};

}  // namespace corvandel::dot::task_log

namespace corvandel::dot {

// The last five lines of the project (or of every project), rendered,
// newest first.
[[nodiscard]] Result<std::vector<std::string>> recent_lines(task_log::TaskLog& log,
                                                            const std::optional<std::filesystem::path>& project);

}  // namespace corvandel::dot
