/*
 * Holds the validation and JSON reading that drivers share. The two checks apply one character
 * test with different lengths and extra characters, and the two readers turn unparsable, mistyped
 * or blank input into an absent value instead of an error.
 */
#include "core/agents/provider_driver/shared.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/text.h"

namespace corvandel::provider_driver::detail {

namespace {

constexpr size_t kLongestSessionId = 128;
constexpr size_t kLongestModel = 100;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool well_formed(std::string_view text, size_t longest, std::string_view extra) {
  // The leading '-' needs its own test because both callers allow '-' elsewhere: `a-b` passes and
  // `-ab` does not. The length is counted in bytes.
  if (text.empty() || text.size() > longest || text.front() == '-') return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<void> check_session_id(std::string_view id) {
  if (!well_formed(id, kLongestSessionId, "-._")) return fail("invalid provider session id");
  return {};
}

Result<void> check_model(std::string_view model) {
  if (!well_formed(model, kLongestModel, "-./:_")) return fail("invalid model name");
  return {};
}

std::optional<nlohmann::json> json_object(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  // The view points into the JSON value, so the text is copied into a new string before it is
  // returned.
  std::string_view text = util::trim_unicode(found->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace corvandel::provider_driver::detail
