// A draft pull request for the current branch: the title and body checked,
// the reviewed status and the pushed commit confirmed, the body handed to
// gh in a private file that is gone when the operation ends.
#include <system_error>

#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/base/util/words.h"
#include "core/workspace/github/internal.h"

namespace corvandel::github {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kLsRemoteSecs = 45;

// The body's temporary file; removed when dropped, whatever happened.
class PrivateBody {
 public:
  // The random UUID in the name gives each draft its own file, so two drafts made at once do not
  // overwrite each other's body.
  static Result<PrivateBody> write(std::string_view body) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) return fail(Error::os(ec.value()).context("Could not find the temporary folder"));
    fs::path path = folder / ("corvandel-pr-" + util::new_uuid_v4() + ".md");
    TRY(util::write_private(path, body));
    return PrivateBody(std::move(path));
  }
  // A moved-from path has an unspecified value, so it is cleared by hand; otherwise the old
  // object's destructor could delete the file the new one owns.
  PrivateBody(PrivateBody&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateBody(const PrivateBody&) = delete;
  PrivateBody& operator=(const PrivateBody&) = delete;
  PrivateBody& operator=(PrivateBody&&) = delete;
  ~PrivateBody() {
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateBody(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The commit id ls-remote printed first.
std::string_view first_word(std::string_view text) {
  // ls-remote prints the commit id, a tab and the ref name. Empty text gives an empty view, which
  // matches no commit. The caller keeps the text alive while it uses the view.
  auto words = util::split_whitespace(text);
  return words.empty() ? std::string_view() : words.front();
}

}  // namespace

// Checks run from cheap to costly: the texts, the local status, the remote over the network, and
// only then the file and gh.
Result<std::string> GithubClient::create_draft(std::string_view title, std::string_view body, std::string_view base,
                                               std::string_view expected_revision) const {
  TRY(detail::check_title(title));
  TRY(detail::check_body(body));
  source_control::GitStatus status = TRY(repository_.status());
  if (status.revision != expected_revision) {
    return fail("Repository state changed. Refresh and review the pull request again");
  }
  TRY(repository_.validate_branch(status.branch));
  TRY(repository_.validate_branch(base));
  // Git's status prints "(detached)" in place of a branch name and "(initial)" in place of a
  // commit id before the first commit.
  if (status.branch == "(detached)" || status.branch == base || status.head == "(initial)") {
    return fail("Use a committed feature branch different from the base branch");
  }
  // The full ref name matters because ls-remote matches patterns against the tail of a ref: plain
  // "topic" would also find "team/topic". With --exit-code git exits with status 2 when no ref
  // matches.
  const std::string listed =
      TRY(TRY(repository_.run_git({"ls-remote", "--exit-code", "--heads", remote_, "refs/heads/" + status.branch},
                                  kLsRemoteSecs))
              .checked())
          .text();
  // Equality is required, so a local branch that is ahead of the remote or behind it is refused
  // alike.
  if (first_word(listed) != status.head) {
    return fail("Push the current branch to this remote before creating its draft pull request");
  }
  // The object must stay in scope until gh has returned, because its destructor deletes the file
  // gh reads.
  PrivateBody body_file = TRY(PrivateBody::write(body));
  if (!util::is_valid_utf8(body_file.path().native())) return fail("Invalid body file path");
  std::string output = TRY(gh({"pr", "create", "--repo", target_, "--draft", "--head", status.branch, "--base",
                               std::string(base), "--title", std::string(title), "--body-file",
                               body_file.path().native()}));
  if (auto address = detail::pull_request_address(output, target_)) return *address;
  return fail("GitHub returned no pull request URL. Refresh the PR list before retrying");
}

}  // namespace corvandel::github
