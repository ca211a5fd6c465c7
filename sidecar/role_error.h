// How each role of `corvandel` says why it stops: one line on standard
// error, "corvandel <role>: <sentence>", and the status it exits with.
#pragma once

#include <iostream>
#include <string_view>

namespace corvandel::sidecar {

inline int role_error(std::string_view role, std::string_view sentence, int status) {
  std::cerr << "corvandel " << role << ": " << sentence << std::endl;
  return status;
}

}  // namespace corvandel::sidecar
