/*
 * Prepares the web view's folders one by one, parent first, and stops at the first that cannot be
 * made private. Each is created or accepted as existing, then opened, and owner and mode are
 * checked through that one descriptor, so a path swapped meanwhile cannot redirect them.
 */
#include "src/shell/webview_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"

namespace corvandel::shell {
namespace {

// Opened without following a link, so the mode lands on the folder itself.
Result<void> private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("could not create " + util::path_text(folder) + ": " + std::generic_category().message(errno));
  }
  util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(util::path_text(folder) + " is not a folder of its own: " + std::generic_category().message(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return fail(util::path_text(folder) + " belongs to another user");
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 as well.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail("could not make " + util::path_text(folder) + " private: " + std::generic_category().message(errno));
  }
  return {};
}

}  // namespace

Result<WebviewFolders> prepare_webview_folders(const std::filesystem::path& app_data) {
  std::error_code ec;
  std::filesystem::create_directories(app_data, ec);
  if (ec) return fail("could not create " + util::path_text(app_data) + ": " + ec.message());
  WebviewFolders folders{app_data / "webview" / "data", app_data / "webview" / "cache"};
  // Order matters: mkdir creates one level only, so webview must exist before data and cache.
  for (const std::filesystem::path& folder : {app_data / "webview", folders.data, folders.cache}) {
    TRY_CONTEXT(private_folder(folder), "preparing the web view's data folder");
  }
  return folders;
}

}  // namespace corvandel::shell
