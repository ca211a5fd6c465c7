/*
 * Checks the parsed form of a link but hands the opener the original text, and only after each
 * check has passed.
 */
#include "src/source_control/source_control.h"

namespace corvandel::source_control {

tl::expected<void, std::string> open_github_url(const std::string& text, const external_url::OpenUri& open) {
  auto link = external_url::parse_url(text);
  if (!link) return tl::unexpected(std::move(link).error());
  // The host must match exactly, so subdomains are refused, and even an explicit port is too.
  bool github_link = link->scheme == "https" && link->host == kGithubWebHost && link->username.empty() &&
                     !link->password && !link->port;
  if (!github_link) return tl::unexpected("Only HTTPS " + std::string(kGithubWebHost) + " links can be opened here");
  if (!open(text)) return tl::unexpected(std::string("Could not open the GitHub link"));
  return {};
}

}  // namespace corvandel::source_control
