// The stack a child started with clone(CLONE_VM | CLONE_VFORK) runs on
// until its exec, as posix_spawn starts its children. Internal to the core's
// two spawners (util::spawn and the terminal's), which start children that
// posix_spawn cannot set up.
#pragma once

#include <cstddef>

#include "core/base/util/error.h"

// For the functions such a child runs before its exec. AddressSanitizer
// knows nothing of the child's stack: an instrumented frame there would
// leave its redzones marked when the exec abandons it, and each call that
// does not return would make the runtime inspect a stack it does not know,
// so these steps are left out of its instrumentation.
#define CORVANDEL_BEFORE_EXEC __attribute__((no_sanitize("address")))

namespace corvandel::util {

// A private mapping with a guard page below it, which turns an overflow
// into a fault rather than a write into the parent; unmapped when dropped.
class ChildStack {
 public:
  // Enough for the few system calls a child makes before its exec.
  static constexpr std::size_t kSize = 64 * 1024;

  [[nodiscard]] static Result<ChildStack> map();
  ChildStack(ChildStack&& other) noexcept;
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack();

  // What clone takes: stacks grow down on every architecture this builds
  // for.
  void* top() const { return base_ + size_; }

 private:
  ChildStack(char* base, std::size_t size) : base_(base), size_(size) {}
  char* base_;
  std::size_t size_;  // with the guard page
};

}  // namespace corvandel::util
