/*
 * Turns a project folder into an id of fixed length and checks ids that arrive as text. The check
 * looks at form alone and does not show that a project exists.
 */
#include "core/work/v0/project_id.h"

#include <span>

#include "core/base/util/base64.h"
#include "core/base/util/digest.h"
#include "core/base/util/paths.h"

namespace corvandel::v0 {

namespace {

// 128 bits keep two folders apart and the id short in a path.
constexpr std::size_t kIdDigestBytes = 16;

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string project_id(const std::filesystem::path& folder) {
  // The path is made canonical before hashing, so two spellings of an existing folder give one id.
  util::Sha256 digest = util::sha256(util::canonical_path(folder).native());
  return util::base64url_encode(std::span(digest.data(), kIdDigestBytes));
}

bool is_path_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdLength) return false;
  for (char c : text) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

}  // namespace corvandel::v0
