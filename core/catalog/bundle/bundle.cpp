/*
 * Reads a skill folder into memory while hashing it, and can then write those same bytes into a
 * new skill folder. bundle() checks SKILL.md, walks the tree with an Inspection and checks the
 * kept SKILL.md once more. import_bundle() repeats all of this, compares the fingerprint with the
 * reviewed one and writes from memory, so what lands on disk is what was hashed. The entry count
 * and byte total run across the whole tree, and the first error ends the walk.
 */
#include "core/catalog/bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/catalog/catalog/catalog.h"

namespace corvandel::catalog {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kIncomplete = "Could not inspect the complete skill bundle";
constexpr std::string_view kMissingSkill = "Missing SKILL.md";
constexpr std::string_view kNotUtf8 = "Instruction is not UTF-8";

// Takes the error number as an argument so that callers can save errno before a cleanup call
// changes it.
Error walk_error(int errnum) { return Error::os(errnum).context(std::string(kIncomplete)); }

// The names of an open folder, in byte order; "." and ".." left out.
Result<std::vector<std::string>> sorted_names(int dir_fd) {
  // closedir() closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's `dir_fd` stays open for the later fstatat and openat calls. Both share one read
  // position, so a second listing through the same descriptor would start at the end.
  int listing = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return fail(walk_error(errno));
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    int failed = errno;
    // A failed fdopendir() has not taken over the descriptor, so it is closed here.
    close(listing);
    return fail(walk_error(failed));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir() returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared again because storing the name may have set it.
    errno = 0;
  }
  int failed = errno;
  closedir(dir);
  if (failed != 0) return fail(walk_error(failed));
  // The file system's own order may vary; sorting keeps the fingerprint the same for the same
  // files.
  std::sort(names.begin(), names.end());
  return names;
}

// The walk of one bundle: every entry counted, refused or kept, and the
// fingerprint fed in the same order.
class Inspection {
 public:
  explicit Inspection(util::Sha256Stream digest) : digest_(std::move(digest)) {}

  // `prefix` is empty for the root and ends in "/" below it, so "docs/" and "a.md" give
  // "docs/a.md".
  Result<void> folder(int dir_fd, const std::string& prefix) {
    Result<std::vector<std::string>> names = sorted_names(dir_fd);
    if (!names) {
      // The failed listing takes a count of its own, so with 500 entries already counted the limit
      // error is returned instead of the listing error.
      TRY(count());
      return fail(std::move(names).error());
    }
    for (const std::string& name : *names) TRY(entry(dir_fd, name, prefix + name));
    return {};
  }

  std::vector<BundleFile> take_files() { return std::move(files_); }
  std::uint64_t bytes() const { return total_; }
  // Finishes the digest, so it belongs after the walk has fed the last file.
  Result<std::string> fingerprint() { return digest_.finish_hex(); }

 private:
  Result<void> count() {
    // Folders count as well as files: the 500th entry passes and the 501st is refused.
    if (counted_ == kBundleEntryLimit) return fail("Import is limited to 500 files and folders");
    ++counted_;
    return {};
  }

  Result<void> entry(int dir_fd, const std::string& name, const std::string& path) {
    TRY(count());
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(walk_error(errno));
    if (S_ISLNK(st.st_mode)) {
      return fail("Skill bundle contains a link; resolve it in a separate copy before importing");
    }
    // The folders above were checked when they were met.
    if (!util::is_valid_utf8(name)) return fail("Import requires UTF-8 file names");
    // Applies at every level, to a file as well as a folder of that name.
    if (name == ".git") return fail("A skill bundle cannot contain .git");
    if (S_ISDIR(st.st_mode)) return subfolder(dir_fd, name, path);
    if (!S_ISREG(st.st_mode)) return fail("Bundle contains a non-regular file");
    return keep_file(dir_fd, name, path);
  }

