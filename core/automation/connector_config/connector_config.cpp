/*
 * Loads the connector settings file into typed records, keeping nothing between calls. load picks
 * the path and load_at reads the text, then read_fleet parses it and hands each section to its own
 * reader, which in turn reads the nested lists. Errors travel back up through TRY, so the first
 * field that fails ends the load and no partly filled record is returned. A missing file is a
 * normal result, kept apart from an unreadable or corrupt one.
 */
#include "core/automation/connector_config/connector_config.h"

#include <fcntl.h>

#include <cerrno>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_repeats.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::connector {

namespace fs = std::filesystem;
using nlohmann::json;

// The util:: prefix is needed: a plain home_dir() here would call this function again without end.
fs::path home_dir() { return util::env_path("CORVANDEL_HOME", util::home_dir() / ".corvandel"); }

namespace config {

namespace {

// A field with a default: missing takes it; null or another type is an
// error (the reader's own, naming the field).
template <class T>
Result<T> or_default(util::ObjectReader& reader, std::string_view key, T fallback) {
  // Read first as nullable to tell a missing key from a null one. Anything present, null included,
  // goes on to the required read, which produces the value or the error.
  auto value = TRY(reader.nullable<T>(key));
  if (value.is_missing()) return fallback;
  return reader.required<T>(key);
}

// T follows from what the element reader returns, so a call passes just the reader: read_channel
// gives a vector of ChannelSettings.
template <class Read, class T = util::json_detail::ReadValueType<Read>>
Result<std::vector<T>> list_or_empty(util::ObjectReader& reader, std::string_view key, Read read) {
  // Reading as plain json asks just whether the key is there, whatever its type; the required read
  // then checks for an array and its elements.
  auto value = TRY(reader.nullable<json>(key));
  if (value.is_missing()) return std::vector<T>();
  return reader.required(key, util::array_of(read));
}

Result<std::map<std::string, std::string>> read_repos(const json& value) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, "a map"));
  std::map<std::string, std::string> repos;
  for (const auto& [name, target] : value.items()) {
    auto text = util::read_json_value<std::string>(target);
    // Adds the entry's name to the error, since the string reader sees just the value and could
    // not say which repository was wrong.
    if (!text) return fail(std::move(text).error().context("field `" + name + "`"));
    repos[name] = std::move(*text);
  }
  return repos;
}

// Settings that are left out come out as empty or false, so a channel without "postRuns" has
// summaries switched off. Nothing here insists on a name or an id.
Result<ChannelSettings> read_channel(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct ChannelSettings"));
  ChannelSettings channel;
  channel.name = TRY(or_default<std::string>(r, "name", ""));
  channel.id = TRY(or_default<std::string>(r, "id", ""));
  channel.default_agent = TRY(r.optional<std::string>("defaultAgent"));
  channel.post_runs = TRY(or_default(r, "postRuns", false));
  channel.notify_admin = TRY(or_default(r, "notifyAdmin", false));
  return channel;
}

Result<AgentSettings> read_agent(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct AgentSettings"));
  AgentSettings agent;
  agent.name = TRY(or_default<std::string>(r, "name", ""));
  agent.provider = TRY(r.optional<std::string>("provider"));
  agent.hermes = TRY(or_default(r, "hermes", false));
  agent.channels = TRY(list_or_empty(r, "channels", util::read_json_value<std::string>));
  agent.command = TRY(list_or_empty(r, "command", util::read_json_value<std::string>));
  agent.timeout_secs = TRY(r.optional<std::uint64_t>("timeoutSecs"));
  return agent;
}

