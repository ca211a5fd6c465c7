// Shows a file or folder in the desktop's file manager, for the machine
// endpoint's host.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "core/base/util/error.h"

namespace corvandel::reveal {

// What the desktop's file manager is asked to do.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // Shows the item selected inside its folder.
  [[nodiscard]] virtual Result<void> show_item(const std::filesystem::path& item) = 0;
  // Opens the folder.
  [[nodiscard]] virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
};

// The desktop's own: org.freedesktop.FileManager1 on the session bus to
// select an item, the default application for folders to open one.
FileManager& desktop_file_manager();

// A folder is opened; any other existing path is shown selected in its
// folder, or, when the file manager cannot select it, its folder is opened.
// Blocks until the file manager has taken the request.
tl::expected<void, std::string> reveal_in_finder(const std::string& path,
                                                 FileManager& files = desktop_file_manager());

}  // namespace corvandel::reveal
