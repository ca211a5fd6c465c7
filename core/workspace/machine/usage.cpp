// The process-wide face of the hours store: its slot and lock, the clock
// thread, event recording and the snapshot.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/owned_thread.h"
#include "core/workspace/machine/machine.h"
#include "core/workspace/machine/usage.h"
#include "core/workspace/machine/usage_internal.h"

namespace corvandel::machine::usage {
namespace {

// Keeps one hours store behind a mutex for the whole process and turns its totals into a snapshot
// and JSON. install opens and repairs a store, puts it in the slot and starts a thread that calls
// tick after each wait; record, tick and current take the slot's mutex before they touch the
// store. Before install and after uninstall, tick and current return kNotOpen while record does
// nothing. A snapshot comes from UsageStore::snapshot through snapshot_of, which adds the plan.
// Where install and uninstall need both locks, thread_mutex comes first.
constexpr std::string_view kNotOpen = "Machine hours storage is not open";

struct Plan {
  std::string plan;
  std::uint32_t included_hours = 0;
  std::optional<double> overage_per_hour;
  bool byok = false;
};

Result<Plan> read_plan(std::string_view text) {
  nlohmann::json value = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(value, "struct ExamplePlan"));
  Plan plan;
  plan.plan = TRY(reader.required<std::string>("plan"));
  plan.included_hours = TRY(reader.required<std::uint32_t>("included_hours"));
  plan.overage_per_hour = TRY(reader.optional<double>("overage_per_hour"));
  plan.byok = TRY(reader.required<bool>("byok"));
  return plan;
}

nlohmann::ordered_json slices_json(const std::vector<UsageSlice>& slices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UsageSlice& slice : slices) {
    list.push_back(nlohmann::ordered_json{
        {"name", slice.name}, {"activeSeconds", slice.active_seconds}, {"idleSeconds", slice.idle_seconds}});
  }
  return list;
}

class SystemClock final : public Clock {
 public:
  // The qualifier matters: a bare now_ms() here would find this member and call itself without
  // end.
  std::int64_t now_ms() override { return machine::now_ms(); }
  bool wait(std::chrono::milliseconds period, const std::stop_token& stop) override {
    return !util::sleep_unless_stopped(stop, period);
  }
};

// The store's slot. The clock thread is declared last so that it is
// stopped and joined before the store goes; its own lock is never taken
// with the store's held, so joining never waits on a tick that waits on
// the joiner.
struct Slot {
  std::mutex mutex;
  std::optional<UsageStore> store;
  std::shared_ptr<Clock> clock;
  std::mutex thread_mutex;
  util::OwnedThread clock_thread;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

// Runs until a stop ends the wait; no last tick follows the stop. The result of a failed tick is
// dropped and the loop goes on to the next period.
void run_clock(const std::shared_ptr<Clock>& clock, const std::stop_token& stop) {
  while (clock->wait(kClockPeriod, stop)) (void)tick(clock->now_ms());
}

}  // namespace

// With active/idle seconds a 0/0, b 5/1, c 9/0 and d 5/3 the result is c, b, d: a is skipped, and
// b and d tie because idle seconds play no part in the order.
std::vector<UsageSlice> slices_from(const std::map<std::string, Totals>& totals) {
  std::vector<UsageSlice> slices;
  for (const auto& [label, seconds] : totals) {
    if (seconds.first == 0 && seconds.second == 0) continue;
    slices.push_back(UsageSlice{label, seconds.first, seconds.second});
  }
  // The map gives byte order, which the stable sort keeps among equals.
  std::stable_sort(slices.begin(), slices.end(),
                   [](const UsageSlice& a, const UsageSlice& b) { return a.active_seconds > b.active_seconds; });
  return slices;
}

