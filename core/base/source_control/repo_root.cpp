/*
 * Asks git for the top level of the working tree around a folder, and accepts the answer when the
 * run succeeds and the printed path is an existing directory.
 */
#include "core/base/source_control/repo_root.h"

#include <chrono>
#include <string>
#include <system_error>

#include "core/base/source_control/read_only.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/text.h"

namespace corvandel::dot::global {

std::optional<std::filesystem::path> repo_root(const std::filesystem::path& folder) {
  using namespace std::chrono_literals;
  auto output =
      source_control::read_git("git", folder, {"rev-parse", "--show-toplevel"}, 5s, source_control::kGitOutputCap);
  if (!output || output->code != 0) return std::nullopt;
  // Bytes as git printed them: a folder name need not be UTF-8.
  const std::filesystem::path top(std::string(util::trim_unicode(output->out)));
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined gives no repository instead of
  // an exception.
  if (top.empty() || !std::filesystem::is_directory(top, ec)) return std::nullopt;
  return top;
}

}  // namespace corvandel::dot::global
