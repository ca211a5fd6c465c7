// The strict reader and the exact writer of `mcp.json`. Unknown members are
// read past and dropped at the next save; a repeated member, a missing
// one, a wrong type or a leading byte-order mark makes the document
// corrupt.
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The order matters: read_transport takes index 0 as stdio and the other as http.
constexpr std::array<std::string_view, 2> kTransportTags = {"stdio", "http"};

// One member that is no string fails the whole map, and the error names its key.
Result<StringMap> read_string_map(const json& value) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, "a map"));
  StringMap map;
  for (const auto& [key, member] : value.items()) {
    auto text = util::read_json_value<std::string>(member);
    if (!text) return fail(std::move(text).error().context("key `" + key + "`"));
    map[key] = std::move(*text);
  }
  return map;
}

// A member that may be left out, meaning empty; null is no list or map.
template <class Read, class T = util::json_detail::ReadValueType<Read>>
Result<T> or_empty(util::ObjectReader& reader, std::string_view key, Read read) {
  // Three cases are told apart: a member left out gives T{}, a present one gives its value, and
  // null is handed to `required` below so that `read` itself refuses it.
  auto member = TRY(reader.nullable(key, read));
  if (member.is_null()) return reader.required(key, read);  // answers the type error
  return member.has_value() ? std::move(member.value()) : T{};
}

// Takes the server's own reader because the transport's members lie beside "name" and "targets" in
// the same object. The tag decides which of them are read: {"transport": "stdio", "command": "x"}
// gives a Stdio with empty args and env, and a "url" beside it would not be looked at.
Result<Transport> read_transport(util::ObjectReader& reader) {
  const std::size_t tag = TRY(
      reader.required("transport", [](const json& value) { return util::read_variant_index(value, kTransportTags); }));
  if (tag == 0) {
    Stdio stdio;
    stdio.command = TRY(reader.required<std::string>("command"));
    stdio.args = TRY(or_empty(reader, "args", util::read_json_value<std::vector<std::string>>));
    stdio.env = TRY(or_empty(reader, "env", read_string_map));
    return stdio;
  }
  Http http;
  http.url = TRY(reader.required<std::string>("url"));
  http.headers = TRY(or_empty(reader, "headers", read_string_map));
  return http;
}

// Starting from an object makes an empty map come out as {}; a default value would be null, which
// read_string_map refuses.
ordered_json map_json(const StringMap& map) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

// Adds to the caller's object instead of returning a new one, so server_json can place these
// members between the name and the targets. Empty args, env and headers are written too, though
// the reader would accept them left out.
void put_transport(ordered_json& out, const Transport& transport) {
  if (const auto* stdio = std::get_if<Stdio>(&transport)) {
    out["transport"] = "stdio";
    out["command"] = stdio->command;
    out["args"] = stdio->args;
    out["env"] = map_json(stdio->env);
  } else {
    const auto& http = std::get<Http>(transport);
    out["transport"] = "http";
    out["url"] = http.url;
    out["headers"] = map_json(http.headers);
  }
}

Error corrupt(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context("corrupt MCP registry at " + util::path_text(path));
}

}  // namespace

// Reads the shape alone. Whether the name, targets, command or URL are acceptable is left to
// Server::validate.
Result<Server> read_server(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Server"));
  Server server;
  server.name = TRY(reader.required<std::string>("name"));
  server.transport = TRY(read_transport(reader));
  server.targets = TRY(reader.required<std::vector<std::string>>("targets"));
  return server;
}

Result<Registry> parse_registry(std::string_view text) {
  // Tested on the raw text, since nlohmann's own lexer would skip a leading mark silently.
  if (text.starts_with(kByteOrderMark)) return fail("a byte-order mark precedes the document at line 1 column 1");
  const json document = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(document, "struct Registry"));
  Registry registry;
  // The number is kept as read and written back at the next save; it is not compared with a known
  // version here.
  registry.version = TRY(reader.required<std::uint32_t>("version"));
  registry.servers = TRY(reader.required("servers", util::array_of(read_server)));
  return registry;
}

ordered_json transport_json(const Transport& transport) {
  ordered_json out = ordered_json::object();
  put_transport(out, transport);
  return out;
}

ordered_json server_json(const Server& server) {
  ordered_json out = ordered_json::object();
  out["name"] = server.name;
  put_transport(out, server.transport);
  out["targets"] = server.targets;
  return out;
}

ordered_json registry_json(const Registry& registry) {
  ordered_json document = ordered_json::object();
  document["version"] = registry.version;
  // Set before the loop so that a registry without servers writes [], which parse_registry needs:
  // it requires the member.
  document["servers"] = ordered_json::array();
  for (const Server& server : registry.servers) document["servers"].push_back(server_json(server));
  return document;
}

std::string render(const Registry& registry) {
  return registry_json(registry).dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

Result<Registry> load_at(const std::filesystem::path& path) {
  auto read = TRY(util::read_file(path, util::kStoreFileLimit));
  // A read that succeeds without content to return gives an empty registry, not an error.
  if (!read) return Registry{};
  // Comes before parsing so that bad bytes are reported as a failure to read the file, while text
  // that does not parse is reported as a corrupt registry.
  if (!util::is_valid_utf8(read->bytes)) {
    return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8")
                    .context("could not read " + util::path_text(path)));
  }
  auto registry = parse_registry(read->bytes);
  if (!registry) return fail(corrupt(std::move(registry).error(), path));
  return registry;
}

Result<void> save_at(const std::filesystem::path& path, const Registry& registry) {
  // Each server is checked before the disk is touched, so one that fails stops the whole save and
  // leaves the existing file as it was.
  for (const Server& server : registry.servers) TRY(server.validate());
  const std::string bytes = render(registry);
  const std::string failure = "could not install MCP registry " + util::path_text(path);
  // The Corvandel home is private from its creation on.
  if (path.has_parent_path()) TRY_CONTEXT(util::create_private_directories(path.parent_path()), failure);
  return with_context(util::write_nofollow_atomic(path, bytes), failure);
}

}  // namespace corvandel::mcp_registry
