#include "core/automation/automations/records.h"

#include <nlohmann/json.hpp>

namespace corvandel::automations {

Result<void> AutomationConfig::validate() const { return fail("not built yet"); }
std::string_view status_word(RunStatus) { return "queued"; }
std::optional<RunStatus> run_status_from_word(std::string_view) { return std::nullopt; }
bool is_active(RunStatus) { return false; }
std::string_view trigger_word(RunTrigger) { return "manual"; }
std::optional<RunTrigger> run_trigger_from_word(std::string_view) { return std::nullopt; }
void to_json(nlohmann::ordered_json&, const Execution&) {}
void to_json(nlohmann::ordered_json&, const AutomationConfig&) {}
void to_json(nlohmann::ordered_json&, const Automation&) {}
void to_json(nlohmann::ordered_json&, const AutomationRun&) {}
std::string to_compact_json(const AutomationConfig&) { return {}; }
std::string to_compact_json(const Automation&) { return {}; }
std::string to_compact_json(const AutomationRun&) { return {}; }
nlohmann::json to_sorted_value(const Automation&) { return {}; }
nlohmann::json to_sorted_value(const AutomationRun&) { return {}; }
Result<Execution> read_execution(const nlohmann::json&) { return fail("not built yet"); }
Result<AutomationConfig> read_automation_config(const nlohmann::json&) { return fail("not built yet"); }
Result<Automation> read_automation(const nlohmann::json&) { return fail("not built yet"); }
Result<AutomationRun> read_automation_run(const nlohmann::json&) { return fail("not built yet"); }
Result<AutomationConfig> parse_automation_config(std::string_view) { return fail("not built yet"); }
Result<Automation> parse_automation(std::string_view) { return fail("not built yet"); }
Result<AutomationRun> parse_automation_run(std::string_view) { return fail("not built yet"); }

}  // namespace corvandel::automations
