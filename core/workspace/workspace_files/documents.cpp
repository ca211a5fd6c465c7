/*
 * Reads and saves text documents below a project folder, turning a relative path into one checked
 * to lie inside it before anything is opened. Reading follows links that stay in the project and
 * gives a reason for read-only whenever saving would refuse the file; saving accepts no link at
 * all. A save compares the file with the text the caller loaded, once at the start and again in a
 * hook run before the new content is installed, then reads the result back. One mutex is held
 * across that whole sequence, so saves through save_document take turns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/control/gate/gate.h"
#include "core/workspace/workspace_files/document_text.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::workspace_files {
namespace {

constexpr const char* kOutsideLink = "this link points outside the project; use the file manager to open it";
constexpr const char* kNotWritablePath = "choose a regular file inside this project, outside .git";
constexpr const char* kChangedOnDisk =
    "file changed on disk; your edits are still open. Reload the disk version or save your edits as a new file";

Result<fs::path> canonical(const fs::path& path, const char* context) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return fail(Error::os(ec.value()).context(context));
  return result;
}

// The number of bytes at the end of `bytes` that begin a multi-byte
// character without completing it, or 0.
std::size_t cut_character_length(std::string_view bytes) {
  // A UTF-8 character has at most four bytes, so an incomplete one leaves at most three at the
  // end.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte's high bits give the character's length; an ASCII byte or an invalid lead
    // gives 0 and so counts as not cut.
    std::size_t needed = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 0;
    // Ending in E2 82, the lead is found at back 2 and needs 3, so 2 is returned. Ending in the
    // complete E2 82 AC, it is found at back 3 and the result is 0.
    return needed > back ? back : 0;
  }
  return 0;
}

// Looks at the permission bits only, for owner, group or others, not at whether this process may
// write.
bool has_write_bit(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

// The file's document as the check before a save sees it.
Result<void> still_as_loaded(const fs::path& root, std::string_view relative, const fs::path& target,
                             const std::optional<std::string>& expected) {
  // No expected text means a new file. lstat makes even a dangling link count as taken, and any
  // error but ENOENT refuses too, since it does not show that the name is free.
  if (!expected) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
      return fail("a file already exists at this path; choose another name");
    }
    return {};
  }
  auto current = read_document(root, relative);
  if (!current) return fail(std::move(current).error().context("file changed or was removed on disk; reload before saving"));
  // Tested before the content, because a file that has grown past the limit is read only in part
  // and could not be compared.
  if (current->read_only) return fail(*current->read_only);
  if (current->content != *expected) return fail(kChangedOnDisk);
  return {};
}

// The caller must hold save_lock(); it is not taken here, and a std::mutex must not be locked
// twice by one thread.
Result<FileDocument> save_locked(const fs::path& root, std::string_view relative, std::string_view text,
                                 const std::optional<std::string>& expected) {
  TRY(gate::refuse_mediated_write(root, fs::path(std::string(relative))));
  const fs::path target = TRY(writable_path(root, relative));
  TRY(still_as_loaded(root, relative, target, expected));
  const util::Beneath project = TRY(internal::open_project(root));
  // The write below uses this opened folder and a bare name, so a parent path exchanged later does
  // not redirect it.
  auto opened = project.open_parent(relative);
  if (!opened) return fail(internal::explained(std::move(opened).error(), "parent folder is unavailable"));
  const util::EntryAt entry = std::move(*opened);

  util::FileWrite how{.mode = 0600, .exact_mode = true, .temp_prefix = ".corvandel-save-", .only_new = !expected};
  if (expected) {
    struct stat st {};
    if (::fstatat(entry.folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(Error::last_os());
    }
    // Keeps the permission, set-id and sticky bits and drops the file type, so 0100644 becomes
    // 0644. A new file gets the 0600 set above.
    how.mode = st.st_mode & 07777;
  }
  // The file may change while the new text is being written, so path and content are checked a
  // second time before the replacement. For a new file this checks again that the name is still
  // free.
  how.before_install = [&]() -> Result<void> {
    if (TRY(writable_path(root, relative)) != target) return fail("file location changed; reload before saving");
    return still_as_loaded(root, relative, target, expected);
  };
  auto written = util::write_file_at(entry.folder.get(), entry.name, text, how);
  if (!written && !expected) {
    return fail(std::move(written).error().context("file already exists or could not be created"));
  }
  if (!written) return fail(std::move(written).error());
  // Read back from disk, so the caller gets the document in the form the next save will be
  // compared with.
  return read_document(root, relative);
}

}  // namespace

namespace internal {

Result<util::Beneath> open_project(const fs::path& root) {
  return with_context(util::Beneath::open(root), "project directory is unavailable");
}

Error explained(Error error, std::string_view what) {
  // An error without an operating system cause already has its own wording and is returned
  // untouched.
  if (error.io_error() == nullptr) return error;
  return std::move(error).context(std::string(what));
}

Result<std::string> resolved_inside(const util::Beneath& project, std::string_view relative) {
  const fs::path resolved = TRY(resolve_path(project.path(), relative));
  // This works on the text alone and needs both paths in canonical form: /p/a/b.txt against /p
  // gives a/b.txt.
  return resolved.lexically_relative(project.path()).native();
}

bool plain_components(std::string_view relative, std::vector<std::string_view>& out) {
  // The views point into `relative` and must not outlive it. On false, `out` may still hold the
  // segments before the bad one: "a/../b" leaves "a".
  out.clear();
  if (relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    std::string_view segment = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty segment comes from empty text or from a leading, doubled or trailing slash. The
    // case is ignored because on some file systems ".GIT" opens the same folder.
    if (segment.empty() || segment == "." || segment == ".." || util::ascii_lower(segment) == ".git") return false;
    out.push_back(segment);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<DocumentText> read_text(int fd) {
  struct stat st {};
  // Asks the open descriptor, not a path, so type, size and mode belong to the very file that is
  // read.
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("only regular text files can be opened");
  DocumentText text;
  // The one extra byte tells a longer file from one of exactly the limit, which is still a full
  // document.
  text.content = TRY(util::read_up_to(fd, kDocumentLimit + 1));
  text.size_bytes = static_cast<std::uint64_t>(st.st_size);
  text.mode = st.st_mode;
  text.preview_only = text.content.size() > kDocumentLimit;
  if (text.preview_only) text.content.resize(kDocumentLimit);
  if (text.content.find('\0') != std::string::npos) return fail("binary file; use Show in File Manager");
  if (!util::is_valid_utf8(text.content)) {
    // A character cut by the preview's end is left out, not a fault.
    const std::size_t cut = text.preview_only ? cut_character_length(text.content) : 0;
    std::string_view kept = std::string_view(text.content).substr(0, text.content.size() - cut);
    // The cut excuses only the last character; a fault earlier in the text still refuses the file.
    if (cut == 0 || !util::is_valid_utf8(kept)) return fail("this file is not UTF-8 text; use Show in File Manager");
    text.content.resize(kept.size());
  }
  return text;
}

}  // namespace internal

Result<fs::path> resolve_path(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return fail("choose a path inside this project");
  const fs::path given{std::string(relative)};
  // Joining an absolute path to the root would replace the root altogether.
  if (given.has_root_path()) return fail("choose a path inside this project");
  for (const fs::path& component : given) {
    // Refused wherever it stands, even in "a/../b", which would stay inside.
    if (component == "..") return fail("choose a path inside this project");
  }
  const fs::path canonical_root = TRY(canonical(root, "project directory is unavailable"));
  const fs::path resolved = TRY(canonical(canonical_root / given, "file or folder is no longer available"));
  // Compared by whole components, so /work/app2 does not pass as lying inside /work/app.
  if (!util::starts_with_components(resolved, canonical_root)) return fail(kOutsideLink);
  return resolved;
}

// Stricter than resolve_path: each component is looked at in turn without following links, and
// only the last may be missing, which is how a new file is allowed.
Result<fs::path> writable_path(const fs::path& root, std::string_view relative) {
  std::vector<std::string_view> names;
  if (!internal::plain_components(relative, names)) return fail(kNotWritablePath);
  const fs::path canonical_root = TRY(canonical(root, "project directory is unavailable"));
  fs::path built = canonical_root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    built /= std::string(names[i]);
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0) {
      if (last && errno == ENOENT) break;
      return fail(Error::last_os().context("parent folder is unavailable"));
    }
    if (S_ISLNK(st.st_mode)) return fail("linked files and folders are read-only in the editor");
    if (!last && !S_ISDIR(st.st_mode)) return fail("parent is not a directory");
    if (last && !S_ISREG(st.st_mode)) return fail("select a regular file");
  }
  if (!built.has_parent_path()) return fail("missing parent");
  // The walk took time, so the parent is resolved once more in case a folder was exchanged for a
  // link meanwhile.
  const fs::path parent = TRY(canonical(built.parent_path(), "parent folder is unavailable"));
  if (!util::starts_with_components(parent, canonical_root)) return fail("path left this project");
  return built;
}

Result<FileDocument> read_document(const fs::path& root, std::string_view relative) {
  const util::Beneath project = TRY(internal::open_project(root));
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before read_text could refuse
  // it.
  auto fd = project.open(TRY(internal::resolved_inside(project, relative)), O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(internal::explained(std::move(fd).error(), "could not read this file"));
  internal::DocumentText text = TRY(internal::read_text(fd->get()));

  FileDocument document;
  document.path = std::string(relative);
  document.content = std::move(text.content);
  document.size_bytes = text.size_bytes;
  if (text.preview_only) {
    document.read_only = "Preview limited to 1 MiB; this file cannot be saved in the editor";
  } else if (!writable_path(root, relative)) {
    // writable_path serves as a yes or no here; its own error is dropped for this wording.
    document.read_only = "Linked files and Git internals are read-only in the editor";
  } else if (!has_write_bit(text.mode)) {
    document.read_only = "This file is read-only on disk";
  }
  return document;
}

Result<FileDocument> save_document(const fs::path& root, std::string_view relative, std::string_view text,
                                   const std::optional<std::string>& expected) {
  // The same limit as for reading, so a saved file can be opened again in full.
  if (text.size() > kDocumentLimit || text.find('\0') != std::string_view::npos) {
    return fail("save UTF-8 text up to 1 MiB");
  }
  // Held over check and write together; otherwise two saves could both find the expected text and
  // the later would overwrite the earlier.
  std::lock_guard guard(save_lock());
  return save_locked(root, relative, text, expected);
}

std::mutex& save_lock() {
  // One mutex for the whole process, whatever the project; C++ initialises a local static once
  // even when threads race to the first call.
  static std::mutex lock;
  return lock;
}

}  // namespace corvandel::workspace_files
