// The embedded price document (internal to the pricing module).
#pragma once

#include <string_view>

namespace corvandel::pricing {

// The JSON text compiled into the executable: {"about": ..., "rows": [...]}.
std::string_view prices_json();

}  // namespace corvandel::pricing