Result<UsageSnapshot> snapshot_of(const PairTotals& pairs) {
  std::map<std::string, Totals> projects;
  std::map<std::string, Totals> agents;
  UsageSnapshot snapshot;
  for (const auto& [labels, seconds] : pairs) {
    // Each pair counts once under its project and once under its agent: (p, x) with 100 and (q, x)
    // with 20 give p 100, q 20 and x 120. operator[] starts a new label at 0.
    for (Totals* totals : {&projects[labels.first], &agents[labels.second]}) {
      totals->first += seconds.first;
      totals->second += seconds.second;
    }
    snapshot.active_seconds += seconds.first;
    snapshot.idle_seconds += seconds.second;
  }
  snapshot.by_project = slices_from(projects);
  snapshot.by_agent = slices_from(agents);
  Plan plan = TRY(read_plan(kExamplePlan));
  snapshot.plan = std::move(plan.plan);
  snapshot.included_hours = plan.included_hours;
  snapshot.overage_per_hour = plan.overage_per_hour;
  snapshot.byok = plan.byok;
  // Idle time uses up none of the plan: 9000 active seconds are 2.5 hours and leave 47.5 of 50,
  // however large idle_seconds is.
  snapshot.used_hours = static_cast<double>(snapshot.active_seconds) / 3600.0;
  // Past the included hours the rest stays at 0: 55 used of 50 gives 0, not -5.
  snapshot.left_hours = std::max(static_cast<double>(snapshot.included_hours) - snapshot.used_hours, 0.0);
  return snapshot;
}

void to_json(nlohmann::ordered_json& out, const UsageSnapshot& snapshot) {
  out = nlohmann::ordered_json::object();
  out["plan"] = snapshot.plan;
  out["includedHours"] = snapshot.included_hours;
  // The key is written even without a price: nullptr becomes JSON null.
  out["overagePerHour"] = snapshot.overage_per_hour ? nlohmann::ordered_json(*snapshot.overage_per_hour) : nullptr;
  out["byok"] = snapshot.byok;
  out["activeSeconds"] = snapshot.active_seconds;
  out["idleSeconds"] = snapshot.idle_seconds;
  out["usedHours"] = snapshot.used_hours;
  out["leftHours"] = snapshot.left_hours;
  out["byProject"] = slices_json(snapshot.by_project);
  out["byAgent"] = slices_json(snapshot.by_agent);
}

std::string to_json_text(const UsageSnapshot& snapshot) {
  nlohmann::ordered_json out;
  to_json(out, snapshot);
  return util::to_compact(out);
}

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

Result<void> install(const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock) {
  // Opening and repairing come before the locks, so a failure here leaves the slot and its running
  // thread as they were.
  UsageStore store = TRY(UsageStore::open(data_dir));
  TRY(store.repair_after_restart());
  std::lock_guard thread_lock(slot().thread_mutex);
  // The old thread must end before the store's mutex is taken: a tick in progress needs that mutex
  // to finish, and joining with it held would deadlock.
  slot().clock_thread.stop_and_join();
  {
    std::lock_guard lock(slot().mutex);
    slot().store.emplace(std::move(store));
    slot().clock = clock;
  }
  // The lambda holds its own shared_ptr, so the clock outlives the loop that waits on it.
  slot().clock_thread =
      TRY(util::OwnedThread::start("machine-hours", [clock](const std::stop_token& stop) { run_clock(clock, stop); }));
  return {};
}

void uninstall() {
  std::lock_guard thread_lock(slot().thread_mutex);
  slot().clock_thread.stop_and_join();
  std::lock_guard lock(slot().mutex);
  slot().store.reset();
  slot().clock.reset();
}

Result<void> tick(std::int64_t t) {
  std::lock_guard lock(slot().mutex);
  if (!slot().store) return fail(std::string(kNotOpen));
  return slot().store->checkpoint_open(t);
}

void record(const MachineEvent& event, std::int64_t t) {
  // Other kinds leave before the lock, so they never wait for a database write in progress.
  if (!std::holds_alternative<SessionEvent>(event) && !std::holds_alternative<MeterEvent>(event)) return;
  std::lock_guard lock(slot().mutex);
  if (!slot().store) return;
  if (auto applied = slot().store->apply(event, t); !applied) {
    std::fprintf(stderr, "machine hours were not recorded: %s\n", applied.error().message().c_str());
  }
}

Result<UsageSnapshot> current() {
  std::lock_guard lock(slot().mutex);
  if (!slot().store) return fail(std::string(kNotOpen));
  // install sets the store and the clock under one lock and uninstall clears both the same way, so
  // the check above covers the clock too.
  return slot().store->snapshot(slot().clock->now_ms());
}

}  // namespace corvandel::machine::usage
