/*
 * Answers which agents a limit still holds back in one project. The command's handler has the
 * project's limit history read on the blocking pool, each record is cut down to the four fields of
 * ActiveLimit, and to_json gives these their front-end names. Nothing is kept between calls, so
 * each answer comes from a new read.
 */
#include "src/failover/failover.h"

#include <exception>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/time.h"
#include "core/spend/limit_history/limit_history.h"
#include "src/shell/command_args.h"
#include "src/shell/runtime.h"

namespace corvandel::failover {

namespace {

ActiveLimit active_limit_of(const limit_history::LimitRecord& record) {
  const limits::LimitEvent& event = record.event;
  return ActiveLimit{event.agent, event.kind, event.resets_at_unix, event.detected_at_unix};
}

// The limits of the project's history still in force at `now`. An empty
// project has none; a relative one is refused.
Result<std::vector<ActiveLimit>> active_limits(std::string_view project, std::uint64_t now) {
  // Tested before the absolute check, which would refuse an empty path too.
  if (project.empty()) return std::vector<ActiveLimit>();
  const std::filesystem::path folder(project);
  if (!folder.is_absolute()) return fail("project folder must be absolute");
  std::vector<ActiveLimit> active;
  // A failed read leaves the function through TRY, so the caller gets the error and not a shorter
  // list.
  for (const auto& record : TRY(limit_history::active_limits(folder, now))) active.push_back(active_limit_of(record));
  return active;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ActiveLimit& limit) {
  out = nlohmann::ordered_json::object();
  out["agent"] = std::string(model::id(limit.agent));
  out["kind"] = std::string(limits::json_name(limit.kind));
  // The key is written even without a reset time, as null, so the object has the same four keys
  // either way.
  out["resetsAtUnix"] = limit.resets_at_unix ? nlohmann::ordered_json(*limit.resets_at_unix) : nullptr;
  out["detectedAtUnix"] = limit.detected_at_unix;
}

void register_failover_commands(shell::CommandTable& table) {
  shell::add_async(
      table, "failover_active_limits", shell::params(shell::app(), shell::path_arg("project")),
      [](shell::App& app, const std::string& project) -> shell::Outcome<std::vector<ActiveLimit>> {
        // Holds an error until the pool's result replaces it.
        Result<std::vector<ActiveLimit>> active = fail("the limit history read did not run");
        try {
          // The project is copied into the work, and the clock is read when the work runs, not
          // when it is queued.
          active = app.runtime().run_blocking([project] { return active_limits(project, util::now_unix_secs_unsigned()); });
        } catch (const std::exception& failure) {
          return shell::Failure(failure.what());
        }
        if (!active) return shell::Failure(active.error().full_message());
        return std::move(*active);
      });
}

}  // namespace corvandel::failover
