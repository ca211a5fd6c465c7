/*
 * Lists, imports and deletes usage records for the front end while keeping the store's work off
 * the calling thread. A handler passes its work to run_command, which queues a job on the shared
 * UsageState; drain() takes the jobs in order, run() opens the store if needed and does the work,
 * and the job then answers through the responder. manage() has to register the state before a
 * command is called, since the handlers receive it as an argument. Two locks are kept apart: one
 * for the store and log cache, one for the queue.
 */
#include "src/usage/usage_analytics_commands.h"

#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "src/shell/command_args.h"

namespace corvandel::usage {

namespace {

using usage_analytics::UsageStore;
using usage_analytics::import::LogCache;
using Json = nlohmann::ordered_json;

// Tells three cases apart for each key: a missing one keeps the default, null is an error, and a
// value of the right type is taken.
Result<RescanOptions> read_options_object(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct RescanOptions"));
  RescanOptions options;
  auto excluded = TRY(reader.nullable<std::vector<std::string>>("excludedProjects"));
  auto paused = TRY(reader.nullable<bool>("paused"));
  // A key that is present must hold its type; null is not a list or a flag.
  if (excluded.is_null()) {
    return fail(util::json_invalid_type(nullptr, "a sequence").context("field `excludedProjects`"));
  }
  if (paused.is_null()) return fail(util::json_invalid_type(nullptr, "a boolean").context("field `paused`"));
  if (excluded.has_value()) options.excluded_projects = std::move(excluded.value());
  if (paused.has_value()) options.paused = paused.value();
  return options;
}

// Elements count by position and may be left off at the end: [] keeps both defaults, [["a"]]
// excludes one project, [[], true] only pauses.
Result<RescanOptions> read_options_array(const nlohmann::json& value) {
  if (value.size() > 2) {
    return fail("invalid length " + std::to_string(value.size()) + ", expected struct RescanOptions with 2 elements");
  }
  RescanOptions options;
  if (value.size() > 0) {
    options.excluded_projects = TRY(util::read_json_value<std::vector<std::string>>(value[0]));
  }
  if (value.size() > 1) options.paused = TRY(util::read_json_value<bool>(value[1]));
  return options;
}

// One job of a command: the work with the store, answered when done. A
// job that throws still answers, and leaves the queue running.
void run_command(shell::Runtime& runtime, const std::shared_ptr<UsageState>& state, const shell::Responder& answer,
                 UsageState::Work work) {
  // The job owns the state, a responder and the work, because the command handler returns before
  // the job runs.
  state->queue(runtime, [state, answer, work = std::move(work)] {
    try {
      auto outcome = state->run(work);
      if (outcome) {
        answer.resolve(*outcome);
      } else {
        answer.reject(std::move(outcome).error());
      }
    } catch (const std::exception& error) {
      answer.reject(error.what());
    }
  });
}

// Serves the call without a limit; its answer has no "totals" key, unlike that of page().
Result<Json> list_all(UsageStore& store, LogCache&) {
  auto events = TRY(store.list(usage_analytics::UsageFilter{}));
  Json list = Json::object();
  list["events"] = events;
  return list;
}

// What the usage view shows: the newest events and every provider's
// totals, which the store keeps as its events change.
Result<Json> page(UsageStore& store, std::uint32_t limit) {
  auto events = TRY(store.newest(limit));
  auto totals = TRY(store.totals());
  Json list = Json::object();
  list["events"] = events;
  list["totals"] = totals;
  return list;
}

Result<Json> delete_all(UsageStore& store, LogCache&) {
  return Json(TRY(usage_analytics::import::delete_imported(store)));
}

Result<RescanOptions> read_rescan_options(const nlohmann::json& value) {
  if (value.is_array()) return read_options_array(value);
  return read_options_object(value);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const RescanReport& report) {
  json = nlohmann::ordered_json::object();
  json["imported"] = report.imported;
  json["paused"] = report.paused;
}

tl::expected<nlohmann::ordered_json, std::string> UsageState::run(const Work& work) {
  std::lock_guard lock(mutex_);
  // A failed open leaves store_ empty, so the next command tries again.
  if (!store_) {
    auto opened = UsageStore::open(database_);
    if (!opened) {
      return tl::unexpected("Could not open usage analytics storage " + util::path_text(database_) + ": " +
                            opened.error().full_message());
    }
    store_.emplace(std::move(*opened));
  }
  auto result = work(*store_, cache_);
  // Passes on only the error's own message, while a failed open above gives the full chain.
  if (!result) return tl::unexpected("Usage analytics error: " + result.error().message());
  return std::move(*result);
}

// At most one drain is active, because draining_ is read and changed under the lock that guards
// jobs_. Of two quick calls, the first starts a drain and the second only appends its job.
void UsageState::queue(shell::Runtime& runtime, std::function<void()> job) {
  std::lock_guard lock(queue_mutex_);
  jobs_.push_back(std::move(job));
  if (draining_) return;
  draining_ = true;
  // The captured pointer keeps the state alive until the drain ends. drain() must run on another
  // thread: it takes queue_mutex_, which is still held here.
  runtime.spawn_blocking([self = shared_from_this()] { self->drain(); });
}

void UsageState::drain() {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue_mutex_);
      // The empty test and the clearing of draining_ share one lock. A job added before is seen
      // here, and one added after finds the flag false and starts a new drain. With two separate
      // locks a job could slip in between and wait until another command comes.
      if (jobs_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the queue lock, so new jobs can be appended meanwhile. An exception leaving
    // this call would keep draining_ true, and no later job would start a drain; that is why
    // run_command catches inside the job.
    job();
  }
}

Result<void> manage(shell::App& app) {
  const std::filesystem::path data = TRY(app.data_dir());
  app.manage(std::make_shared<UsageState>(data / "usage-analytics" / "usage.db"));
  return {};
}

void register_usage_analytics_commands(shell::CommandTable& table) {
  using shell::params;
  shell::add_sync(
      table, "usage_analytics_list",
      params(shell::state<UsageState>(), shell::app(), shell::optional_arg<std::uint32_t>("limit"),
             shell::responder()),
      [](std::shared_ptr<UsageState> state, shell::App& app, std::optional<std::uint32_t> limit,
         shell::Responder answer) {
        if (!limit) {
          run_command(app.runtime(), state, answer, list_all);
          return;
        }
        // The limit is copied into the work, as the handler's arguments are gone when the job
        // runs.
        run_command(app.runtime(), state, answer,
                    [limit = *limit](UsageStore& store, LogCache&) { return page(store, limit); });
      });
  shell::add_sync(
      table, "usage_analytics_rescan",
      params(shell::state<UsageState>(), shell::app(), shell::optional_arg("options", read_rescan_options),
             shell::responder()),
      [](std::shared_ptr<UsageState> state, shell::App& app, std::optional<RescanOptions> options,
         shell::Responder answer) {
        RescanOptions chosen = options.value_or(RescanOptions{});
        // Answered on the spot without the queue, so a paused rescan does not open the store and
        // its reply may come before those of commands called earlier.
        if (chosen.paused) {
          answer.resolve(Json(RescanReport{0, true}));
          return;
        }
        // Owns the excluded projects, since `chosen` ends with the handler. The cache comes from
        // the state and so carries over from one rescan to the next.
        auto rescan = [excluded = std::move(chosen.excluded_projects)](UsageStore& store,
                                                                        LogCache& cache) -> Result<Json> {
          return Json(RescanReport{usage_analytics::import::rescan(store, excluded, cache), false});
        };
        run_command(app.runtime(), state, answer, std::move(rescan));
      });
  shell::add_sync(table, "usage_analytics_delete_imported",
                  params(shell::state<UsageState>(), shell::app(), shell::responder()),
                  [](std::shared_ptr<UsageState> state, shell::App& app, shell::Responder answer) {
                    run_command(app.runtime(), state, answer, delete_all);
                  });
}

}  // namespace corvandel::usage
