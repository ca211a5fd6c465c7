/*
 * Closes the quote, adds an escaped apostrophe and reopens it: it's becomes 'it'\''s', empty text
 * ''.
 */
#include "core/adapters/hermes.h"

namespace corvandel::adapters::hermes {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace corvandel::adapters::hermes
