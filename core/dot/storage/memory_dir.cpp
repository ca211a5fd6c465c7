/*
 * Works on files relative to one folder descriptor. child and open_file check the name and then
 * share open_unix, which adds the common flags and retries creations; open_file also checks what
 * it opened. rename_regular examines both names through open_file, and write_atomic builds on the
 * two to put a finished temporary file in place. No method changes the object, so handles can
 * share it.
 */
#include "core/dot/storage/memory_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/util/uuid.h"

namespace corvandel::dot::storage::memory_dir {

namespace {

// Another process may be replacing the folder's entries while we create
// one; ENOENT from a creating open is retried this many times in all.
constexpr int kCreateAttempts = 17;

// Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before open_file could
// refuse it.
constexpr int kAlwaysFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Error invalid_storage() { return Error::io(IoKind::InvalidInput, std::string(kInvalidMemoryStorage)); }

bool is_not_found(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == IoKind::NotFound;
}

int flags_of(MemoryFileMode mode) {
  switch (mode) {
    case MemoryFileMode::Read: return O_RDONLY;
    case MemoryFileMode::ReadWriteCreate: return O_RDWR | O_CREAT;
    case MemoryFileMode::CreateNew: break;
  }
  return O_WRONLY | O_CREAT | O_EXCL;
}

Result<void> sync(int fd) {
  if (::fsync(fd) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

bool is_plain_name(std::string_view name) {
  // O_NOFOLLOW guards just the last component, so a name like "a/b" could still pass through a
  // link at "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::string> unix_name(std::string_view name) {
  // The system calls stop at the first NUL, so "notes", NUL, "x" would reach the file "notes".
  if (name.find('\0') != std::string_view::npos) return fail(invalid_storage());
  return std::string(name);
}

MemoryDirectoryHandle MemoryDirectory::share(util::UniqueFd fd) {
  // The constructor is private, which std::make_shared cannot call.
  return MemoryDirectoryHandle(new MemoryDirectory(std::move(fd)));
}

Result<MemoryDirectoryHandle> MemoryDirectory::open(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::last_os());
  return share(std::move(fd));
}

Result<util::UniqueFd> MemoryDirectory::open_unix(std::string_view name, int flags) const {
  std::string c_name = TRY(unix_name(name));
  for (int attempt = 1;; ++attempt) {
    util::UniqueFd fd(::openat(fd_.get(), c_name.c_str(), flags | kAlwaysFlags, 0600));
    if (fd) return fd;
    int error = errno;
    // Without O_CREAT, ENOENT simply means the name is missing and is returned at once. With it,
    // attempts count from 1, so the 17th failure is returned and no 18th call is made.
    if (error != ENOENT || (flags & O_CREAT) == 0 || attempt == kCreateAttempts) return fail(Error::os(error));
  }
}

Result<MemoryDirectoryHandle> MemoryDirectory::child(std::string_view name, bool create) const {
  if (!is_plain_name(name)) return fail(invalid_storage());
  auto opened = open_unix(name, O_RDONLY | O_DIRECTORY);
  if (opened) return share(std::move(*opened));
  if (!create || !is_not_found(opened.error())) return fail(std::move(opened).error());
  std::string c_name = TRY(unix_name(name));
  // When two processes both find the folder missing, the slower one gets EEXIST and goes on. The
  // open that follows decides whether the name is really a folder, so a file or link there still
  // fails.
  if (::mkdirat(fd_.get(), c_name.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::last_os());
  return share(TRY(open_unix(name, O_RDONLY | O_DIRECTORY)));
}

Result<util::UniqueFd> MemoryDirectory::open_file(std::string_view name, MemoryFileMode mode) const {
  if (!is_plain_name(name)) return fail(invalid_storage());
  util::UniqueFd fd = TRY(open_unix(name, flags_of(mode)));
  struct stat info {};
  // Asks the descriptor, not the name, so the answer is about the very file handed back. A folder
  // opens without error in Read mode and is refused here.
  if (::fstat(fd.get(), &info) != 0) return fail(Error::last_os());
  if (!S_ISREG(info.st_mode)) return fail(invalid_storage());
  return fd;
}

Result<void> MemoryDirectory::rename_regular(std::string_view from, std::string_view to) const {
  // Opened just for the check that it is a regular file; the descriptor is closed again at once.
  TRY(open_file(from, MemoryFileMode::Read));
  auto target = open_file(to, MemoryFileMode::Read);
  if (!target && !is_not_found(target.error())) return fail(std::move(target).error());
  std::string c_from = TRY(unix_name(from));
  std::string c_to = TRY(unix_name(to));
  if (::renameat(fd_.get(), c_from.c_str(), fd_.get(), c_to.c_str()) != 0) return fail(Error::last_os());
  return {};
}

std::filesystem::path MemoryDirectory::shown_path() const {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_.get()), error);
  // Empty when the link cannot be read, for instance without /proc.
  return error ? std::filesystem::path() : path;
}

Result<void> MemoryDirectory::write_atomic(std::string_view name, std::string_view bytes) const {
  // Checked here as well: the temporary name of "", "." or ".." would be
  // plain, and a file would be made before the refusal.
  if (!is_plain_name(name)) return fail(invalid_storage());
  // The UUID keeps concurrent writers of one name apart, and a sibling stays on the same
  // filesystem, which a rename needs.
  std::string temporary = std::string(name) + ".tmp." + util::new_uuid_v4();
  util::UniqueFd file = TRY(open_file(temporary, MemoryFileMode::CreateNew));
  auto written = [&]() -> Result<void> {
    TRY(util::write_all(file.get(), bytes.data(), bytes.size()));
    // The content must be on disk before the rename, or a crash could leave `name` pointing at
    // incomplete data.
    TRY(sync(file.get()));
    // release() gives up ownership first, so a failed close is not tried a second time on a number
    // that may have been reused.
    if (::close(file.release()) != 0) return fail(Error::last_os());
    TRY(rename_regular(temporary, name));
    // Makes the rename itself durable. If this fails the error is returned although `name` already
    // has the new content.
    return sync(fd_.get());
  }();
  if (!written) {
    // Closes the file if the failure came before the close above; otherwise it holds nothing.
    file.reset();
    (void)::unlinkat(fd_.get(), temporary.c_str(), 0);  // may be gone after the rename already
  }
  return written;
}

}  // namespace corvandel::dot::storage::memory_dir
