/*
 * Turns a source id and a server name into a complete check request, then hands it to run. The
 * source is looked up in a fresh listing and loaded, and its revision must match the one the
 * caller saw before the entry is used. The revision is compared a second time through a callback
 * that run calls under its lock, so an edit made between the two reads is also refused.
 */
#include "core/connections/check/configured.h"

#include <algorithm>

#include "core/connections/edits/edits.h"
#include "core/connections/sources/sources.h"

namespace corvandel::connections::check {

namespace {

Result<Source> listed_source(const std::filesystem::path& project, const std::filesystem::path& home,
                             std::string_view source_id) {
  std::vector<Source> listed = TRY(sources(project, home));
  auto found = std::find_if(listed.begin(), listed.end(), [&](const Source& source) { return source.id == source_id; });
  if (found == listed.end()) return fail("Configuration source is unavailable; refresh Connections");
  return std::move(*found);
}

// Under the check lock: what the user confirmed must still be what the file says.
std::function<Result<bool>()> unchanged_since(Source source, std::string revision) {
  // Both values are captured by copy or move because the callback runs after configured has
  // returned and its locals are gone.
  return [source = std::move(source), revision = std::move(revision)]() -> Result<bool> {
    const Loaded again = TRY(load(source));
    return again.source.revision == revision;
  };
}

}  // namespace

Result<Configured> configured(const std::filesystem::path& project, const std::filesystem::path& home,
                              std::string_view source_id, std::string_view revision, const std::string& name,
                              const std::optional<std::vector<std::string>>& confirmed) {
  if (!valid_name(name)) return fail("Invalid server name");
  Source source = TRY(listed_source(project, home, source_id));
  Loaded loaded = TRY(load(source));
  // If the caller saw revision "r1" and the file now loads as "r2", the check ends here, before
  // the entry is looked up.
  if (loaded.source.revision != revision) {
    return fail("Configuration changed on disk. Refresh Connections before checking it");
  }
  const nlohmann::json* servers = section(loaded.document, loaded.source.key_path);
  // The type and key are tested first because at throws when the value is not an object or the
  // name is missing.
  if (servers == nullptr || !servers->is_object() || !servers->contains(name)) {
    return fail("Server is no longer configured; refresh Connections");
  }
  const nlohmann::json& value = servers->at(name);
  const Entry described = entry(loaded.source, name, value);

  Configured out;
  // Copied so that the result does not depend on the loaded document, which is destroyed on
  // return.
  out.value = value;
  CheckRequest& request = out.request;
  request.project = project;
  request.name = name;
  const Source& read = loaded.source;
  request.target = Target{read.provider, read.scope, read.kind, described.transport, described.enabled, read.path};
  request.confirmed = confirmed;
  request.validate = validate_server;
  // The source is given away here, so this must stay its last use. The revision becomes an owned
  // string because the parameter is only a view.
  request.unchanged = unchanged_since(std::move(source), std::string(revision));
  return out;
}

Result<CheckResult> check(const std::filesystem::path& project, const std::filesystem::path& home,
                          std::string_view source_id, std::string_view revision, const std::string& name,
                          const std::optional<std::vector<std::string>>& confirmed) {
  // run takes both parts by reference, so this local keeps the request and the entry's value alive
  // until the check ends.
  const Configured found = TRY(configured(project, home, source_id, revision, name, confirmed));
  return run(found.request, found.value);
}

}  // namespace corvandel::connections::check
