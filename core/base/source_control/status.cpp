// Reading a repository: its status with the revision token, one path's
// change, and the two sides of a path's diff.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/source_control/internal.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/run_together.h"
#include "core/base/util/siphash.h"
#include "core/base/util/text.h"

namespace corvandel::source_control {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kStatusTimeoutSecs = 15;
constexpr unsigned kConfigTimeoutSecs = 10;
// More remotes than this read their URLs one after the other, so that a
// long remote list does not start a crowd of processes at once.
constexpr std::size_t kParallelRemotes = 4;
// The most that is read of an untracked file. A file of exactly this size is still previewed; one
// byte more gives just the note below.
constexpr std::size_t kPreviewLimit = 1024 * 1024;
constexpr std::string_view kReadOnlyNote = "Preview limited to 1 MiB; this file cannot be saved in the editor";

// Splits at line feeds and drops a carriage return before each: "a\r\nb\n" gives "a" and "b".
// Empty lines in the middle are kept, a final line feed adds none, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

// What the status reads besides git's status itself: the staged raw diff
// and remote configuration (for the token), branches, remotes and URLs.
struct Extras {
  std::string staged_raw;
  std::string remote_config;
  std::vector<std::string> branches;
  std::vector<std::string> remotes;
  // Entry i belongs to `remotes[i]`: `Repository::status` pairs the two by index, so they must
  // keep the same order and length. A push text can hold several URLs, one a line.
  std::vector<std::pair<std::string, std::string>> urls;  // fetch, push text per remote
};

Result<workspace_process::ProcessOutput> checked_run(const Repository& repository,
                                                     const std::vector<std::string>& args, unsigned secs) {
  return TRY(repository.run_git(args, secs)).checked();
}

Result<std::string> read_staged_raw(const Repository& repository) {
  return TRY(checked_run(repository,
                         {"diff", "--cached", "--raw", "--no-abbrev", "--no-renames", "-z"},
                         kStatusTimeoutSecs))
      .out;
}

// The staged listing as `git diff --cached --raw --no-renames -z` prints it,
// built from a status's ordinary entries (mode and object of HEAD and
// index, the index letter, the path); none when the status holds a rename
// or a conflict, whose index side only git can list.
std::optional<std::string> staged_raw_from_status(std::string_view porcelain) {
  // The result must match git's own listing byte for byte, because the revision token hashes
  // whichever of the two `staged_raw` returns; a difference would give one state two tokens.
  std::string raw;
  std::string_view rest = porcelain;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Branch headers, untracked and ignored paths have no staged side.
    if (record.empty() || record.starts_with("# ") || record.starts_with("? ") || record.starts_with("! ")) continue;
    // A rename puts its source path in a record of its own under `-z`; giving up at the rename's
    // first record keeps that path from being read as an entry.
    if (!record.starts_with("1 ")) return std::nullopt;
    // "1 XY sub mH mI mW hH hI path"
    std::array<std::string_view, 9> fields;
    std::string_view tail = record;
    // Cuts at the first eight spaces only, so the path keeps its own: in "1 M. N... 100644 100644
    // 100644 hH hI my file.txt" the ninth field is "my file.txt".
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      const std::size_t space = tail.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      fields[i] = tail.substr(0, space);
      tail.remove_prefix(space + 1);
    }
    fields[8] = tail;
    if (fields[1].size() != 2) return std::nullopt;
    // A dot means the index equals HEAD: ".M" is changed in the working tree alone and is not in
    // the staged listing.
    if (fields[1][0] == '.') continue;
    // For an entry "M." this writes ":mH mI hH hI M", a NUL, the path and a NUL. The working-tree
    // mode, field 5, is left out since it says nothing about the index.
    raw += fmt::format(":{} {} {} {} {}", fields[3], fields[4], fields[6], fields[7], fields[1][0]);
    raw += '\0';
    raw += fields[8];
    raw += '\0';
  }
  return raw;
}


// Exit status 1 means no remote URL is configured.
Result<std::string> read_remote_config(const Repository& repository) {
  // Uses `run_git` because `checked_run` would turn exit status 1 into a failure.
  auto config = TRY(repository.run_git({"config", "--null", "--get-regexp", "^remote\\..*\\.(url|pushurl)$"},
                                       kConfigTimeoutSecs));
  if (config.code != 0 && config.code != 1) return fail("Could not read Git remote configuration");
  return std::move(config.out);
}

