/*
 * Checks a server's name, targets and transport, and edits the in-memory list of servers by name.
 * Validation stops at the first check that fails. Adding or replacing a server does not run it;
 * callers ask for it, as save_at does before writing.
 */
#include <algorithm>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/url.h"
#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry {

namespace {

constexpr std::size_t kMaxNameBytes = 64;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Result<void> validate_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || !std::all_of(name.begin(), name.end(), is_name_character)) {
    return fail("Use a server name of 1-64 letters, digits, '_' or '-'");
  }
  return {};
}

// An empty list passes: a server may be registered for no agent.
Result<void> validate_targets(const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    if (std::find(kTargets.begin(), kTargets.end(), target) == kTargets.end()) {
      return fail("Unknown agent " + util::debug_quoted(target));
    }
  }
  return {};
}

Result<void> validate_transport(const Stdio& stdio) {
  // Trimmed for the test alone; the stored command keeps its spaces.
  if (util::trim_unicode(stdio.command).empty()) return fail("Provide the server command");
  return {};
}

Result<void> validate_transport(const Http& http) {
  auto url = util::parse_url(http.url);
  if (!url) return fail(std::move(url).error().context("Enter a valid URL"));
  if (url->scheme != "http" && url->scheme != "https") return fail("Use an http or https URL");
  return {};
}

}  // namespace

Result<void> Server::validate() const {
  TRY(validate_name(name));
  TRY(validate_targets(targets));
  // The overload is picked by the transport held, so a new kind of transport needs its own
  // validate_transport to compile.
  return std::visit([](const auto& kind) { return validate_transport(kind); }, transport);
}

// A server of the same name is replaced whole, targets included, and keeps its place in the list;
// a new one goes to the end.
void Registry::upsert(Server server) {
  auto same = std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.name == server.name; });
  if (same == servers.end()) {
    servers.push_back(std::move(server));
  } else {
    *same = std::move(server);
  }
}

void Registry::remove(std::string_view name) {
  std::erase_if(servers, [&](const Server& s) { return s.name == name; });
}

// The pointers lead into `servers`, so they hold until that vector is changed or the registry goes
// away.
std::vector<const Server*> Registry::for_target(std::string_view target) const {
  std::vector<const Server*> found;
  for (const Server& server : servers) {
    if (std::find(server.targets.begin(), server.targets.end(), target) != server.targets.end()) {
      found.push_back(&server);
    }
  }
  return found;
}

std::filesystem::path path() { return util::corvandel_home() / "mcp.json"; }

}  // namespace corvandel::mcp_registry
