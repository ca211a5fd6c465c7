/*
 * Maps the "type" text of a JSON object to its position in a list the caller supplies, so that the
 * caller can branch on an index; all other input ends in an error.
 */
#include "core/terminal/daemon/tagged.h"

#include <string>

#include "core/base/util/json_read.h"

namespace corvandel::daemon::protocol::detail {
namespace {

// Tags a and b give "one of `a`, `b`".
std::string one_of(std::span<const std::string_view> tags) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(tags[i]).append("`");
  }
  return out;
}

}  // namespace

Result<std::size_t> read_tag(const nlohmann::json& value, std::span<const std::string_view> tags,
                             std::string_view what) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, what));
  auto tag = value.find("type");
  if (tag == value.end()) return fail("missing field `type`");
  if (!tag->is_string()) return fail(util::json_invalid_type(*tag, "variant identifier"));
  const auto& text = tag->get_ref<const std::string&>();
  // The comparison is exact and case-sensitive; were a tag listed twice, the first index would
  // win.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == text) return i;
  }
  return fail("unknown variant `" + text + "`, expected " + one_of(tags));
}

}  // namespace corvandel::daemon::protocol::detail
