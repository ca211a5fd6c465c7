// Kept apart from context.cpp: only this file needs the full JSON header.
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/dot/context/context.h"
#include "core/dot/memory/reserved.h"
#include "core/dot/plan/plan.h"

namespace corvandel::dot::context {

// A member other than "facts" fails the whole read, so parse_facts keeps nothing from such an
// answer.
Result<FactList> read_fact_list(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct FactList"));
  FactList list;
  list.facts = TRY(reader.required("facts", util::array_of(memory::read_fact)));
  TRY(reader.finish_deny_unknown());
  return list;
}

std::vector<memory::Fact> parse_facts(std::string_view answer) {
  auto object = plan::extract_object(answer);
  if (!object) return {};
  auto value = util::parse_strict(*object);
  if (!value) return {};
  auto list = read_fact_list(*value);
  if (!list) return {};
  std::vector<memory::Fact> kept;
  for (auto& fact : list->facts) {
    // The limit counts kept facts, not those seen, so a reserved key uses up no place: of five
    // facts with only the first reserved, the second to fourth are kept.
    if (kept.size() == kFactLimit) break;
    if (!memory::reserved::is_reserved_key(fact.key)) kept.push_back(std::move(fact));
  }
  return kept;
}

}  // namespace corvandel::dot::context
