// Spend caps of agent sessions: the caps per session and per day, prices
// per model, the project's cost ledger, and pausing (SIGSTOP, never a kill)
// and resuming an agent process that went over a cap.
//
// The caps and price overrides live in the Corvandel home ("cost_cap.json",
// "prices.json"); the ledger "cost.jsonl" and the pause records
// "paused.json" live in the ".corvandel" folder of a base (project) folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::cost_cap {

inline constexpr double kDefaultSessionCapUsd = 15.0;
inline constexpr double kDefaultDayCapUsd = 40.0;
inline constexpr double kMaxCapUsd = 100000.0;

struct CapConfig {
  double session_cap_usd = kDefaultSessionCapUsd;
  double day_cap_usd = kDefaultDayCapUsd;

  bool operator==(const CapConfig&) const = default;
};

// One line of the ledger: the session's whole spend so far on that UTC day.
struct CostRecord {
  std::string date;  // "%Y-%m-%d", UTC
  std::string session_id;
  double cost_usd = 0;
  std::uint64_t ts = 0;  // Unix seconds
};

// One element of "prices.json": prices for models whose name contains
// `model` (ASCII case ignored), US dollars per million tokens.
struct PriceOverride {
  std::string model;
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  double cached_per_mtok = 0;
};

struct PriceQuote {
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  double cached_per_mtok = 0;
  // Where the price came from: "$CORVANDEL_HOME/prices.json:<model>" or
  // "prices.json@<as-of>:<model>".
  std::string price_ref;

  bool operator==(const PriceQuote&) const = default;
};

// One element of "paused.json".
struct PausedSession {
  std::string session_id;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::string command;
  std::uint64_t paused_at = 0;  // Unix seconds

  bool operator==(const PausedSession&) const = default;
};

struct PauseEvent {
  double session_usd = 0;
  double day_usd = 0;
  double cap_usd = 0;
  bool over_day_cap = false;

  // "Stopped at $15.00 — session cap is $15.00. Raise the cap to resume."
  std::string message() const;
};

// What the process table tells of a process id.
struct ProcessProbe {
  bool alive = false;
  bool stopped = false;
  std::optional<std::uint32_t> uid;  // effective user id
  std::optional<std::string> command;
  // When the process started; tells a process from a later one that
  // reuses its id.
  std::optional<std::chrono::system_clock::time_point> started_at;
};

enum class CapValueError { NotFinite, NonPositive, TooLarge };
enum class ResumeError { NotPaused, ProcessGone, OwnerMismatch, IdentityMismatch, NotStopped };

std::string_view message(CapValueError error);
std::string_view message(ResumeError error);

// What follows the pause message once the process was stopped.
inline constexpr std::string_view kPausedNotice =
    "The process is paused, not killed: resume it with `corvandel cost-cap resume <session>` (or `kill -CONT "
    "<pid>` if no pause record was saved), or raise the cap with `corvandel cost-cap set` and restart.";

// How a caller stops a process; a failure is the system error.
using PauseAction = std::function<Result<void>(std::uint32_t pid)>;

// --- caps ---------------------------------------------------------------

// The caps in force; defaults when the file is missing or unreadable.
CapConfig load_cap_config();
// Validates the given caps (session first) and stores them; a cap not
// given keeps its stored (or default) value, read while the turn of every
// process's change of the file is held. Errors carry CapValueError.
[[nodiscard]] Result<CapConfig> set_caps(std::optional<double> session_cap, std::optional<double> day_cap);

// --- ledger -------------------------------------------------------------

// The current UTC day, "%Y-%m-%d" ("unknown" outside the calendar).
std::string today();
// Sum of the latest cost of every session recorded on `day` in the base
// folder's ledger; unreadable ledgers and lines count as nothing.
double day_total(const std::filesystem::path& base, std::string_view day);
// Appends a ledger line for the session and returns today's total.
[[nodiscard]] Result<double> record_session_cost(const std::filesystem::path& base, std::string_view session_id,
                                                 double cost_usd);

// --- prices -------------------------------------------------------------

// The user's override for the model, else the built-in price table's row.
std::optional<PriceQuote> price_with_ref(std::string_view model);

// --- pausing and resuming -----------------------------------------------

// With an event: applies the pause action to the pid, records the pause
// when it worked, and gives the text for the user. Without one: nothing.
std::optional<std::string> enforce_and_track(const std::filesystem::path& base, std::string_view session_id,
                                             const std::optional<PauseEvent>& event, std::uint32_t pid,
                                             const PauseAction& pause);

ProcessProbe inspect_process(std::uint32_t pid);

// The pause records; a missing or broken file reads as none.
std::vector<PausedSession> read_paused(const std::filesystem::path& base);
[[nodiscard]] Result<void> write_paused(const std::filesystem::path& base, const std::vector<PausedSession>& paused);

// The cost guard's pause action. An id that cannot name a single process
// (0, one that is negative as a pid_t, above pid_max) fails with "No such
// process" and is never handed to kill(2), where it would reach a group or
// everyone.
[[nodiscard]] Result<void> send_sigstop(std::uint32_t pid);

// Continues the session's paused process after checking that it is still
// the process that was paused. Errors carry ResumeError where one applies.
[[nodiscard]] Result<void> resume_session(const std::filesystem::path& base, std::string_view session_id);

}  // namespace corvandel::cost_cap
