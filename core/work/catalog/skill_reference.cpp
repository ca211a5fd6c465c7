/*
 * Writes an attached skill as a JSON object and reads it back from either an object or a
 * three-element array, both forms filling the same struct.
 */
#include "core/work/catalog/skill_reference.h"

#include <fmt/core.h>

#include "core/base/util/json_read.h"

namespace corvandel::catalog {
namespace {

constexpr std::string_view kRecord = "struct SkillReference";

Result<SkillReference> read_array_form(const nlohmann::json& value) {
  // The size is settled first because the indexes 0 to 2 below rely on it; an array of two fails
  // with "invalid length 2, expected struct SkillReference with 3 elements".
  if (value.size() != 3) {
    return fail(fmt::format("invalid length {}, expected {} with 3 elements", value.size(), kRecord));
  }
  auto texts = TRY(util::read_json_value<std::vector<std::string>>(value));
  return SkillReference{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

}  // namespace

nlohmann::ordered_json skill_reference_json(const SkillReference& skill) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The order of these assignments is the key order of the output, since ordered_json keeps
  // insertion order.
  out["id"] = skill.id;
  out["name"] = skill.name;
  out["path"] = skill.path;
  return out;
}

Result<SkillReference> read_skill_reference(const nlohmann::json& value) {
  if (value.is_array()) return read_array_form(value);
  auto reader = TRY(util::ObjectReader::open(value, kRecord));
  SkillReference skill;
  skill.id = TRY(reader.required<std::string>("id"));
  skill.name = TRY(reader.required<std::string>("name"));
  skill.path = TRY(reader.required<std::string>("path"));
  TRY(reader.finish_deny_unknown());
  return skill;
}

}  // namespace corvandel::catalog
