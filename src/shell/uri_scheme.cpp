/*
 * Cuts an address down to its path by dropping scheme, authority, query and fragment, decoding
 * nothing.
 */
#include "src/shell/uri_scheme.h"

namespace corvandel::shell {

std::string uri_path(std::string_view uri) {
  std::size_t colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

}  // namespace corvandel::shell
