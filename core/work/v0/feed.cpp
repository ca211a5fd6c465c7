#include "core/work/v0/feed.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <string>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/work/v0/store.h"

namespace corvandel::v0::feed {

namespace {

namespace fs = std::filesystem;

bool is_event(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto id = value.find("id");
  auto kind = value.find("kind");
  return id != value.end() && id->is_string() && kind != value.end() && kind->is_string();
}

Result<std::string> read_feed(const fs::path& file) {
  auto fd = util::open_fd(file.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    const IoError* io = fd.error().io_error();
    if (io != nullptr && io->os_code == ENOENT) return std::string();
    return fail(std::move(fd).error().context("reading " + util::path_text(file)));
  }
  return util::read_all(fd->get());
}

std::vector<nlohmann::json> events_of(std::string_view text) {
  std::vector<nlohmann::json> events;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto value = util::parse_strict(line);
    if (value && is_event(*value)) events.push_back(std::move(*value));
  }
  return events;
}

}  // namespace

fs::path path(std::string_view project_id) {
  return store::Store::home_dir() / "engine" / "streams" / (std::string(project_id) + ".jsonl");
}

Result<nlohmann::json> append(std::string_view project_id, std::string_view kind, const nlohmann::json& data) {
  auto now = std::chrono::system_clock::now();
  nlohmann::ordered_json event = {
      {"id", util::new_uuid_v4()},
      {"kind", kind},
      {"at", util::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now), util::FractionDigits::Millis)},
      {"data", data},
  };
  std::string line = util::to_compact(event) + "\n";
  fs::path file = path(project_id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(Error::os(ec.value()).context("creating " + util::path_text(file.parent_path())));
  util::UniqueFd fd = TRY_CONTEXT(util::open_fd(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600),
                                  "opening " + util::path_text(file));
  TRY_CONTEXT(util::write_all(fd.get(), line.data(), line.size()), "appending to " + util::path_text(file));
  return nlohmann::json(event);
}

Result<std::vector<nlohmann::json>> read_after(std::string_view project_id, std::optional<std::string_view> after) {
  std::string text = TRY(read_feed(path(project_id)));
  std::vector<nlohmann::json> events = events_of(text);
  if (!after) return events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["id"].get_ref<const std::string&>() == *after) {
      return std::vector<nlohmann::json>(events.begin() + static_cast<std::ptrdiff_t>(i) + 1, events.end());
    }
  }
  return events;
}

}  // namespace corvandel::v0::feed
