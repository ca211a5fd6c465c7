// Internal to the engine (and its tests): the engine's token as its file
// holds it, read from the file again only once the file changed.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/base/util/file_stamp.h"

namespace corvandel::engine {

// Each read looks at the file's identity, size and change times; the
// token kept from the last read is given while they are unchanged and the
// file had not changed within a second of that read. A rewrite within one
// tick of the file system's clock keeps every one of them, so a file
// changed that recently is always read again.
class TokenFile {
 public:
  // As read_token_from; `now` is the wall-clock time of the call.
  tl::expected<std::string, std::string> read(const std::filesystem::path& file,
                                              std::chrono::system_clock::time_point now);

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  // Set only while token_ may be given without reading the file.
  std::optional<util::FileStamp> stamp_;
  std::string token_;
};

}  // namespace corvandel::engine
