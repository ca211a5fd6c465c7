// What the gate reads of a worktree (HEAD, status, a content fingerprint)
// and the two ways it changes one: keeping a passed turn as a commit and
// resetting to the last kept commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/control/gate/run.h"

namespace corvandel::gate::run {

namespace {

using source_control::Repository;

// Runs git in a worktree to describe its state and to keep or undo a turn's changes. observe
// gathers HEAD, the filtered status and a content fingerprint; the fingerprint hashes the diff
// against HEAD and then each untracked file through the feed functions. commit_kept and reset_kept
// are the two calls that change the repository. All of them leave the gate's own ledger out of
// account, since recording a result would otherwise look like a change made by the turn.
constexpr std::size_t kListingLimit = std::size_t{1} << 21;  // 2 MiB
// Shared by all untracked files of one fingerprint, not granted to each: after 60 MiB of files,
// one of 5 MiB is refused.
constexpr std::uint64_t kContentBudget = std::uint64_t{1} << 26;  // 64 MiB
constexpr std::size_t kChunk = 64 * 1024;

// The ledger and the files SQLite keeps beside it.
constexpr std::array<std::string_view, 4> kLedgerFiles = {
    ".corvandel/gates.sqlite3", ".corvandel/gates.sqlite3-journal", ".corvandel/gates.sqlite3-wal",
    ".corvandel/gates.sqlite3-shm"};

// Matches whole paths exactly, whereas strip_db looks for the ledger's path anywhere in a status
// line.
bool is_ledger_file(std::string_view path) {
  for (std::string_view file : kLedgerFiles) {
    if (path == file) return true;
  }
  return false;
}

Result<workspace_process::ProcessOutput> checked_git(const Repository& repository, const std::vector<std::string>& args,
                                                     unsigned timeout_secs) {
  // TRY returns a failure of run_git itself; checked() then gives its own result over the output.
  return TRY(repository.run_git(args, timeout_secs)).checked();
}

Result<workspace_process::ProcessOutput> checked_change(const Repository& repository,
                                                        const std::vector<std::string>& args, unsigned timeout_secs) {
  return TRY(repository.run_git_change(args, timeout_secs)).checked();
}

void feed_length(util::Sha256Stream& hash, std::uint64_t length) {
  std::array<char, 8> little_endian;
  // The byte order is fixed by shifting, so the hash does not depend on the machine: 258 is fed as
  // 2, 1 and six zeros.
  for (std::size_t i = 0; i < little_endian.size(); ++i) little_endian[i] = static_cast<char>(length >> (8 * i));
  hash.update(std::string_view(little_endian.data(), little_endian.size()));
}

// The length in front marks where each piece ends. Without it, "ab" then "c" would feed the same
// bytes as "a" then "bc".
void feed_sized(util::Sha256Stream& hash, std::string_view bytes) {
  feed_length(hash, bytes.size());
  hash.update(bytes);
}

// Hashes the link's target text and does not follow it, so a dangling link or one leading out of
// the worktree still has a fingerprint.
Result<void> feed_symlink(util::Sha256Stream& hash, const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  hash.update("symlink");
  feed_sized(hash, target.native());
  return {};
}

// The file's content streamed into the hash, within what is left of the
// budget; the buffer is reused for every file.
Result<void> feed_file(util::Sha256Stream& hash, const fs::path& root, const fs::path& path, std::uint64_t size,
                       std::uint64_t& budget, std::vector<char>& buffer) {
  std::error_code ec;
  // Resolves links in the parent folders too, so a file reached through a linked folder is refused
  // when its real place is not below root.
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  if (!util::starts_with_components(real, root) || real == root) return fail("Gate file escapes the worktree");
  // Refuses by the size from lstat before any content is read. The loop checks again with the
  // bytes it really gets, because the file may grow in between.
  if (size > budget) return fail("Gate files exceed snapshot limit");
  hash.update("file");
  feed_length(hash, size);
  // A file swapped for a FIFO since it was looked at is refused, not waited on.
  util::UniqueFd fd = TRY(util::open_regular(path));
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) return {};
    if (static_cast<std::uint64_t>(n) > budget) return fail("Gate files exceed snapshot limit");
    budget -= static_cast<std::uint64_t>(n);
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

Result<void> feed_untracked(util::Sha256Stream& hash, const fs::path& root, std::string_view entry,
                            std::uint64_t& budget, std::vector<char>& buffer) {
  if (!util::is_valid_utf8(entry)) return fail("Gate paths must be UTF-8");
  // Skipped before its name is hashed, so neither the ledger's presence nor its content affects
  // the fingerprint.
  if (is_ledger_file(entry)) return {};
  feed_sized(hash, entry);
  const fs::path path = root / fs::path(std::string(entry));
  // lstat describes a link itself, where stat would describe its target and the link branch would
  // never be taken.
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return fail(Error::last_os());
  if (S_ISLNK(info.st_mode)) return feed_symlink(hash, path);
  if (!S_ISREG(info.st_mode)) return fail("Gate snapshot contains a non-file");
  return feed_file(hash, root, path, static_cast<std::uint64_t>(info.st_size), budget, buffer);
}

}  // namespace

std::string strip_db(std::string_view status) {
  std::string kept;
  bool first = true;
  while (!status.empty()) {
    std::size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(kLedgerFile) != std::string_view::npos) continue;
    if (!first) kept += '\n';
    kept.append(line);
    first = false;
  }
  return kept;
}