Result<std::vector<std::string>> read_branches(const Repository& repository) {
  // At most 500 local branches are listed. They are not part of the revision token.
  return lines_of(
      TRY(checked_run(repository, {"for-each-ref", "--format=%(refname:short)", "--count=500", "refs/heads"},
                      kConfigTimeoutSecs))
          .text());
}

// The remotes with their fetch and push texts, in listing order; the URL
// reads of every remote run at once.
Result<Extras> read_remotes(const Repository& repository) {
  Extras extras;
  extras.remotes = TRY(repository.remote_names());
  for (const std::string& remote : extras.remotes) {
    // `git remote get-url` would take such a name for an option. The whole list is checked before
    // the first URL is read, and one such name fails the entire read.
    if (remote.starts_with('-')) return fail("Remote names beginning with - are not supported");
  }
  const std::size_t count = extras.remotes.size();
  // Sized before the jobs are built and not resized after, so each job can write its own element
  // without a lock.
  std::vector<Result<std::string>> fetch(count, fail("not read"));
  std::vector<Result<workspace_process::ProcessOutput>> push(count, fail("not read"));
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& remote = extras.remotes[i];
    // The index is captured by value as it changes with the loop; `remote` refers to an element of
    // `extras.remotes`, which must stay untouched until the jobs are done.
    jobs.emplace_back([&, i] { fetch[i] = repository.remote_url(remote); });
    jobs.emplace_back([&, i] {
      push[i] = checked_run(repository, {"remote", "get-url", "--push", "--all", remote}, kConfigTimeoutSecs);
    });
  }
  // Each remote has two jobs: four remotes start eight at once, while five run their ten in turn.
  if (count <= kParallelRemotes) {
    util::run_together("git-status", std::move(jobs));
  } else {
    for (auto& job : jobs) job();
  }
  // Collected in listing order, fetch before push, so the failure reported does not depend on
  // which job ended first.
  for (std::size_t i = 0; i < count; ++i) {
    std::string fetch_text = TRY(std::move(fetch[i]));
    std::string push_text = TRY(std::move(push[i])).text();
    extras.urls.emplace_back(std::move(fetch_text), std::move(push_text));
  }
  return extras;
}

// The remote configuration and every remote with its URLs, read at once.
Result<Extras> read_remote_state(const Repository& repository) {
  Result<std::string> remote_config = fail("the remote configuration was not read");
  Result<Extras> remotes = fail("the remotes were not read");
  util::run_together("git-status", {[&] { remote_config = read_remote_config(repository); },
                                    [&] { remotes = read_remotes(repository); }});
  // Taken first, so when both reads fail the configuration's error is the one reported.
  std::string config = TRY(std::move(remote_config));
  Extras extras = TRY(std::move(remotes));
  extras.remote_config = std::move(config);
  return extras;
}

// Hashes what a commit depends on. Unstaged edits, untracked files, the branch list and the ahead
// and behind counts are left out, so they do not change the token. The order of the fields and
// their framing are part of its value: altering either makes tokens already handed out stop
// matching.
std::string revision_token(const GitStatus& status, const Extras& extras) {
  util::SipHasher13 hash;
  // Closes each text with a byte that valid UTF-8 does not contain, so "ab", "c" and "a", "bc"
  // hash differently.
  auto text = [&](std::string_view bytes) {
    hash.write(bytes);
    hash.write_u8(0xff);
  };
  // These blocks hold NULs, and their paths may be any bytes, so a length in front marks where
  // they end instead of a closing byte.
  auto sized = [&](std::string_view bytes) {
    hash.write_u64_le(bytes.size());
    hash.write(bytes);
  };
  text(status.head);
  text(status.branch);
  sized(extras.staged_raw);
  sized(extras.remote_config);
  // Hashed beside the configuration because `git remote get-url` also applies
  // `url.<base>.insteadOf`, which the listing of `remote.*` keys does not show.
  for (const auto& [fetch, push] : extras.urls) {
    text(fetch);
    text(push);
  }
  return util::hex16(hash.finish());
}

std::string displayed_push(const std::string& push) {
  std::string shown;
  bool first = true;
  // Each URL is made displayable by itself, since `display_remote` takes one URL. The `first`
  // flag, not an empty `shown`, decides on the separator, so a line that displays as nothing keeps
  // its place.
  for (const std::string& line : lines_of(push)) {
    if (!first) shown += '\n';
    shown += display_remote(line);
    first = false;
  }
  return shown;
}

