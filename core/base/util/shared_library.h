// A system library opened when it is first needed. The worker roles start
// often (an attach bridge per terminal tab) and most never make an HTTP
// request or meet non-ASCII text: opening libcurl or ICU at start would map
// them, and everything they pull in, into every one of those processes.
#pragma once

#include <string>

#include "core/base/util/error.h"

namespace corvandel::util {

class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound at once; never closed, like the
  // libraries the program was linked against.
  static Result<SharedLibrary> open(const std::string& soname);

  // The address of `name` in the library, or an error naming both.
  Result<void*> symbol(const std::string& name) const;

  // The function `name`, typed as the declaration `F` of the library's header.
  template <class F>
  Result<F*> function(const std::string& name) const {
    void* address = TRY(symbol(name));
    return reinterpret_cast<F*>(address);
  }

  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* handle_;
  std::string soname_;
};

}  // namespace corvandel::util

// `library.function<decltype(name)>("name")` for a function declared by the
// library's header, inside a function returning a Result.
#define CORVANDEL_LIBRARY_FUNCTION(library, name) TRY((library).function<decltype(name)>(#name))
