// Grant names a caller carries. This program passes them along and never
// inspects them; their set is not fixed here.
#pragma once

#include <string>

namespace corvandel::auth {

struct Permission {
  std::string name;
  bool operator==(const Permission&) const = default;
};

}  // namespace corvandel::auth
