#include "core/base/util/child_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif

namespace corvandel::util {

namespace {

std::size_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

Result<ChildStack> ChildStack::map() {
  const std::size_t guard = page_size();
  const std::size_t size = guard + kSize;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return fail(Error::last_os().context("could not map the stack that starts children"));
  ChildStack stack(static_cast<char*>(mapped), size);
  if (::mprotect(mapped, guard, PROT_NONE) != 0) {
    return fail(Error::last_os().context("could not map the stack that starts children"));
  }
#ifdef ASAN_UNPOISON_MEMORY_REGION
  // The mapping may sit where an ended stack was, whose frames its shadow
  // still marks; the sanitizer's checks of the child's system-call
  // arguments on this stack would read them as overflows.
  ASAN_UNPOISON_MEMORY_REGION(stack.base_ + guard, kSize);
#endif
  return stack;
}

ChildStack::ChildStack(ChildStack&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ChildStack::~ChildStack() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

}  // namespace corvandel::util
