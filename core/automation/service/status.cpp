/*
 * Converts a SchedulerStatus to JSON and back; the keys written and the keys read have to change
 * together.
 */
#include <nlohmann/json.hpp>

#include "core/automation/service/service.h"
#include "core/base/util/json_read.h"

namespace corvandel::automations::service {

nlohmann::ordered_json scheduler_status_json(const SchedulerStatus& status) {
  // ordered_json keeps insertion order, where plain json would sort the keys to message, owner,
  // running.
  return nlohmann::ordered_json{{"running", status.running}, {"message", status.message}, {"owner", status.owner}};
}

Result<SchedulerStatus> read_scheduler_status(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SchedulerStatus"));
  SchedulerStatus status;
  status.running = TRY(reader.required<bool>("running"));
  status.message = TRY(reader.required<std::string>("message"));
  status.owner = TRY(reader.required<std::string>("owner"));
  return status;
}

}  // namespace corvandel::automations::service
