/*
 * Turns a brain's free-form answer into a Plan and converts plans to and from JSON. parse cuts the
 * first balanced object out of the text, reads it strictly and refuses blank texts. validate then
 * applies the user's choices and checks the result against the known agents and projects. parse
 * judges the answer alone, while validate needs the PlanContext, so callers run them in that
 * order.
 */
#include "core/dot/plan/plan.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::plan {

void to_json(nlohmann::ordered_json& out, const Plan& plan) {
  out = nlohmann::ordered_json::object();
  out["project"] = plan.project;
  out["agent"] = plan.agent;
  out["prompt"] = plan.prompt;
  out["done_when"] = plan.done_when;
  out["test_command"] = util::text_or_null(plan.test_command);
  out["kind"] = util::text_or_null(plan.kind);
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
  // Must stay after the reads above, which tell the reader which keys are known. A new field has
  // to be read before this call or its key will be refused.
  TRY(r.finish_deny_unknown());
  return plan;
}

// ---- reading a brain's answer ----

std::optional<std::string_view> extract_object(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  // Walking bytes is enough: the four characters that matter are ASCII,
  // and no byte of a multi-byte UTF-8 character equals one of them.
  size_t depth = 0;
  // Braces inside strings must not count. In `ok {"a":"}"} bye` the first closing brace falls
  // inside a string and is skipped, so the slice is `{"a":"}"}`.
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // An escape covers exactly one character: after a backslash a quote does not end the string,
      // and a second backslash clears the flag so that the next quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The walk starts on an opening brace, so depth is at least 1 whenever a closing one is met
      // and the subtraction below cannot wrap.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

Result<Plan> read_plan_text(std::string_view object) {
  auto value = TRY(util::parse_strict(object));
  return read_plan(value);
}

}  // namespace

Result<Plan> parse(std::string_view answer) {
  auto object = extract_object(answer);
  if (!object) return fail("the brain did not return a JSON object");
  Plan plan = TRY_CONTEXT(read_plan_text(*object), "the brain's JSON does not match the plan schema");
  // The schema read has already refused missing keys; these checks catch keys that are present but
  // hold only whitespace.
  if (blank(plan.project)) return fail("plan.project is empty");
  if (blank(plan.prompt)) return fail("plan.prompt is empty");
  if (blank(plan.done_when)) return fail("plan.done_when is empty");
  if (plan.test_command && blank(*plan.test_command)) {
    return fail("plan.test_command is empty; use null when there is none");
  }
  return plan;
}

namespace {

// A kind the routing knows, written as its own name; anything else is
// dropped rather than refusing an otherwise good plan.
std::optional<std::string> known_kind(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  auto parsed = routing::task_kind_from_str(*kind);
  if (!parsed) return std::nullopt;
  return std::string(routing::task_kind_id(*parsed));
}

bool is_known_project(const PlanContext& context, const std::string& project) {
  // Compared as paths through same_path rather than as plain text.
  return std::any_of(context.projects.begin(), context.projects.end(),
                     [&](const std::filesystem::path& known) { return util::same_path(known, project); });
}

}  // namespace

Result<Plan> validate(Plan plan, const PlanContext& context) {
  // The user's choices go in before the checks, so a wrong project from the brain cannot fail a
  // task whose project was chosen. The choices themselves are still checked: a chosen agent that
  // is not installed is refused.
  if (context.project) plan.project = util::path_text(*context.project);
  if (context.agent) plan.agent = *context.agent;
  plan.kind = known_kind(plan.kind);
  // An empty list means there is nothing to check against, not that no agent is allowed; the
  // project check below works the same way.
  if (!context.agents.empty() &&
      std::find(context.agents.begin(), context.agents.end(), plan.agent) == context.agents.end()) {
    return fail(fmt::format("plan.agent {} is not installed", model::id(plan.agent)));
  }
  if (!context.projects.empty() && !is_known_project(context, plan.project)) {
    return fail(fmt::format("plan.project {} is not a known project", plan.project));
  }
  return plan;
}

}  // namespace corvandel::dot::plan
