#include "core/base/util/private_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/internal.h"
#include "core/base/util/paths.h"
#include "core/base/util/uuid.h"

namespace corvandel::util {

namespace {

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, int extra_flags,
                            bool chmod_after) {
  UniqueFd fd = TRY(open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | extra_flags, 0600));
  TRY(write_all(fd.get(), bytes.data(), bytes.size()));
  if (chmod_after && ::chmod(path.c_str(), 0600) != 0) return fail(Error::last_os());
  return {};
}

Result<std::filesystem::path> parent_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  if (target.empty() || target == target.root_path()) return fail("path has no parent");
  if (parent.empty()) parent = ".";  // a bare file name lives in the current folder
  return parent;
}

Result<void> create_parent(const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error::os(ec.value()).context("create " + path_text(parent)));
  return {};
}

Result<void> chmod_private(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::last_os());
  return {};
}

// `failure` goes before the target's path in the message of a failed rename.
Result<void> install(const std::filesystem::path& temporary, const std::filesystem::path& target,
                     std::string_view failure = "could not install ") {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    Error error = Error::last_os();
    ::unlink(temporary.c_str());
    return fail(std::move(error).context(std::string(failure) + path_text(target)));
  }
  return {};
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary.replace_extension(new_uuid_v4() + ".tmp");
  return temporary;
}

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, 0, true);
}

bool is_private_regular(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

Result<void> prepare_private_file(const std::filesystem::path& path, std::string_view refusal) {
  // mknod creates without opening and, like O_EXCL, never follows a link.
  if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) return fail(Error::last_os());
  const UniqueFd file = TRY(open_fd(path.c_str(), O_PATH | O_NOFOLLOW));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(Error::last_os());
  if (S_ISLNK(status.st_mode)) return fail(Error::os(ELOOP));
  if (!is_private_regular(status)) return fail(std::string(refusal));
  // fchmod refuses an O_PATH descriptor; its /proc name reaches the same file.
  const std::string through = "/proc/self/fd/" + std::to_string(file.get());
  if (::chmod(through.c_str(), 0600) != 0) return fail(Error::last_os());
  return {};
}

Result<bool> create_private_once(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_sibling(path);
  Result<void> written = write_private(temporary, bytes);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(std::move(written).error());
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) return false;
  return fail(Error::os(link_errno).context("could not install " + path.string()));
}

namespace {

// As write_private without following a link in the last component and
// without the final chmod.
Result<void> write_private_nofollow(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, O_NOFOLLOW, false);
}

}  // namespace

Result<void> refuse_symlink(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail("refusing to write through symlink " + path_text(path));
  }
  return {};
}

Result<struct stat> own_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  return st;
}

Result<void> set_mode_nofollow(const std::filesystem::path& path, mode_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  return {};
}

Result<void> create_private_file_if_missing(const std::filesystem::path& path) {
  // mknod never follows a link at the last element, and opens nothing: a
  // descriptor closed here would drop the locks of a connection that
  // another thread opened on the new file meanwhile.
  if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) return fail(Error::last_os());
  return {};
}

Result<void> atomic_write_private(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path parent = TRY(parent_of(target));
  TRY(create_parent(parent));
  std::filesystem::path temporary = temporary_sibling(target);
  TRY_CONTEXT(write_private(temporary, bytes), "could not write temporary file " + path_text(temporary));
  TRY(install(temporary, target));
  return chmod_private(target);
}

Result<void> replace_private(const std::filesystem::path& target, std::string_view bytes, std::string_view what) {
  const std::filesystem::path temporary = temporary_sibling(target);
  if (auto written = write_private(temporary, bytes); !written) {
    // A write cut short leaves a partial sibling behind.
    ::unlink(temporary.c_str());
    return fail(std::move(written).error().context("could not write temporary " + std::string(what) + " " +
                                                   path_text(temporary)));
  }
  TRY(install(temporary, target, "could not install " + std::string(what) + " "));
  return chmod_private(target);
}

Result<void> write_nofollow_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path parent = TRY(parent_of(target));
  TRY(refuse_symlink(parent));
  TRY(create_parent(parent));
  TRY(refuse_symlink(parent));
  TRY(refuse_symlink(target));
  std::filesystem::path temporary = temporary_sibling(target);
  if (auto written = write_private_nofollow(temporary, bytes); !written) {
    ::unlink(temporary.c_str());
    return fail(std::move(written).error().context("could not write temporary file " +
                                                   path_text(temporary)));
  }
  TRY(install(temporary, target));
  return chmod_private(target);
}

namespace {

Result<std::filesystem::path> store_folder(const std::filesystem::path& target,
                                           std::string_view missing_folder_message) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty() || target == target.root_path()) return fail(std::string(missing_folder_message));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  return folder;
}

Result<void> fill_and_install(UniqueFd fd, std::string_view bytes, const std::filesystem::path& temporary,
                              const std::filesystem::path& target) {
  TRY(write_all(fd.get(), bytes.data(), bytes.size()));
  if (::fsync(fd.get()) != 0) return fail(Error::last_os());
  if (::close(fd.release()) != 0) return fail(Error::last_os());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

Result<void> replace_store_file(const std::filesystem::path& target, std::string_view temp_prefix,
                                std::string_view bytes, std::string_view missing_folder_message) {
  std::filesystem::path folder = TRY(store_folder(target, missing_folder_message));
  std::filesystem::path temporary = folder / (std::string(temp_prefix) + new_uuid_v4() + ".tmp");
  UniqueFd fd = TRY(open_fd(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  Result<void> installed = fill_and_install(std::move(fd), bytes, temporary, target);
  if (!installed) ::unlink(temporary.c_str());
  return installed;
}

}  // namespace corvandel::util
