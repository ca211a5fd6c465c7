// Which remote URLs name a GitHub repository, and which one. The URL is
// read as a browser reads it, so that "owner/x/../name" names the
// repository git itself reaches.
#include <algorithm>

#include "core/base/util/url.h"
#include "core/workspace/github/internal.h"

namespace corvandel::github {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_character(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
}

// One part of owner/name; "." and ".." would make gh address another API
// path than the repository's.
bool is_repository_part(std::string_view part) {
  return !part.empty() && !part.starts_with('-') && part != "." && part != ".." &&
         std::all_of(part.begin(), part.end(), is_name_character);
}

std::string unsupported_remote_message() {
  return "This connection supports " + std::string(kGithubHost) + " HTTPS and SSH remotes";
}

}  // namespace

Result<std::string> target_from_url(std::string_view remote) {
  const std::string scp_prefix = "git@" + std::string(kGithubHost) + ":";
  std::string text(remote);
  if (text.starts_with(scp_prefix)) text = "https://" + std::string(kGithubHost) + "/" + text.substr(scp_prefix.size());
  util::Url url = TRY_CONTEXT(util::parse_url(text), "Select an HTTPS or SSH " + std::string(kGithubHost) + " remote");
  if (url.host != kGithubHost || (url.scheme != "https" && url.scheme != "ssh") || url.query || url.fragment) {
    return fail(unsupported_remote_message());
  }
  std::string_view path = url.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || !is_repository_part(path.substr(0, slash)) ||
      !is_repository_part(path.substr(slash + 1))) {
    return fail("Invalid GitHub repository remote");
  }
  return std::string(path);
}

}  // namespace corvandel::github
