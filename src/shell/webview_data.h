// Where the web view keeps its data (local storage, IndexedDB, cookies) and
// its cache: folders of the application's own under its data folder, that
// only the user can enter. The phone link keeps its keys in that storage.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"

namespace corvandel::shell {

struct WebviewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// <app data>/webview with its folders data and cache: created with mode
// 0700 and narrowed to 0700 when they exist (WebKit's own folders inside
// follow the umask). A symbolic link or a folder of another user at any of
// the three is refused.
Result<WebviewFolders> prepare_webview_folders(const std::filesystem::path& app_data);

}  // namespace corvandel::shell
