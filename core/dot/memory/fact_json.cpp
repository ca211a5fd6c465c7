// Kept apart from memory.cpp: only this file needs the full JSON header.
#include "core/base/util/json_read.h"
#include "core/dot/memory/memory.h"

namespace corvandel::dot::memory {

Result<Fact> read_fact(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Fact"));
  Fact fact;
  fact.key = TRY(reader.required<std::string>("key"));
  fact.value = TRY(reader.required<std::string>("value"));
  return fact;
}

}  // namespace corvandel::dot::memory