Result<std::string> head(const Repository& repository) {
  return TRY(checked_git(repository, {"rev-parse", "HEAD"}, 10)).text();
}

Result<std::string> porcelain(const Repository& repository) {
  // Listing every untracked file matters to strip_db: by default git shows a new folder as one
  // line, which would not name the ledger inside it.
  auto output = TRY(checked_git(repository, {"status", "--porcelain", "--untracked-files=all"}, 15));
  return strip_db(output.text());
}

Observation observe(const Repository& repository) {
  Observation seen;
  seen.fingerprint = fail("the fingerprint was not taken");
  // The fingerprint is computed beside the two git calls below. The threads write different
  // members of seen, so they need no lock.
  auto helper = util::OwnedThread::start("gate-fingerprint", [&] { seen.fingerprint = content_fingerprint(repository); });
  seen.head = head(repository);
  seen.status = porcelain(repository);
  if (helper) {
    // The join must come before the return, because the helper writes into the local seen by
    // reference. If no thread could be started, the fingerprint is taken here instead.
    helper->stop_and_join();
  } else {
    seen.fingerprint = content_fingerprint(repository);
  }
  return seen;
}

Result<std::string> head_of(const fs::path& folder) { return head(TRY(Repository::open(folder))); }

Result<std::string> porcelain_of(const fs::path& folder) { return porcelain(TRY(Repository::open(folder))); }

Result<std::string> content_fingerprint(const Repository& repository) {
  // Covers staged and unstaged changes to tracked files; the listing below adds untracked ones.
  // Ignored files are in neither, so changing them leaves the fingerprint as it was.
  auto diff = TRY(checked_git(repository, {"diff", "--binary", "HEAD", "--"}, 15));
  if (diff.out.size() >= kListingLimit) return fail("Gate diff exceeds snapshot limit");
  auto listing = TRY(checked_git(repository, {"ls-files", "--others", "--exclude-standard", "-z"}, 15));
  if (listing.out.size() >= kListingLimit) return fail("Gate file list exceeds snapshot limit");
  util::Sha256Stream hash = TRY(util::Sha256Stream::start());
  feed_sized(hash, diff.out);
  std::uint64_t budget = kContentBudget;
  std::vector<char> buffer(kChunk);
  std::string_view entries = listing.out;
  while (!entries.empty()) {
    // With -z the names end in NUL and are not quoted, so a name with a newline or a space arrives
    // whole.
    std::size_t end = entries.find('\0');
    std::string_view entry = entries.substr(0, end);
    entries = end == std::string_view::npos ? std::string_view() : entries.substr(end + 1);
    if (!entry.empty()) TRY(feed_untracked(hash, repository.root(), entry, budget, buffer));
  }
  return hash.finish_hex();
}

Result<std::string> content_fingerprint(const fs::path& folder) {
  return content_fingerprint(TRY(Repository::open(folder)));
}

Result<std::string> commit_kept(const fs::path& folder, const std::string& message) {
  Repository repository = TRY(Repository::open(folder));
  const std::string status = strip_db(TRY(porcelain(repository)));
  // Nothing to keep apart from the ledger: no commit is made and the current HEAD is returned.
  if (util::trim_unicode(status).empty()) return head(repository);
  TRY(checked_change(repository, {"add", "-A"}, 30));
  // The ledger and SQLite's side files stay out of the commit. Whatever
  // this reset answers, the listing below decides whether to commit.
  std::vector<std::string> unstage = {"reset", "-q", "HEAD", "--"};
  unstage.insert(unstage.end(), kLedgerFiles.begin(), kLedgerFiles.end());
  (void)repository.run_git_change(unstage, 15);
  auto staged = TRY(checked_git(repository, {"diff", "--cached", "--name-only"}, 15));
  const std::string names = staged.text();
  std::string_view rest = names;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view name = util::trim_unicode(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty() || is_ledger_file(name)) continue;
    // One commit takes everything staged, so the first name that is not a ledger file is enough
    // and the loop ends. If only ledger files are staged, no commit is made.
    TRY(checked_change(repository, {"commit", "-m", message}, 30));
    break;
  }
  return head(repository);
}

Result<void> reset_kept(const fs::path& folder, const std::string& commit) {
  const bool hex = std::all_of(commit.begin(), commit.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  // Accepts only a full id, 40 hex digits for SHA-1 or 64 for SHA-256, so a branch name, a short
  // id or an option never reaches the hard reset.
  if ((commit.size() != 40 && commit.size() != 64) || !hex) return fail("Last kept commit is not a git id");
  Repository repository = TRY(Repository::open(folder));
  TRY(checked_change(repository, {"reset", "--hard", commit}, 30));
  // The reset leaves untracked files in place, so they are removed here. The exclusion keeps the
  // .corvandel folder with its ledger, and without -x ignored files stay as well.
  TRY(checked_change(repository, {"clean", "-fd", "-e", ".corvandel"}, 30));
  return {};
}

}  // namespace corvandel::gate::run
