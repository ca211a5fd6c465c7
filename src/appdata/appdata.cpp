/*
 * Writes a file through a temporary sibling that takes the target's name only once its bytes are
 * flushed.
 */
#include "src/appdata/appdata.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/uuid.h"

namespace corvandel::appdata {
namespace {

namespace fs = std::filesystem;

Result<fs::path> store_folder(const fs::path& target, std::string_view missing_folder_message) {
  fs::path folder = target.parent_path();
  // A bare name such as store.json has an empty parent, but the parent of / is / itself, so the
  // root needs its own test.
  if (folder.empty() || target == target.root_path()) return fail(std::string(missing_folder_message));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  return folder;
}

Result<void> fill_and_install(util::UniqueFd fd, std::string_view bytes, const fs::path& temporary,
                              const fs::path& target) {
  TRY(util::write_all(fd.get(), bytes.data(), bytes.size()));
  // Without this flush before the rename, a crash could leave the target's name on a file whose
  // bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(Error::last_os());
  // release() gives up ownership, so fd's destructor does not close the descriptor a second time.
  if (::close(fd.release()) != 0) return fail(Error::last_os());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

Result<void> replace_store_file(const fs::path& target, std::string_view temp_prefix, std::string_view bytes,
                                std::string_view missing_folder_message) {
  fs::path folder = TRY(store_folder(target, missing_folder_message));
  // Sharing the target's folder keeps both names on one file system, as rename requires.
  fs::path temporary = folder / (std::string(temp_prefix) + util::new_uuid_v4() + ".tmp");
  util::UniqueFd fd = TRY(util::open_fd(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  Result<void> installed = fill_and_install(std::move(fd), bytes, temporary, target);
  if (!installed) ::unlink(temporary.c_str());
  return installed;
}

}  // namespace corvandel::appdata