// An empty "qiro" object still yields a section, disabled and with the defaults below, whereas a
// file without the key leaves FleetConfig::qiro unset. Callers have to look at both the optional
// and its enabled flag.
Result<QiroSettings> read_qiro(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct QiroSettings"));
  QiroSettings qiro;
  qiro.enabled = TRY(or_default(r, "enabled", false));
  qiro.relay_url = TRY(or_default<std::string>(r, "relayUrl", ""));
  qiro.relay_domain = TRY(r.optional<std::string>("relayDomain"));
  qiro.admins = TRY(list_or_empty(r, "admins", util::read_json_value<std::string>));
  qiro.bot_pubkeys = TRY(list_or_empty(r, "botPubkeys", util::read_json_value<std::string>));
  qiro.channels = TRY(list_or_empty(r, "channels", read_channel));
  qiro.agents = TRY(list_or_empty(r, "agents", read_agent));
  // The map has no default to pass, so the missing test is written out. A missing key leaves the
  // map empty, while null counts as present and goes to the required read.
  if (!TRY(r.nullable<json>("repos")).is_missing()) qiro.repos = TRY(r.required("repos", read_repos));
  // The same 5 stands as the member's initial value in QiroSettings; change both together, or a
  // record read from a file and one built in code will differ.
  qiro.poll_seconds = TRY(or_default<std::uint64_t>(r, "pollSeconds", 5));
  return qiro;
}

Result<HermesAgentSettings> read_hermes_agent(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct HermesAgentSettings"));
  HermesAgentSettings agent;
  agent.name = TRY(or_default<std::string>(r, "name", ""));
  agent.conversation = TRY(or_default<std::string>(r, "conversation", ""));
  return agent;
}

Result<HermesSettings> read_hermes(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct HermesSettings"));
  HermesSettings hermes;
  hermes.enabled = TRY(or_default(r, "enabled", false));
  hermes.base_url = TRY(or_default<std::string>(r, "baseUrl", ""));
  hermes.token_env = TRY(or_default<std::string>(r, "tokenEnv", ""));
  hermes.agents = TRY(list_or_empty(r, "agents", read_hermes_agent));
  return hermes;
}

// The checks run from the whole text inwards: byte-order mark, JSON syntax and repeated keys, then
// the fields. Both sections are optional, so an object with neither gives a FleetConfig with two
// empty members.
Result<FleetConfig> read_fleet(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark at line 1 column 1");
  // Repeated keys make the file corrupt, except in the `repos` map.
  const json value = TRY(util::parse_strict_later_wins_at(text, {"qiro", "repos"}));
  auto r = TRY(util::ObjectReader::open(value, "struct FleetConfig"));
  FleetConfig fleet;
  fleet.qiro = TRY(r.optional("qiro", read_qiro));
  fleet.hermes = TRY(r.optional("hermes", read_hermes));
  return fleet;
}

}  // namespace

// Just a failed open can mean a missing file; every later failure is an error. An empty file
// exists, so it comes back as an empty string rather than none.
Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  auto fd = util::open_fd(path.c_str(), util::kReadFlags);
  if (!fd) {
    if (util::is_missing(fd.error())) return std::nullopt;
    return fail(std::move(fd).error());
  }
  // The type and size checks work on the descriptor already opened, so they concern the same file
  // that is read even if the path is replaced meanwhile.
  std::string text = TRY(util::read_regular(fd->get(), util::kSmallFileLimit)).bytes;
  if (!util::is_valid_utf8(text)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<FleetConfig>> load() { return load_at(home_dir() / kSettingsFile); }

Result<std::optional<FleetConfig>> load_at(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(std::move(text).error().context("could not read " + path.string()));
  // The outer Result has succeeded here; the inner optional is empty when there is no file, and
  // this is passed on as none, not as an empty configuration.
  if (!*text) return std::optional<FleetConfig>();
  auto fleet = read_fleet(**text);
  if (!fleet) return fail(std::move(fleet).error().context("corrupt Fleet config at " + path.string()));
  return std::optional<FleetConfig>(std::move(*fleet));
}

// The pointer leads into settings.channels, so it lasts no longer than that vector stays alive and
// unchanged. Null means no match; the comparison is case-sensitive.
const ChannelSettings* find_channel(const QiroSettings& settings, std::string_view name) {
  for (const ChannelSettings& channel : settings.channels) {
    if (channel.name == name) return &channel;
  }
  return nullptr;
}

}  // namespace config

}  // namespace corvandel::connector
