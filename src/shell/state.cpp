/*
 * Keeps the registry's type-erased side: the header's templates cast to and from void around
 * insert and find, which share one map under one mutex.
 */
#include "src/shell/state.h"

#include <cxxabi.h>

#include <cstdlib>

namespace corvandel::shell {

std::string StateRegistry::type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  // The name was copied above, and free accepts the null left by a failed demangling.
  std::free(demangled);
  // Drop the namespaces in front of the type's own name (not those inside
  // template arguments).
  std::size_t own = name.find('<');
  // Searching backwards from the first '<' turns a::Box<b::C> into Box<b::C>; without a '<' the
  // whole name is searched.
  std::size_t last_scope = name.rfind("::", own);
  if (last_scope != std::string::npos) name.erase(0, last_scope + 2);
  return name;
}

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(mutex_);
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

}  // namespace corvandel::shell
