// What the tests' helper programs share: a failed step ends the program
// with exit status 1 and the whole error on standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/base/util/error.h"

namespace corvandel::testing {

[[noreturn]] inline void die(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.full_message().c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> result, const std::string& what) {
  if (!result) die(what, result.error());
  return std::move(*result);
}

inline void check(Result<void> result, const std::string& what) {
  if (!result) die(what, result.error());
}

}  // namespace corvandel::testing
