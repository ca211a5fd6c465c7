/*
 * Checks that a path exists and asks the given file manager to open it or select it. Every failure
 * returns the same text, so the underlying cause is not passed on.
 */
#include "src/reveal/reveal.h"

#include <system_error>

namespace corvandel::reveal {
namespace {

const char* const kNotOpened = "Could not open the file manager";

}  // namespace

tl::expected<void, std::string> reveal_in_finder(const std::string& path, FileManager& files) {
  // A NUL inside would name a shorter path to the system.
  if (path.empty() || path.find('\0') != std::string::npos) return tl::unexpected(std::string(kNotOpened));
  std::error_code error;
  std::filesystem::path item = std::filesystem::absolute(path, error);
  if (error) return tl::unexpected(std::string(kNotOpened));
  // Follows symbolic links, so a link to a folder is opened as a folder.
  std::filesystem::file_status status = std::filesystem::status(item, error);
  if (error || !std::filesystem::exists(status)) return tl::unexpected(std::string(kNotOpened));
  if (std::filesystem::is_directory(status)) {
    if (!files.open_folder(item)) return tl::unexpected(std::string(kNotOpened));
    return {};
  }
  // The parent folder is tried only when selecting the item fails.
  if (files.show_item(item) || files.open_folder(item.parent_path())) return {};
  return tl::unexpected(std::string(kNotOpened));
}

}  // namespace corvandel::reveal
