/*
 * Makes CORVANDEL_HOME absolute in this process's environment, has the homes checked, and turns a
 * failed check into a message and exit status 1. The choice of value lies in anchored_home_value,
 * which works from its arguments alone and changes nothing.
 */
#include "src/launcher/corvandel_home.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/base/util/env.h"
#include "core/base/util/paths.h"

namespace corvandel::launcher {

namespace {

constexpr const char* kHomeVariable = "CORVANDEL_HOME";

bool expanded_alike_everywhere(const std::string& value) {
  return value.starts_with('/') || value == "~" || value.starts_with("~/");
}

// Replaces this process's CORVANDEL_HOME by its anchored value.
void anchor_corvandel_home() {
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  if (error) return;
  if (auto anchored = anchored_home_value(util::env_var(kHomeVariable), current)) {
    ::setenv(kHomeVariable, anchored->c_str(), 1);
  }
}

}  // namespace

std::optional<std::string> anchored_home_value(const std::optional<std::string>& value,
                                               const std::filesystem::path& current) {
  if (!value || expanded_alike_everywhere(*value)) return std::nullopt;
  // Returned directly, since joining an empty path would add a trailing slash.
  if (value->empty()) return current.string();
  // Joined without normalising: "../data" read in "/work/app" gives "/work/app/../data".
  return (current / *value).string();
}

std::optional<int> settle_home() {
  // Comes first, so that the check runs with the anchored value already in the environment.
  anchor_corvandel_home();
  auto checked = util::check_home();
  if (checked) return std::nullopt;
  std::fprintf(stderr, "corvandel-desktop: %s\n", checked.error().message().c_str());
  return 1;
}

}  // namespace corvandel::launcher
