// Grant rows: which repositories and providers a tenant was granted.
#pragma once

#include <cstdint>
#include <string>

namespace corvandel::auth {

struct Grant {
  std::string tenant_id;
  std::string subject;  // the repository (owner/name) or the provider name
  std::int64_t granted_at_ms = 0;
  std::string granted_by;
  bool operator==(const Grant&) const = default;
};

// The two grant tables. Their names go into the SQL text, so callers pick
// one of these and never pass a name of their own.
enum class GrantTable { Repos, Providers };

}  // namespace corvandel::auth
