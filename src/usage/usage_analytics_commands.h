// The usage analytics commands of the front end:
//   usage_analytics_list            ()         → {"events": [UsageEvent…]}
//                                   (limit)    → {"events": the newest `limit`, newest first,
//                                                 "totals": [ProviderTotal…]}
//   usage_analytics_rescan          (options?) → {"imported", "paused"}
//   usage_analytics_delete_imported ()         → number of rows deleted
//
// They are synchronous toward the page, yet none of them touches the store
// on the main thread: each hands its work to the registered UsageState,
// which runs the work of all usage commands one at a time, in call order,
// on the runtime's blocking pool, and answers through the call's responder
// when the work is done. A full rescan therefore never holds up the window,
// and no pool thread waits for the store while another command has it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/spend/usage_analytics/import.h"
#include "core/spend/usage_analytics/usage_analytics.h"
#include "src/shell/app.h"
#include "src/shell/commands.h"

namespace corvandel::usage {

// The argument of the rescan: an object with the optional keys
// "excludedProjects" (texts) and "paused" (boolean), or an array of the two
// in that order. Other keys are ignored.
struct RescanOptions {
  std::vector<std::string> excluded_projects;
  bool paused = false;
};

struct RescanReport {
  std::uint64_t imported = 0;
  bool paused = false;
};

// {"imported", "paused"}.
void to_json(nlohmann::ordered_json& json, const RescanReport& report);

// The one store of the process, opened by the first command that needs it
// and kept open, with the log cache that makes a rescan of unchanged logs
// cheap.
class UsageState : public std::enable_shared_from_this<UsageState> {
 public:
  explicit UsageState(std::filesystem::path database) : database_(std::move(database)) {}

  const std::filesystem::path& database() const { return database_; }

  using Work = std::function<Result<nlohmann::ordered_json>(usage_analytics::UsageStore&,
                                                            usage_analytics::import::LogCache&)>;

  // With the lock held: opens the store when it is not open yet, then runs
  // the work. The answer is the work's JSON or one failure text.
  tl::expected<nlohmann::ordered_json, std::string> run(const Work& work);

  // Queues a job behind every job queued before it; the jobs run one at a
  // time on the runtime's blocking pool, which holds a thread only while
  // jobs are waiting. The state must be owned by a shared pointer.
  void queue(shell::Runtime& runtime, std::function<void()> job);

 private:
  void drain();

  const std::filesystem::path database_;
  std::mutex mutex_;
  std::optional<usage_analytics::UsageStore> store_;
  usage_analytics::import::LogCache cache_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;
};

// Registers the UsageState over "usage-analytics/usage.db" in the
// application's data directory; creates nothing on disk.
[[nodiscard]] Result<void> manage(shell::App& app);

void register_usage_analytics_commands(shell::CommandTable& table);

}  // namespace corvandel::usage
