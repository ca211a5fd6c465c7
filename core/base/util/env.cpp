/*
 * Reads environment variables into owned strings, with env_text adding a UTF-8 check to what
 * env_var returns.
 */
#include "core/base/util/env.h"

#include <cstdlib>

#include "core/base/util/text.h"

namespace corvandel::util {

std::optional<std::string> env_var(std::string_view name, EmptyVar empty) {
  // getenv needs a terminating null, which a string_view does not promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  if (empty == EmptyVar::IsUnset && *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(std::string_view name, EmptyVar empty) {
  auto value = env_var(name, empty);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace corvandel::util
