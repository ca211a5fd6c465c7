/*
 * Finds the session database through environment variables and reads one session's assistant
 * messages from it as parsed JSON. Failures come back as nothing instead of an error, so the
 * caller can turn to another source. A session is returned whole or not at all, which keeps a
 * partly read one from being totalled as if it were complete.
 */
#include "core/dot/opencode/store.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/base/util/env.h"
#include "core/base/util/json.h"
#include "core/base/util/sqlite.h"

namespace corvandel::dot::opencode::store {
namespace {

namespace fs = std::filesystem;

// OpenCode holds its write lock briefly; a longer wait would only delay
// the turn's record, which falls back to the printed events.
constexpr std::chrono::milliseconds kBusyTimeout{300};

std::optional<std::string> set_value(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// With XDG_DATA_HOME unset or empty and HOME=/home/u this gives /home/u/.local/share.
std::optional<fs::path> data_folder(const EnvLookup& env) {
  if (auto xdg = set_value(env, "XDG_DATA_HOME")) return fs::path(*xdg);
  if (auto home = set_value(env, "HOME")) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> database(const EnvLookup& env) {
  auto data = data_folder(env);
  if (!data) return std::nullopt;
  fs::path folder = *data / "opencode";
  auto configured = set_value(env, "OPENCODE_DB");
  if (!configured) return folder / "opencode.db";
  // SQLite keeps such a database inside the process that opened it, so there is no file to read
  // here.
  if (*configured == ":memory:") return std::nullopt;
  // An absolute value replaces the folder.
  return folder / *configured;
}

std::optional<fs::path> database() {
  return database([](std::string_view name) { return util::env_var(name); });
}

std::optional<std::vector<nlohmann::json>> steps(const fs::path& database, std::string_view session_id) {
  auto db = util::Database::open(
      database, {.read_only = true, .create = false, .busy_timeout = kBusyTimeout});
  if (!db) return std::nullopt;
  auto query = db->prepare(
      "SELECT data FROM session_message WHERE session_id = ?1 AND type = 'assistant' ORDER BY seq");
  if (!query || !query->bind_text(1, session_id)) return std::nullopt;
  std::vector<nlohmann::json> messages;
  while (true) {
    auto step = query->step();
    // A failure in the middle of the rows, such as a lock held past the busy timeout, also
    // discards the messages gathered so far.
    if (!step) return std::nullopt;
    if (*step == util::StepResult::Done) break;
    if (query->column_is_null(0)) return std::nullopt;
    auto message = util::parse_strict(query->column_text(0));
    if (!message) return std::nullopt;
    messages.push_back(std::move(*message));
  }
  // An unknown session is no SQL error, it just yields no rows, so it is turned into nothing here.
  if (messages.empty()) return std::nullopt;
  return messages;
}

}  // namespace corvandel::dot::opencode::store
