// A project's GitHub repository, reached through the GitHub CLI `gh` and
// its own sign-in: a client binds one project folder and one of its git
// remotes to `owner/name`, and answers the connection state, the open pull
// requests or issues, one pull request, and a new draft pull request.
//
// A client is built per request and holds nothing open; every operation
// blocks on child processes (git, gh), so callers on the asynchronous
// runtime call it from the blocking pool. Errors are one sentence for the
// user (the outermost message) over their causes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/source_control/source_control.h"
#include "core/base/util/error.h"

namespace corvandel::github {

// The public GitHub service: the host remote URLs must name, the host of
// the sign-in query and of the pull-request addresses gh prints.
inline constexpr std::string_view kGithubHost = "github.com";
// Its REST API host: the addresses of API requests and of their next pages.
inline constexpr std::string_view kGithubApiHost = "api.github.com";

// Which list `GithubClient::list` fetches; read from JSON as the bare
// string "pullRequests" or "issues".
enum class GithubList { PullRequests, Issues };
[[nodiscard]] Result<GithubList> read_github_list(const nlohmann::json& value);

// The connection state. JSON keys in this order: name, url, description,
// defaultBranch, private, permission, account.
struct GithubRepository {
  std::string name;  // owner/name as GitHub spells it
  std::string url;
  std::string description;
  std::string default_branch;
  bool is_private = false;
  std::string permission;  // the signed-in account's permission
  std::string account;     // login of the active, signed-in account

  bool operator==(const GithubRepository&) const = default;
};
void to_json(nlohmann::ordered_json& out, const GithubRepository& repository);

// `owner/name` of an HTTPS or SSH remote URL on the GitHub host (also
// `git@<host>:owner/name.git`), in the URL's letter case.
[[nodiscard]] Result<std::string> target_from_url(std::string_view url);

class GithubClient {
 public:
  // Opens the project's repository, requires `remote` among its remotes
  // ("Choose a configured GitHub remote"), reads `owner/name` from the
  // remote's URL (or from `fallback_url` when that URL does not read) and
  // finds gh on PATH, then in the usual install folders ("Install GitHub
  // CLI, then sign in with gh auth login").
  [[nodiscard]] static Result<GithubClient> for_project(const std::filesystem::path& project, const std::string& remote,
                                                        const std::optional<std::string>& fallback_url = std::nullopt);

  const std::filesystem::path& root() const { return repository_.root(); }
  const std::filesystem::path& gh_path() const { return gh_; }
  const source_control::Repository& repository() const { return repository_; }
  const std::string& remote() const { return remote_; }
  // owner/name.
  const std::string& target() const { return target_; }

  // Runs gh in the repository root; its standard output, trailing white
  // space removed.
  [[nodiscard]] Result<std::string> gh(const std::vector<std::string>& args) const;
  // As gh, read as one JSON value.
  [[nodiscard]] Result<nlohmann::json> json(const std::vector<std::string>& args) const;

  [[nodiscard]] Result<GithubRepository> connection() const;
  // The open pull requests or issues (30 at most), as gh printed them.
  [[nodiscard]] Result<nlohmann::json> list(GithubList kind) const;
  // One pull request's details, as gh printed them.
  [[nodiscard]] Result<nlohmann::json> pull_request(std::uint64_t number) const;
  // Opens a draft pull request from the current branch into `base`, once
  // the status still has the reviewed revision and the remote holds the
  // branch at HEAD; the new pull request's address.
  [[nodiscard]] Result<std::string> create_draft(std::string_view title, std::string_view body, std::string_view base,
                                                 std::string_view expected_revision) const;

 private:
  GithubClient(source_control::Repository repository, std::filesystem::path gh, std::string remote,
               std::string target)
      : repository_(std::move(repository)), gh_(std::move(gh)), remote_(std::move(remote)), target_(std::move(target)) {}
  source_control::Repository repository_;
  std::filesystem::path gh_;
  std::string remote_;
  std::string target_;
};

}  // namespace corvandel::github
