// Machine hours: how long the local machine session has run, per UTC day,
// project and agent, split into active time (agent work open) and idle
// time, kept in runner-usage.sqlite3 in the application's data folder.
//
// The store holds one open interval in memory and writes it into per-day
// totals when its labels or kind change, when the session stops or sleeps,
// and once a minute through the meter's clock thread; the runtime row
// mirrors the in-memory state after every change so that a restart knows
// what was left open. One process-wide mutex guards the store: event
// recording (under LIVE, machine.h), the clock thread and the snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/workspace/machine/events.h"

namespace corvandel::machine::usage {

inline constexpr std::string_view kDatabaseFile = "runner-usage.sqlite3";
inline constexpr std::chrono::seconds kClockPeriod{60};

// One day's share of an interval: the UTC date ("%Y-%m-%d") and its whole
// seconds.
struct DaySlice {
  std::string day;
  std::int64_t seconds = 0;
  bool operator==(const DaySlice&) const = default;
};

// [start, end) in Unix milliseconds cut at UTC midnights; a share shorter
// than a second is dropped and each loses its own sub-second rest.
std::vector<DaySlice> span_slices(std::int64_t start_ms, std::int64_t end_ms);

struct OpenInterval {
  std::string project;
  std::string agent;
  std::int64_t started_at = 0;
  bool idle = false;
  bool operator==(const OpenInterval&) const = default;
};

struct UsageSlice {
  std::string name;
  std::int64_t active_seconds = 0;
  std::int64_t idle_seconds = 0;
  bool operator==(const UsageSlice&) const = default;
};

struct UsageSnapshot {
  std::string plan;
  std::uint32_t included_hours = 0;
  std::optional<double> overage_per_hour;
  bool byok = false;
  std::int64_t active_seconds = 0;
  std::int64_t idle_seconds = 0;
  double used_hours = 0;
  double left_hours = 0;
  std::vector<UsageSlice> by_project;
  std::vector<UsageSlice> by_agent;
};

// {"plan","includedHours","overagePerHour","byok","activeSeconds",
// "idleSeconds","usedHours","leftHours","byProject","byAgent"}, slices as
// {"name","activeSeconds","idleSeconds"}.
void to_json(nlohmann::ordered_json& out, const UsageSnapshot& snapshot);
std::string to_json_text(const UsageSnapshot& snapshot);

// Active and idle seconds of one label.
using Totals = std::pair<std::int64_t, std::int64_t>;
// One slice per label whose seconds are not both 0, most active first,
// equal ones by name in byte order.
std::vector<UsageSlice> slices_from(const std::map<std::string, Totals>& totals);

// The built-in plan the snapshot shows next to the recorded hours.
inline constexpr std::string_view kExamplePlan =
    "{\"plan\":\"solo\",\"included_hours\":50,\"overage_per_hour\":null,\"byok\":true}\n";

class UsageStore {
 public:
  // Creates the folder, opens or creates the database (2 s busy time-out,
  // WAL when it can be had, the schema) and restores the runtime row.
  [[nodiscard]] static Result<UsageStore> open(const std::filesystem::path& data_dir);

  // A session or meter event at `t` ms; other kinds change nothing.
  [[nodiscard]] Result<void> apply(const MachineEvent& event, std::int64_t t);
  // Writes the open interval up to `t` once it is a minute old and reopens
  // it from `t`.
  [[nodiscard]] Result<void> checkpoint_open(std::int64_t t);
  // What a restart does with the state a previous run left: the restored
  // interval is dropped uncounted, open work is 0, and a session that was
  // not down is closed with its start as its end when it had none.
  [[nodiscard]] Result<void> repair_after_restart();
  // Reads only: the open interval counts up to `t` but stays open.
  [[nodiscard]] Result<UsageSnapshot> snapshot(std::int64_t t);

  SessionState state() const { return state_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<OpenInterval>& interval() const { return interval_; }
  std::uint32_t open_work() const { return open_work_; }
  const std::string& project_root() const { return project_root_; }
  const std::string& agent() const { return agent_; }

 private:
  explicit UsageStore(util::Database db) : db_(std::move(db)) {}

  Result<void> restore_runtime();
  Result<void> apply_session(const SessionEvent& event, std::int64_t t);
  Result<void> apply_meter(const MeterEvent& event, std::int64_t t);
  Result<void> close_interval(std::int64_t t);
  Result<void> sync_interval(std::int64_t t);
  Result<void> insert_session(const std::string& id, std::int64_t started_at);
  Result<void> mark_session(SessionState state, std::optional<std::int64_t> ended_at);
  Result<void> mark_session_id(const std::string& id, SessionState state, std::optional<std::int64_t> ended_at);
  Result<void> touch_session_labels();
  Result<void> persist_runtime();

  util::Database db_;
  std::string project_root_;
  std::string agent_;
  std::optional<std::string> session_id_;
  std::optional<OpenInterval> interval_;
  std::uint32_t open_work_ = 0;
  SessionState state_ = SessionState::Down;
};

// The meter's time and its minute: the system clock in the program, a
// clock the test moves in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds; 0 before 1970.
  virtual std::int64_t now_ms() = 0;
  // Waits one period unless a stop is requested first; false when it was.
  virtual bool wait(std::chrono::milliseconds period, const std::stop_token& stop) = 0;
};
std::shared_ptr<Clock> system_clock();

// Opens the store in the data folder, repairs what a previous run left
// open, puts it into the process-wide slot (replacing any earlier store
// and clock thread) and starts the clock thread, which ticks every
// kClockPeriod.
[[nodiscard]] Result<void> install(const std::filesystem::path& data_dir,
                                   std::shared_ptr<Clock> clock = system_clock());
// Stops and joins the clock thread and closes the store: for tests, which
// join every thread they start.
void uninstall();
// The minute checkpoint at `t`: "Machine hours storage is not open" before
// install.
[[nodiscard]] Result<void> tick(std::int64_t t);
// Records a session or meter event; a failure goes to standard error as
// "machine hours were not recorded: …" and never to the caller.
void record(const MachineEvent& event, std::int64_t t);
// The snapshot at the installed clock's time.
[[nodiscard]] Result<UsageSnapshot> current();

}  // namespace corvandel::machine::usage
