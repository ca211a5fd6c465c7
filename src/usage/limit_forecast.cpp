/*
 * Tells the front end when the provider limits in force for a project folder are expected to lift.
 * The command reads the clock once, takes the limits active at that moment from the folder's
 * history and turns each record into a forecast, which to_json gives the key names of the answer.
 */
#include "src/usage/limit_forecast.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/time.h"
#include "core/spend/limit_history/limit_history.h"
#include "src/shell/command_args.h"

namespace corvandel::usage {

namespace {

LimitForecast forecast_of(const limit_history::LimitRecord& record) {
  const limits::LimitEvent& event = record.event;
  return LimitForecast{event.agent, event.kind, event.detected_at_unix, limit_history::expected_reset(event)};
}

// The forecasts of the limits in force at `now` in the folder's history;
// none when the folder is empty or not an existing directory.
Result<std::vector<LimitForecast>> limit_forecast(std::string_view cwd, std::uint64_t now) {
  std::vector<LimitForecast> forecasts;
  std::error_code error;
  // With an error_code is_directory does not throw; a path that cannot be examined counts as no
  // directory and gives an empty list, not a failure.
  if (cwd.empty() || !std::filesystem::is_directory(std::filesystem::path(cwd), error)) return forecasts;
  for (const auto& record : TRY(limit_history::active_limits(std::filesystem::path(cwd), now))) {
    forecasts.push_back(forecast_of(record));
  }
  return forecasts;
}

}  // namespace

// The JSON library finds this function through its argument's namespace, so it must stay beside
// LimitForecast.
void to_json(nlohmann::ordered_json& out, const LimitForecast& forecast) {
  out = nlohmann::ordered_json::object();
  out["agent"] = std::string(model::id(forecast.agent));
  out["kind"] = std::string(limits::json_name(forecast.kind));
  out["detectedAtUnix"] = forecast.detected_at_unix;
  out["resetsAtUnix"] = forecast.resets_at_unix;
}

void register_limit_forecast(shell::CommandTable& table) {
  shell::add_sync(table, "usage_limit_forecast", shell::params(shell::path_arg("cwd")),
                  [](const std::string& cwd) { return limit_forecast(cwd, util::now_unix_secs_unsigned()); });
}

}  // namespace corvandel::usage
