// Building a client for a project's remote and running gh for it.
#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/agents/discovery/discovery.h"
#include "core/base/util/json.h"
#include "core/base/util/run_together.h"
#include "core/base/workspace_process/workspace_process.h"
#include "core/workspace/github/internal.h"

namespace corvandel::github {

namespace {

// Both limits apply to each gh run separately, so connection, which runs gh twice, may take up to
// twice this time.
constexpr auto kGhTimeout = std::chrono::seconds(45);
constexpr std::size_t kGhOutputCap = 2 * 1024 * 1024;

}  // namespace

Result<GithubClient> GithubClient::for_project(const std::filesystem::path& project, const std::string& remote,
                                               const std::optional<std::string>& fallback_url) {
  // The remotes and the URL are only read, so both reads run beside the
  // top-level check; their failures still count in the order git would
  // have been asked one after the other.
  Result<std::vector<std::string>> listed = fail("the remotes were not read");
  // This placeholder stays in place for an option-like remote, but the refusal below returns
  // before it is looked at.
  Result<std::string> url = fail("the remote's URL was not read");
  // Git could take a name with a leading dash for an option, so such a name is never handed to it.
  const bool option_like = remote.starts_with('-');
  // The callback writes to locals by reference, so it must have finished before open_beside
  // returns. Each task fills its own result, and neither touches the other's.
  auto read_remotes = [&](const source_control::Repository& opened) {
    util::run_together("github-remotes", {[&] { listed = opened.remote_names(); },
                                          [&] {
                                            if (!option_like) url = opened.remote_url(remote);
                                          }});
  };
  // The order of the checks decides which error the user sees: the repository first, then the
  // remote list, then membership, then the URL. An unknown remote thus gives "Choose a configured
  // GitHub remote" even though reading its URL failed too.
  source_control::Repository repository = TRY(source_control::Repository::open_beside(project, read_remotes));
  const std::vector<std::string> remotes = TRY(std::move(listed));
  if (option_like || std::find(remotes.begin(), remotes.end(), remote) == remotes.end()) {
    return fail("Choose a configured GitHub remote");
  }
  // The inner TRY returns when git could not supply a URL; a URL that was read but names no GitHub
  // repository goes on to the fallback.
  Result<std::string> target = target_from_url(TRY(std::move(url)));
  if (!target && fallback_url) {
    // The fallback replaces the target only when it reads, so if both fail the error is the one
    // about the remote's own URL.
    if (auto from_fallback = target_from_url(*fallback_url)) target = std::move(from_fallback);
  }
  if (!target) return fail(std::move(target).error());
  auto gh = util::discover_binary("gh", {"/opt/homebrew/bin/gh", "/usr/local/bin/gh"});
  if (!gh) return fail("Install GitHub CLI, then sign in with gh auth login");
  // A PATH entry may be relative, and gh runs in another folder.
  std::error_code ec;
  // This resolves against the current process's folder, which is where a relative PATH entry was
  // found; the plain path is kept if that fails.
  std::filesystem::path absolute = std::filesystem::absolute(gh->path, ec);
  return GithubClient(std::move(repository), ec ? std::move(gh->path) : std::move(absolute), remote,
                      std::move(*target));
}

Result<std::string> GithubClient::gh(const std::vector<std::string>& args) const {
  util::Command command = workspace_process::command(gh_.string(), root());
  command.args(args);
  auto output = TRY(workspace_process::run(std::move(command), kGhTimeout, kGhOutputCap));
  return TRY(std::move(output).checked()).text();
}

Result<nlohmann::json> GithubClient::json(const std::vector<std::string>& args) const {
  return util::parse_strict(TRY(gh(args)));
}

Result<GithubRepository> GithubClient::connection() const {
  // The account is verified first, so without a sign-in the repository query never starts.
  std::string account = TRY(detail::read_account(TRY(json(detail::auth_status_args()))));
  return detail::read_repository(TRY(json(detail::repository_view_args(target_))), std::move(account));
}

Result<nlohmann::json> GithubClient::list(GithubList kind) const {
  return detail::expect_shape(TRY(json(detail::list_args(kind, target_))), false, "list");
}

Result<nlohmann::json> GithubClient::pull_request(std::uint64_t number) const {
  // GitHub numbers pull requests from 1, so 0 is refused without starting gh.
  if (number == 0) return fail("Choose a pull request");
  return detail::expect_shape(TRY(json(detail::pull_request_args(number, target_))), true, "pull request details");
}

}  // namespace corvandel::github