  Result<void> subfolder(int dir_fd, const std::string& name, const std::string& path) {
    // With these flags, an entry swapped for a link since fstatat() fails to open instead of
    // leading the walk elsewhere.
    int opened = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
      int failed = errno;
      TRY(count());
      return fail(walk_error(failed));
    }
    util::UniqueFd sub(opened);
    // `sub` stays open until its whole subtree is done. Each level has cost one count, so the
    // entry limit also bounds the recursion and the descriptors held.
    return folder(sub.get(), path + "/");
  }

  Result<void> keep_file(int dir_fd, const std::string& name, const std::string& path) {
    // Never follows a link put in the file's place, never waits on a pipe.
    int opened = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return fail(Error::os(errno));
    util::UniqueFd file(opened);
    struct stat st {};
    if (fstat(file.get(), &st) != 0) return fail(Error::os(errno));
    // The type is tested again on the opened descriptor, because the name may have been given to
    // something else since entry() looked.
    if (!S_ISREG(st.st_mode)) return fail("Bundle file changed type");
    // One byte past what the total allows tells that it was passed.
    std::string content = TRY(util::read_up_to(file.get(), kBundleByteLimit - total_ + 1));
    total_ += content.size();
    // With 16,777,210 bytes kept, up to 7 more are read; a seventh makes 16,777,217 and is
    // refused, while exactly 16 MiB passes. As the total never passes the limit before a read, the
    // subtraction above cannot wrap.
    if (total_ > kBundleByteLimit) return fail("Import is limited to 16 MiB");
    BundleFile kept{path, std::move(content), (st.st_mode & 0111) != 0};
    // Has to come before the move below, which empties `kept`.
    feed(kept);
    files_.push_back(std::move(kept));
    return {};
  }

  // Path, 0xFF, length (u64 little-endian), content, execute flag: a name
  // can hold no 0xFF byte, so no two bundles give the same stream.
  void feed(const BundleFile& file) {
    digest_.update(file.path);
    digest_.update(std::string_view("\xff", 1));
    std::uint64_t length = file.content.size();
    char length_bytes[8];
    // Shifting fixes the byte order on any machine: 300 is 0x012C and gives 2C 01, then six zero
    // bytes.
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    digest_.update(std::string_view(length_bytes, 8));
    digest_.update(file.content);
    // The explicit length matters for the zero byte, which would otherwise be read as an empty
    // string.
    digest_.update(file.executable ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  }

  util::Sha256Stream digest_;
  std::vector<BundleFile> files_;
  std::size_t counted_ = 0;
  std::uint64_t total_ = 0;
};

// Matches the full relative path, so "docs/SKILL.md" does not count. The pointer is valid while
// `files` is left unchanged.
const BundleFile* skill_file(const std::vector<BundleFile>& files) {
  auto found = std::find_if(files.begin(), files.end(), [](const BundleFile& f) { return f.path == kSkillFile; });
  return found == files.end() ? nullptr : &*found;
}

// The kept SKILL.md's text: it may have changed since it was read as the
// bundle's instruction file, so its limits are checked again.
Result<const std::string*> skill_text(const std::vector<BundleFile>& files) {
  const BundleFile* skill = skill_file(files);
  if (skill == nullptr) return fail(std::string(kMissingSkill));
  if (skill->content.size() > kTextLimit || skill->content.find('\0') != std::string::npos) {
    return fail("Instruction must be UTF-8 text up to 256 KiB");
  }
  if (!util::is_valid_utf8(skill->content)) return fail(std::string(kNotUtf8));
  return &skill->content;
}

Result<fs::path> bundle_root(const fs::path& folder) {
  std::error_code failed;
  // Resolves links in the chosen path, so the later O_NOFOLLOW open of the root works even when
  // the user picked a link.
  fs::path root = fs::canonical(folder, failed);
  if (failed) return fail(Error::os(failed.value()).context("Skill folder is unavailable"));
  if (!fs::is_directory(root, failed)) return fail("Select a skill folder containing SKILL.md");
  return root;
}

