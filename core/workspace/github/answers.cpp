// The gh command lines, the reading of gh's answers and the checks of a
// draft's title and body.
#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/text.h"
#include "core/workspace/github/internal.h"

namespace corvandel::github {

namespace {

using nlohmann::json;

// Both limits count bytes and are inclusive: 256 ASCII letters pass, while 100 characters of three
// UTF-8 bytes each make 300 and are refused.
constexpr std::size_t kMaxTitleBytes = 256;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

std::string text_or_empty(const json& value, std::string_view key) {
  return util::text_member(value, key).value_or("");
}

}  // namespace

// The match is exact and case-sensitive, so "Issues" is an unknown variant.
Result<GithubList> read_github_list(const json& value) {
  if (!value.is_string()) return fail(util::json_invalid_type(value, "enum GithubList"));
  const auto& text = value.get_ref<const std::string&>();
  if (text == "pullRequests") return GithubList::PullRequests;
  if (text == "issues") return GithubList::Issues;
  return fail("unknown variant `" + text + "`, expected `pullRequests` or `issues`");
}

// ordered_json keeps insertion order, so the order of these assignments is the key order readers
// see; moving one changes the output.
void to_json(nlohmann::ordered_json& out, const GithubRepository& repository) {
  out = nlohmann::ordered_json::object();
  out["name"] = repository.name;
  out["url"] = repository.url;
  out["description"] = repository.description;
  out["defaultBranch"] = repository.default_branch;
  out["private"] = repository.is_private;
  out["permission"] = repository.permission;
  out["account"] = repository.account;
}

namespace detail {

// The host goes into the jq filter as a quoted JSON string, giving .hosts["github.com"]; unquoted,
// jq would take the dot as a step into a nested key. The filter leaves the array that read_account
// walks.
std::vector<std::string> auth_status_args() {
  const std::string host(kGithubHost);
  return {"auth", "status", "--active", "--hostname", host, "--json", "hosts",
          "--jq", ".hosts[" + json(host).dump() + "] | map({login,state,active})"};
}

std::vector<std::string> repository_view_args(const std::string& target) {
  return {"repo", "view", target, "--json", "nameWithOwner,url,description,defaultBranchRef,isPrivate,viewerPermission"};
}

// The two field lists differ because issues have no branches or draft state for gh to report.
std::vector<std::string> list_args(GithubList kind, const std::string& target) {
  const bool pulls = kind == GithubList::PullRequests;
  return {pulls ? "pr" : "issue", "list", "--repo", target, "--state", "open", "--limit", "30", "--json",
          pulls ? "number,title,url,headRefName,baseRefName,isDraft,updatedAt,author"
                : "number,title,url,updatedAt,author,labels"};
}

std::vector<std::string> pull_request_args(std::uint64_t number, const std::string& target) {
  return {"pr", "view", std::to_string(number), "--repo", target, "--json",
          "number,title,body,url,headRefName,baseRefName,isDraft,reviewDecision,mergeStateStatus,statusCheckRollup"};
}

Result<std::string> read_account(const json& accounts) {
  if (accounts.is_array()) {
    for (const json& account : accounts) {
      const json* active = util::member(account, "active");
      // The flag must be a real JSON true; an account with a missing flag or the string "true" is
      // passed over.
      if (active == nullptr || !active->is_boolean() || !active->get<bool>()) continue;
      if (util::text_member(account, "state") != "success") continue;
      if (auto login = util::text_member(account, "login")) return *login;
      // An active, signed-in account without a login ends the search in the failure below; later
      // accounts are not tried.
      break;
    }
  }
  return fail(
      "GitHub authentication could not be verified. Check your network and gh auth status; use gh auth login to sign "
      "in, then refresh");
}

// Only the outer shape can fail the read. Members without usable text become empty strings, so a
// repository lacking a description still connects.
Result<GithubRepository> read_repository(const json& view, std::string account) {
  json details = TRY(expect_shape(view, true, "repository details"));
  GithubRepository repository;
  repository.name = text_or_empty(details, "nameWithOwner");
  repository.url = text_or_empty(details, "url");
  repository.description = text_or_empty(details, "description");
  // The branch name sits one level down: {"defaultBranchRef":{"name":"main"}} gives "main".
  repository.default_branch = text_or_empty(util::member_or_null(details, "defaultBranchRef"), "name");
  const json* is_private = util::member(details, "isPrivate");
  repository.is_private = is_private != nullptr && is_private->is_boolean() && is_private->get<bool>();
  repository.permission = text_or_empty(details, "viewerPermission");
  repository.account = std::move(account);
  return repository;
}

Result<json> expect_shape(json value, bool object, std::string_view what) {
  if (object ? value.is_object() : value.is_array()) return value;
  return fail("GitHub CLI returned unexpected " + std::string(what) + "; update gh, then refresh");
}

Result<void> check_title(std::string_view title) {
  // A title of nothing but white space is refused like an empty one, and all three refusals share
  // one message.
  if (title.size() > kMaxTitleBytes || util::trim_unicode(title).empty() || util::has_control_character(title)) {
    return fail("Enter a pull request title of at most 256 bytes");
  }
  return {};
}

Result<void> check_body(std::string_view body) {
  // 65536 bytes pass and 65537 fail; a NUL byte is refused with the same message.
  if (body.size() > kMaxBodyBytes || body.find('\0') != std::string_view::npos) {
    return fail("Pull request description must be at most 64 KiB");
  }
  return {};
}

// GitHub spells owner/name in its own letter case, which the remote URL
// need not share.
std::optional<std::string> pull_request_address(std::string_view output, std::string_view target) {
  const std::string prefix = util::ascii_lower("https://" + std::string(kGithubHost) + "/" + std::string(target) + "/pull/");
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Only the start of the line is compared; whatever follows the prefix is returned with it.
    if (util::ascii_lower(line.substr(0, prefix.size())) == prefix) return std::string(line);
    // A last line without a newline empties the view and ends the loop; adding 1 to npos would
    // wrap to 0 and read the same line forever.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace corvandel::github
