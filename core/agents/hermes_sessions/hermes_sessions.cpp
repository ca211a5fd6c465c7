/*
 * Reads the cached list of remote Hermes sessions from JSON and prepares the pieces of an ssh call
 * that runs without a terminal. load_at() takes the text from hermes_config::read_text(), and
 * read_cache() builds the cache through an ObjectReader, one session after another. Errors pass up
 * unchanged until load_at() adds the path. The two command helpers are independent of the cache
 * and check nothing, so the lane should have passed validate() first.
 */
#include "core/agents/hermes_sessions/hermes_sessions.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::hermes_sessions {

namespace {

using nlohmann::json;

// A key that may be missing (the default) but, when present, must hold a T:
// null is a wrong type here, as for any other value of the wrong type.
template <class T>
Result<T> defaulted(util::ObjectReader& reader, std::string_view key, std::string_view expected, T fallback) {
  // The reader tells three states apart: missing, null and a value. With `updated_at` as the key,
  // no key gives 0, while `"updated_at": null` is an error.
  auto value = TRY(reader.nullable<T>(key));
  if (value.is_missing()) return fallback;
  if (value.is_null()) {
    return fail(util::json_invalid_type(json(), expected).context("field `" + std::string(key) + "`"));
  }
  return std::move(value.value());
}

template <class T>
Result<std::vector<T>> defaulted_array(util::ObjectReader& reader, std::string_view key,
                                       Result<T> (*read)(const json&)) {
  auto value = TRY(reader.nullable(key, util::array_of(read)));
  if (value.is_missing()) return std::vector<T>();
  if (value.is_null()) {
    return fail(util::json_invalid_type(json(), "a sequence").context("field `" + std::string(key) + "`"));
  }
  return std::move(value.value());
}

Result<CachedSession> read_cached_session(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct CachedSession"));
  CachedSession session;
  session.id = TRY(defaulted<std::string>(reader, "id", "a string", ""));
  session.title = TRY(reader.optional<std::string>("title"));
  session.updated_at = TRY(defaulted<std::uint64_t>(reader, "updated_at", "u64", 0));
  session.transcript = TRY(defaulted<bool>(reader, "transcript", "a boolean", false));
  return session;
}

Result<SessionCache> read_cache(std::string_view text) {
  json value = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(value, "struct SessionCache"));
  SessionCache cache;
  cache.host = TRY(defaulted<std::string>(reader, "host", "a string", ""));
  cache.remote_cwd = TRY(reader.optional<std::string>("remote_cwd"));
  cache.synced_at = TRY(defaulted<std::uint64_t>(reader, "synced_at", "u64", 0));
  // One unreadable session fails the whole array and with it the cache; no partial list is
  // returned.
  cache.sessions = TRY(defaulted_array<CachedSession>(reader, "sessions", read_cached_session));
  return cache;
}

}  // namespace

Result<std::optional<SessionCache>> load_at(const std::filesystem::path& path) {
  auto text = TRY(hermes_config::read_text(path, util::kStoreFileLimit));
  if (!text) return std::optional<SessionCache>();
  auto cache = read_cache(*text);
  if (!cache) {
    return fail(std::move(cache).error().context("corrupt Hermes session cache at " + util::path_text(path)));
  }
  return std::optional<SessionCache>(std::move(*cache));
}

// Each element is one argument, so the script needs no quoting for the local side. The "--" ends
// ssh's options, so what follows is taken as the host even if it starts with '-'.
std::vector<std::string> batch_ssh_args(const hermes_config::SshLane& lane, const std::string& remote_script) {
  return {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", std::string(util::trim_unicode(lane.host)),
          remote_script};
}

// Splits at single spaces and writes every space back, so runs of spaces survive: "docker exec -it
// box hermes" becomes "docker exec -i box hermes". Words such as "-itd" stay as they are.
std::string batch_remote_command(std::string_view command) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t space = command.find(' ', start);
    std::string_view word = command.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    out += word == "-it" ? std::string_view("-i") : word;
    if (space == std::string_view::npos) return out;
    out += ' ';
    start = space + 1;
  }
}

}  // namespace corvandel::hermes_sessions
