// Signed updates: the narrow interface an updater plugs in through
// (src/updater builds the real one). Without an Updater given to the
// builder the "updater|…" commands do not exist.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/util/error.h"

namespace corvandel::shell {

struct UpdateInfo {
  std::string version;
  std::string date;   // as the feed gives it, may be empty
  std::string notes;  // may be empty
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the release feed; none when the running version is the newest.
  // Blocking: runs on the blocking pool.
  virtual Result<std::optional<UpdateInfo>> check() = 0;
  // Downloads the update, verifies its signature with the configured public
  // key and installs it; `progress` gets the bytes received so far and the
  // total when known. Blocking.
  virtual Result<void> download_and_install(
      const UpdateInfo& update,
      const std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>& progress) = 0;
};

}  // namespace corvandel::shell
