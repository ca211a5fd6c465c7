/*
 * Decides whether a call may run by comparing the caller's origin and labels with the grants of
 * its command. A command without grants is refused, and a grant has to match by itself: its origin
 * rule and one of its label lists, not parts of two grants combined. Local origins are compared as
 * exact text, so they must be registered in the form that origin_of produces.
 */
#include "src/shell/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvandel::shell {
namespace {

bool matches_any(const std::vector<std::string>& patterns, const std::string& text) {
  // An empty list matches nothing. With no flags set, "*" also runs across "/".
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return fnmatch(pattern.c_str(), text.c_str(), 0) == 0; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

PermissionTable& PermissionTable::allow(std::string command_key, Grant grant) {
  // Repeated calls for one key add alternatives; an earlier grant is not replaced.
  grants_[std::move(command_key)].push_back(std::move(grant));
  return *this;
}

PermissionTable& PermissionTable::local_origin(std::string origin) {
  local_origins_.push_back(std::move(origin));
  return *this;
}

bool PermissionTable::is_local(std::string_view origin) const {
  if (origin.empty()) return false;
  return std::find(local_origins_.begin(), local_origins_.end(), origin) != local_origins_.end();
}

bool PermissionTable::permits(std::string_view command_key, const CallSource& source) const {
  auto found = grants_.find(command_key);
  if (found == grants_.end()) return false;
  for (const Grant& grant : found->second) {
    // The test for an empty origin matters because the pattern "*" would match one.
    bool origin_ok = grant.local ? is_local(source.origin)
                                 : !source.origin.empty() && matches_any(grant.remote_origins, source.origin);
    if (!origin_ok) continue;
    if (matches_any(grant.windows, source.window) || matches_any(grant.webviews, source.webview)) return true;
  }
  return false;
}

std::vector<std::string> PermissionTable::command_keys() const {
  std::vector<std::string> keys;
  keys.reserve(grants_.size());
  for (const auto& [key, grants] : grants_) keys.push_back(key);
  return keys;
}

std::string not_allowed_text(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not found";
}

std::string origin_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "";
  return lower(scheme) + "://" + lower(authority);
}

}  // namespace corvandel::shell
