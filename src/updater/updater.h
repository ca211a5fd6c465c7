// Signed updates from the release feed.
//
// A check asks the configured feed and offers its release when it is newer
// than the running version and its signature names the configured key.
// Installing downloads the update, verifies its minisign signature and
// keeps it in the download folder. This build is not one self-replacing
// file (the executable ships with the CLI beside it and is often installed
// where the user cannot write), so it never replaces itself: the answer
// says where the verified update lies. Without a configured public key no
// update is ever offered or downloaded.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "src/assets/app_config.h"
#include "src/shell/updater.h"

namespace corvandel::updater {

struct Options {
  std::string current_version;
  // Where verified updates are kept (created private when missing).
  std::filesystem::path download_folder;
  // Tests only: lets the feed and the update use plain http on loopback.
  bool allow_loopback_http = false;
};

std::shared_ptr<shell::Updater> make_updater(assets::UpdaterSettings settings, Options options);

}  // namespace corvandel::updater
