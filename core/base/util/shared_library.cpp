/*
 * Loads a library and looks up its symbols through the dynamic loader, turning a null result into
 * an error that carries the loader's own text.
 */
#include "core/base/util/shared_library.h"

#include <dlfcn.h>

namespace corvandel::util {

namespace {

std::string last_dl_error() {
  // Null when no error is pending, as for a symbol that exists at address zero.
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("cannot load " + soname + ": " + last_dl_error());
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const std::string& name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) return fail(soname_ + " has no " + name + ": " + last_dl_error());
  return address;
}

}  // namespace corvandel::util
