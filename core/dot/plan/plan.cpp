#include "core/dot/plan/plan.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"

namespace corvandel::dot::plan {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Plan& plan) {
  out = nlohmann::ordered_json::object();
  out["project"] = plan.project;
  out["agent"] = plan.agent;
  out["prompt"] = plan.prompt;
  out["done_when"] = plan.done_when;
  out["test_command"] = text_or_null(plan.test_command);
  out["kind"] = text_or_null(plan.kind);
}

Result<Plan> read_plan(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct Plan"));
  Plan plan;
  plan.project = TRY(r.required<std::string>("project"));
  plan.agent = TRY(r.required("agent", model::read_agent_name));
  plan.prompt = TRY(r.required<std::string>("prompt"));
  plan.done_when = TRY(r.required<std::string>("done_when"));
  plan.test_command = TRY(r.optional<std::string>("test_command"));
  plan.kind = TRY(r.optional<std::string>("kind"));
  TRY(r.finish_deny_unknown());
  return plan;
}

}  // namespace corvandel::dot::plan
