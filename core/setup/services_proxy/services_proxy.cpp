/*
 * Reads a project's service registry in two steps, first the bytes and then the JSON, opening the
 * file anew for each call. A registry that does not exist is a success with no entries, while one
 * that cannot be read or parsed fails as a whole. list adds the file's path and a hint to the
 * error, worded differently for the two steps.
 */
#include "core/setup/services_proxy/services_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::services_proxy {

namespace {

constexpr const char* kRegistry = ".corvandel/services.json";

constexpr std::size_t kRegistryLimit = 1024 * 1024;

// Sorts the error of a failed open: "not found" becomes a success without text, a symbolic link
// gets a clearer message, and the rest passes through unchanged.
Result<std::optional<std::string>> absent_or(Error error) {
  const IoError* io = error.io_error();
  if (io != nullptr && io->kind == IoKind::NotFound) return std::optional<std::string>{};
  // ELOOP is what the system reports when an open that refuses symbolic links meets one.
  if (io != nullptr && io->os_code == ELOOP) {
    return fail(Error::io(IoKind::InvalidInput, "a symbolic link on the way is not followed inside a project"));
  }
  return fail(std::move(error));
}

// The registry's bytes, opened from the project's descriptor; none when it
// does not exist.
Result<std::optional<std::string>> read_registry(const std::filesystem::path& folder) {
  auto project = util::Beneath::open(folder);
  // A missing project folder therefore counts as a missing registry.
  if (!project) return absent_or(std::move(project).error());
  auto fd = project->open(kRegistry, util::kReadFlags);
  if (!fd) return absent_or(std::move(fd).error());
  // Failures from here on skip absent_or, because the file was opened and can no longer count as
  // absent.
  std::string bytes = TRY(util::read_regular(fd->get(), kRegistryLimit)).bytes;
  if (!util::is_valid_utf8(bytes)) {
    return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<ServiceEntry> read_entry(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct ServiceEntry"));
  ServiceEntry entry;
  entry.name = TRY(reader.required<std::string>("name"));
  // The 16-bit type bounds the port to 65535.
  entry.port = TRY(reader.required<std::uint16_t>("port"));
  return entry;
}

Result<std::vector<ServiceEntry>> parse_registry(std::string_view text) {
  nlohmann::json document = TRY(util::parse_strict(text));
  if (!document.is_array()) {
    return fail(util::json_invalid_type(document, "a sequence"));
  }
  std::vector<ServiceEntry> entries;
  // The first bad item ends the parse, so no partial list is returned. Repeated names or ports are
  // kept.
  for (const auto& item : document) entries.push_back(TRY(read_entry(item)));
  return entries;
}

}  // namespace

Result<std::vector<ServiceEntry>> list(const std::filesystem::path& folder) {
  std::string shown = util::path_text(folder / kRegistry);
  auto text = read_registry(folder);
  if (!text) {
    return fail(std::move(text).error().context("could not read service registry " + shown +
                                                 "; check permissions and repair the file before retrying"));
  }
  // Only a missing file ends here; an existing but empty one goes on to the parser.
  if (!*text) return std::vector<ServiceEntry>{};
  auto entries = parse_registry(**text);
  if (!entries) {
    return fail(std::move(entries).error().context("invalid service registry " + shown +
                                                   "; back up and repair the JSON before retrying"));
  }
  return entries;
}

void to_json(nlohmann::ordered_json& out, const ServiceEntry& entry) {
  out = nlohmann::ordered_json{{"name", entry.name}, {"port", entry.port}};
}

}  // namespace corvandel::services_proxy
