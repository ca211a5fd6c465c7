/*
 * Turns the text of a release feed into a Feed for one platform. parse_feed parses the JSON and
 * hands the document to read_feed, which takes the fields one after another and stops at the first
 * that fails.
 */
#include "src/updater/feed.h"

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"

namespace corvandel::updater {
namespace {

Result<Version> read_version(const nlohmann::json& value) {
  std::string text = TRY(util::read_json_value<std::string>(value));
  std::string_view bare = text;
  // Drops a single "v": "v0.11.0" is parsed as "0.11.0", while "vv1" reaches Version::parse as
  // "v1".
  if (bare.starts_with('v')) bare.remove_prefix(1);
  return Version::parse(bare);
}

Result<PlatformBuild> read_build(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "a platform entry"));
  PlatformBuild build;
  build.url = TRY(reader.required<std::string>("url"));
  build.signature = TRY(reader.required<std::string>("signature"));
  return build;
}

Result<Feed> read_feed(const nlohmann::json& document, std::string_view platform) {
  auto reader = TRY(util::ObjectReader::open(document, "a release feed"));
  Feed feed;
  feed.version = TRY(reader.required("version", read_version));
  feed.notes = TRY(reader.optional<std::string>("notes")).value_or("");
  feed.pub_date = TRY(reader.optional<std::string>("pub_date")).value_or("");
  const nlohmann::json platforms = TRY(reader.required<nlohmann::json>("platforms"));
  if (!platforms.is_object()) return fail(util::json_invalid_type(platforms, "a map").context("field `platforms`"));
  // A feed without this platform still succeeds and leaves `build` empty. A malformed entry for it
  // fails the whole feed, but other platforms' entries are not examined.
  if (auto entry = platforms.find(std::string(platform)); entry != platforms.end()) {
    feed.build = TRY_CONTEXT(read_build(*entry), "platform `" + std::string(platform) + "`");
  }
  return feed;
}

}  // namespace

std::string_view current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

Result<Feed> parse_feed(std::string_view text, std::string_view platform) {
  // Exceptions thrown while parsing or reading become an ordinary error, so callers handle only
  // the Result.
  try {
    nlohmann::json document = TRY(util::parse_strict(text));
    return read_feed(document, platform);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace corvandel::updater
