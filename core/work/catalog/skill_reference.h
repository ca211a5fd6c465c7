// A skill of the catalogue as a saved task keeps it attached.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::catalog {

struct SkillReference {
  // The catalogue id: the absolute path of the skill's SKILL.md as text.
  std::string id;
  // The skill's name (its folder name).
  std::string name;
  // The absolute path of the skill's SKILL.md, the same text as the id.
  std::string path;

  // Byte for byte, all three texts.
  bool operator==(const SkillReference&) const = default;
};

// {"id","name","path"} in this order.
nlohmann::ordered_json skill_reference_json(const SkillReference& skill);
// An object with exactly the three keys, or an array of the three values in
// that order.
[[nodiscard]] Result<SkillReference> read_skill_reference(const nlohmann::json& value);

}  // namespace corvandel::catalog
