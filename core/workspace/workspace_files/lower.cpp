#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <string>

#include "core/base/util/text.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::workspace_files {

std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return util::ascii_lower(text);
  }
  std::string lowered;
  icu::StringByteSink<std::string> sink(&lowered, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale (""), not the process's: a Turkish locale would lower
  // "I" differently from every other search.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return util::ascii_lower(text);
  return lowered;
}

}  // namespace corvandel::workspace_files
