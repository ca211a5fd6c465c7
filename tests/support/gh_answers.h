// Canned answers of the fake gh (tests/fixtures/github/fake_gh.py) for
// `gh api --include`: a header block, then the projected JSON.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::testing {

// One answer as gh prints it, with CRLF line ends.
inline std::string gh_page(int status, const std::vector<std::string>& headers,
                           const nlohmann::json& body = nlohmann::json::array()) {
  std::string out = "HTTP/2.0 " + std::to_string(status) + " X\r\n";
  for (const std::string& header : headers) out += header + "\r\n";
  return out + "\r\n" + body.dump() + "\n";
}

// The answer to the `api` call that has `n` calls before it.
inline nlohmann::json gh_call(int n, const std::string& stdout_text, int code = 0) {
  return {{"args", {"api"}}, {"call", n}, {"stdout", stdout_text}, {"code", code}};
}

inline std::string gh_next_link(const std::string& url) { return "Link: <" + url + ">; rel=\"next\""; }

}  // namespace corvandel::testing