// The first `limit` bytes of a regular file, and its size.
Result<std::pair<std::string, std::uint64_t>> read_prefix_of(const fs::path& path) {
  // `O_NOFOLLOW` refuses a symbolic link as the last component: the caller passes a resolved path,
  // so a link there has appeared since.
  util::UniqueFd fd = TRY_CONTEXT(util::open_fd(path.c_str(), util::kReadFlags | O_NOFOLLOW),
                                  "could not read this file");
  struct stat info;
  // Asks the open descriptor, so the type and size belong to the file being read even if the path
  // is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(Error::last_os().context("could not read this file"));
  if (!S_ISREG(info.st_mode)) return fail("only regular text files can be opened");
  // A 3 MiB file gets a 1 MiB buffer, but its full size is returned, from which the caller sees
  // that the content is cut.
  std::string content(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), kPreviewLimit), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os().context("could not read this file"));
    // The file became shorter after its size was taken. The resize below removes the unfilled zero
    // bytes, which would otherwise make the caller call it binary.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return std::pair{std::move(content), static_cast<std::uint64_t>(info.st_size)};
}

// A cut at the preview limit may end inside a character.
bool is_utf8_prefix(std::string_view text, bool cut) {
  if (util::is_valid_utf8(text)) return true;
  if (!cut) return false;
  // A UTF-8 character has at most 4 bytes, so a cut leaves at most 3 of an unfinished one. If the
  // cut keeps two bytes of a three-byte character, dropping 2 makes the text valid. Uncut text
  // gets no such allowance.
  for (std::size_t drop = 1; drop <= 3 && drop <= text.size(); ++drop) {
    if (util::is_valid_utf8(text.substr(0, text.size() - drop))) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Stands in for a diff, which git does not give for an untracked path. `root` must be canonical,
// as `Repository` keeps it, because the resolved path is compared with it.
Result<std::string> untracked_preview(const fs::path& root, std::string_view path) {
  const fs::path full = root / fs::path(std::string(path));
  struct stat info;
  if (::lstat(full.c_str(), &info) != 0) return fail(Error::last_os().context("file or folder is no longer available"));
  // `lstat` looked at the link itself; its target is named and not opened, so a link out of the
  // project or to nothing can still be shown.
  if (S_ISLNK(info.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(full, ec);
    if (ec) return fail(Error::os(ec.value()).context("could not read this file"));
    return "New symbolic link \u2192 " + util::path_text(target);
  }
  std::error_code ec;
  fs::path real = fs::canonical(full, ec);
  if (ec) return fail(Error::os(ec.value()).context("file or folder is no longer available"));
  // The last component is no link here, but a folder on the way may be one and lead out of the
  // project.
  if (!util::starts_with_components(real, root) || real == root) {
    return fail("this link points outside the project; use the file manager to open it");
  }
  auto [content, size] = TRY(read_prefix_of(real));
  const bool cut = size > kPreviewLimit;
  // Comes before the UTF-8 test, which a NUL byte would pass. For a cut file both tests see just
  // the first 1 MiB.
  if (content.find('\0') != std::string::npos) return fail("binary file; use Show in the file manager");
  if (!is_utf8_prefix(content, cut)) return fail("this file is not UTF-8 text; use Show in the file manager");
  if (cut) return "Preview unavailable: " + std::string(kReadOnlyNote);
  // The paths differ when a folder on the way is a link that stays inside the project.
  if (real != full) return std::string("Preview unavailable: Linked files and Git internals are read-only in the editor");
  // Refused when no write bit is set for owner, group or others: mode 0444 gets the note, 0644 the
  // preview.
  if ((info.st_mode & 0222) == 0) return std::string("Preview unavailable: This file is read-only on disk");
  std::string text = "New file: " + std::string(path) + "\n";
  // Content "a\nb\n" becomes "+a" and "+b", and an empty file leaves the heading alone. Carriage
  // returns at line ends are not shown.
  for (const std::string& line : lines_of(content)) {
    text += "+" + line + "\n";
  }
  return text;
}

}  // namespace detail

Result<std::vector<std::string>> Repository::remote_names() const {
  return lines_of(TRY(checked_git({"remote"}, kConfigTimeoutSecs)).text());
}

Result<std::string> Repository::remote_url(const std::string& remote) const {
  return TRY(checked_git({"remote", "get-url", remote}, kConfigTimeoutSecs)).text();
}

Result<std::string> Repository::staged_raw(std::string_view porcelain) const {
  // The usual case starts no process; a rename, a conflict or an entry of unexpected form costs
  // one `git diff`.
  if (auto derived = staged_raw_from_status(porcelain)) return std::move(*derived);
  return read_staged_raw(*this);
}

// Takes the same parts through the same functions as `status`, so both give one token for one
// state. The parse comes first, and bad input fails before git is run.
Result<std::string> Repository::revision_of(std::string_view porcelain) const {
  const GitStatus parsed = TRY(parse_status(porcelain));
  Extras extras = TRY(read_remote_state(*this));
  extras.staged_raw = TRY(staged_raw(porcelain));
  return revision_token(parsed, extras);
}

Result<GitStatus> Repository::status() const {
  // The reads are independent: all run at once, and the first failure in
  // the order git would be run one after the other is the one reported.
  Result<workspace_process::ProcessOutput> porcelain = fail("the status was not read");
  Result<Extras> remote_state = fail("the remotes were not read");
  Result<std::vector<std::string>> branches = fail("the branches were not read");
  util::run_together("git-status", {
      [&] { remote_state = read_remote_state(*this); },
      [&] { branches = read_branches(*this); },
      [&] {
        porcelain =
            checked_git({"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"}, kStatusTimeoutSecs);
      },
  });
  const std::string output = TRY(std::move(porcelain)).out;
  GitStatus status = TRY(parse_status(output));
  Extras extras = TRY(std::move(remote_state));
  extras.branches = TRY(std::move(branches));
  // Cannot join the reads above, as it is derived from the status output they deliver.
  extras.staged_raw = TRY(staged_raw(output));
  status.root = util::path_text(root_);
  status.revision = revision_token(status, extras);
  status.branches = std::move(extras.branches);
  status.remotes = std::move(extras.remotes);
  for (std::size_t i = 0; i < status.remotes.size(); ++i) {
    const auto& [fetch, push] = extras.urls[i];
    // The front end gets the display forms, while the token was made from the URLs as git gave
    // them: a changed password in a URL changes the token but not what is shown.
    status.remote_urls[status.remotes[i]] = RemoteUrls{display_remote(fetch), displayed_push(push)};
  }
  return status;
}

// Leaving out untracked files and branches keeps the token equal to that of `status`, since
// neither is hashed. The remotes are read for the token but not copied into the result, whose
// `remotes` and `remote_urls` stay empty.
Result<GitStatus> Repository::tracked_status() const {
  Result<workspace_process::ProcessOutput> porcelain = fail("the status was not read");
  Result<Extras> remote_state = fail("the remotes were not read");
  util::run_together("git-status", {
      [&] { remote_state = read_remote_state(*this); },
      [&] {
        porcelain =
            checked_git({"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=no"}, kStatusTimeoutSecs);
      },
  });
  const std::string output = TRY(std::move(porcelain)).out;
  GitStatus status = TRY(parse_status(output));
  Extras extras = TRY(std::move(remote_state));
  extras.staged_raw = TRY(staged_raw(output));
  status.root = util::path_text(root_);
  status.revision = revision_token(status, extras);
  return status;
}

Result<GitChange> Repository::change(std::string_view path) const {
  TRY(validate_path(path));
  GitStatus current = TRY(status());
  for (GitChange& change : current.changes) {
    // A path whose invalid bytes were replaced could equal the requested text without naming that
    // file, hence the `actionable` test. A renamed file is found by its new path, not its old one.
    if (change.actionable && change.path == path) return std::move(change);
  }
  return fail("This file's Git status changed. Refresh and select it again");
}

// Runs a full status through `change` first, so a path that no longer has a change fails here
// instead of giving an empty diff.
Result<GitDiff> Repository::diff(std::string_view path, DiffSide side) const {
  GitChange current = TRY(change(path));
  std::string text;
  // Applies to the working side alone; the staged side of an untracked file goes to git, which
  // prints nothing, and ends with the message below.
  if (side == DiffSide::Working && current.index == "?") {
    text = TRY(detail::untracked_preview(root_, path));
  } else {
    std::vector<std::string> args = {"diff", "--no-color", "--find-renames", "--unified=3"};
    if (side == DiffSide::Staged) args.push_back("--cached");
    // Keeps a path from being read as a revision or option. With `--literal-pathspecs` among the
    // fixed options, a name such as "a*.txt" matches itself alone.
    args.push_back("--");
    args.emplace_back(path);
    // Git pairs a rename only when both paths are within the given ones; with the new path alone
    // it would show the whole file as added.
    if (current.original_path) args.push_back(*current.original_path);
    text = TRY(checked_git(args, kStatusTimeoutSecs)).text();
  }
  // Reached, for example, when the file is changed on the other side alone; it keeps
  // `GitDiff::text` from being empty.
  if (text.empty()) text = "No textual changes on this side. Refresh to inspect current status.";
  return GitDiff{std::string(path), side, std::move(text)};
}

}  // namespace corvandel::source_control