Result<void> write_new_file(const fs::path& skill_dir, const BundleFile& file) {
  // Subfolders come into being here from the files' paths, so an empty folder in the bundle is not
  // recreated.
  fs::path target = TRY(regular_path(skill_dir, file.path, CreateFolders::Yes));
  // Exclusive: a file that appeared meanwhile is never replaced.
  int opened = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    file.executable ? 0700 : 0600);
  if (opened < 0) return fail(Error::os(errno));
  util::UniqueFd out(opened);
  TRY(util::write_all(out.get(), file.content.data(), file.content.size()));
  if (fsync(out.get()) != 0) return fail(Error::os(errno));
  // Closed by hand because the destructor could not report an error; release() keeps it from
  // closing the descriptor twice.
  if (close(out.release()) != 0) return fail(Error::os(errno));
  return {};
}

Result<void> write_files(const fs::path& skill_dir, const std::vector<BundleFile>& files) {
  for (const BundleFile& file : files) TRY(write_new_file(skill_dir, file));
  return {};
}

}  // namespace

nlohmann::ordered_json bundle_review_json(const BundleReview& review) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = review.name;
  out["files"] = review.files;
  out["bytes"] = review.bytes;
  out["fingerprint"] = review.fingerprint;
  return out;
}

Result<InspectedBundle> bundle(const fs::path& folder) {
  fs::path root = TRY(bundle_root(folder));
  std::string name = root.filename().native();
  // The name is empty when the folder is the file system root.
  if (name.empty() || !util::is_valid_utf8(name)) return fail("Invalid skill folder name");
  // A missing or malformed SKILL.md is reported here, before the whole tree is read.
  std::string text = TRY(read_text(root / kSkillFile));
  TRY(metadata(text, name));

  int opened = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return fail(walk_error(errno));
  util::UniqueFd root_fd(opened);
  Inspection inspection(TRY(util::Sha256Stream::start()));
  TRY(inspection.folder(root_fd.get(), ""));

  InspectedBundle inspected;
  inspected.files = inspection.take_files();
  // What is copied is what was read during the walk, so it is checked too.
  TRY(metadata(*TRY(skill_text(inspected.files)), name));
  inspected.review.name = std::move(name);
  for (const BundleFile& file : inspected.files) inspected.review.files.push_back(file.path);
  inspected.review.bytes = inspection.bytes();
  inspected.review.fingerprint = TRY(inspection.fingerprint());
  return inspected;
}

Result<BundleReview> review_import(const fs::path& folder) { return TRY(bundle(folder)).review; }

Result<std::string> import_bundle(const fs::path& project, const fs::path& home, const fs::path& folder,
                                  std::string_view provider, std::string_view scope, std::string_view fingerprint) {
  InspectedBundle inspected = TRY(bundle(folder));
  if (fingerprint != inspected.review.fingerprint) {
    return fail("Skill bundle changed after review; inspect it again before importing");
  }
  const std::string* text = TRY(skill_text(inspected.files));
  CreateInstruction request{"skill", std::string(provider), std::string(scope), inspected.review.name, *text};
  Destination place = TRY(destination(project, home, request));
  // Two steps up from the file: "a/b/SKILL.md" gives the skill folder "a/b", then its parent "a".
  fs::path skill_rel = fs::path(place.relative).parent_path();
  if (skill_rel.empty()) return fail("Missing destination");
  fs::path skills_rel = skill_rel.parent_path();
  if (skills_rel.empty()) return fail("Missing skill root");

  // Creates the skills folder's missing chain; the placeholder itself is
  // never created.
  fs::path skills_dir =
      TRY(regular_path(place.base, skills_rel / ".corvandel-import-placeholder", CreateFolders::Yes)).parent_path();
  fs::path skill_dir = skills_dir / skill_rel.filename();
  // mkdir() fails on an existing folder, so a skill already there is not merged into, and the
  // cleanup below removes a folder that this call made.
  if (mkdir(skill_dir.c_str(), 0777) != 0) {
    return fail(Error::os(errno).context("A skill already exists here or the destination cannot be created"));
  }
  Result<void> written = write_files(skill_dir, inspected.files);
  if (!written) {
    std::error_code ignored;
    // An error of the cleanup is dropped so that the caller sees why the copy failed.
    fs::remove_all(skill_dir, ignored);
    return fail(std::move(written).error());
  }
  return util::path_text(skill_dir / kSkillFile);
}

}  // namespace corvandel::catalog
