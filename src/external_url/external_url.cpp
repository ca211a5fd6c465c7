#include "src/external_url/external_url.h"

#include <utility>

#include "src/external_url/external_url_internal.h"
#include "src/navigation/open_link.h"
#include "src/shell/command_args.h"

namespace corvandel::external_url {

namespace {

// Opens the link's normalised text in the user's browser. The desktop
// launches the browser in-process, so there is no opener program whose
// start could fail on its own: every failure is the browser's.
tl::expected<void, std::string> open_in_browser(const WebLink& link, const OpenUri& open) {
  if (!open(link.text)) return tl::unexpected(std::string("Could not open the link in your browser"));
  return {};
}

}  // namespace

tl::expected<WebLink, std::string> validate_web_url(std::string_view text) {
  if (text.size() > kMaxLinkBytes) return tl::unexpected(std::string("Link is too long to open"));
  auto link = parse_url(text);
  if (!link) return tl::unexpected("Invalid link: " + link.error());
  if (link->scheme != "https" && link->scheme != "http") {
    return tl::unexpected(std::string("Only http and https links can be opened"));
  }
  if (!link->host || link->host->empty()) return tl::unexpected(std::string("Link has no host"));
  if (!link->username.empty() || link->password) {
    return tl::unexpected(std::string("Links with embedded credentials are not opened"));
  }
  return link;
}

OpenUri default_opener() { return navigation::open_with_default_app; }

void register_open_external_url(shell::CommandTable& table, OpenUri open) {
  shell::add_async(table, "open_external_url", shell::params(shell::app(), shell::arg<std::string>("url")),
                   [open = std::move(open)](shell::App& app, const std::string& url) -> shell::Outcome<void> {
                     auto link = validate_web_url(url);
                     if (!link) return shell::Failure(std::move(link).error());
                     return app.runtime().run_blocking([&] { return open_in_browser(*link, open); });
                   });
}

}  // namespace corvandel::external_url
