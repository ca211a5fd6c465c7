// The release feed: one JSON document naming the newest release and, per
// platform ("linux-x86_64", …), where its update lies and its signature:
//
//   {"version": "0.11.0", "notes": "…", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}
//
// The version may carry a leading "v"; `signature` is the minisign
// signature file as one line of base64. Other keys are ignored, so a feed
// may serve other platforms and later fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "src/updater/version.h"

namespace corvandel::updater {

struct PlatformBuild {
  std::string url;
  std::string signature;
};

struct Feed {
  Version version;
  std::string notes;
  std::string pub_date;
  // The entry of the platform asked for, when the feed has one.
  std::optional<PlatformBuild> build;
};

// This build's platform key: "linux-" and the processor architecture.
std::string_view current_platform();

[[nodiscard]] Result<Feed> parse_feed(std::string_view text, std::string_view platform);

}  // namespace corvandel::updater
