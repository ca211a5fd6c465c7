/*
 * Finds and reads the note a session left in its project. read_fresh builds the session's
 * identity, derives the file name from a hash of its JSON form, opens that file below the project,
 * then checks age, encoding and header before it returns the body. Whichever step fails, the
 * result is none. The identity is thus used twice, for the file name and against the header, so
 * json and parse must agree on the format.
 */
#include "core/agents/checkpoint/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/util/beneath.h"
#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::checkpoint {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaderOpen = "<!-- corvandel-checkpoint: ";
constexpr std::string_view kHeaderClose = " -->";
constexpr std::size_t kMaxBytes = 8192;
// Appended after the cut, so a marked result can be longer than kMaxBytes. The number is spelled
// out in the text and must change together with that constant.
constexpr std::string_view kCutNote = "\n\n[Checkpoint truncated at 8192 bytes; later content is omitted.]";

// Opened from the project's folder, never through a link on the way; only
// a regular file counts.
std::optional<util::UniqueFd> open_regular_file(const fs::path& project, const fs::path& relative,
                                                struct stat& info) {
  auto below = util::Beneath::open(project);
  if (!below) return std::nullopt;
  auto fd = below->open(relative.native(), util::kReadFlags);
  if (!fd) return std::nullopt;
  // The status comes from the open descriptor, not the path, so the age judged later belongs to
  // the very file that is read.
  auto status = util::regular_status(fd->get());
  if (!status) return std::nullopt;
  info = *status;
  return std::move(*fd);
}

bool is_fresh(const struct stat& info, std::uint64_t now, std::uint64_t max_age) {
  // A time before 1970 would turn into a huge number in the unsigned cast below.
  if (info.st_mtim.tv_sec < 0) return false;
  const auto modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
  // The first test also guards the subtraction, which would wrap for a future time. With now 10000
  // and max_age 7200, a time of 2800 is still fresh and 2799 is not.
  return modified <= now && now - modified <= max_age;
}

// The bytes as UTF-8 text, a character cut short at the end dropped; none
// for any other invalid byte.
std::optional<std::string_view> decode(std::string_view bytes) {
  // The caller reads a fixed number of bytes, which can split the last character; without this
  // step a long valid note could be refused as invalid.
  bytes.remove_suffix(util::unfinished_char_length(bytes));
  if (!util::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The body after a header naming `expected`, or none.
std::optional<std::string_view> body_for(std::string_view text, const CheckpointIdentity& expected,
                                         std::size_t& header_size) {
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, feed);
  // The length test comes first because opening and closing can share a space: "<!--
  // corvandel-checkpoint: -->" has 30 characters and passes both other tests, but the two need 31,
  // and the length computed below would wrap.
  if (header.size() < kHeaderOpen.size() + kHeaderClose.size() || !header.starts_with(kHeaderOpen) ||
      !header.ends_with(kHeaderClose)) {
    return std::nullopt;
  }
  std::string_view json = header.substr(kHeaderOpen.size(), header.size() - kHeaderOpen.size() - kHeaderClose.size());
  auto identity = CheckpointIdentity::parse(json);
  // The version is part of the comparison, so a header of another version is refused too.
  if (!identity || !(*identity == expected)) return std::nullopt;
  std::string_view body = text.substr(feed + 1);
  if (util::trim_unicode(body).empty()) return std::nullopt;
  header_size = header.size();
  return body;
}

}  // namespace

Result<std::string> CheckpointIdentity::json() const {
  const std::string& workspace_text = workspace.native();
  if (!util::is_valid_utf8(session_id) || !util::is_valid_utf8(workspace_text)) {
    return fail("could not serialize checkpoint identity");
  }
  // ordered_json keeps the order of insertion. key hashes this text, so reordering or renaming a
  // member would change the file names and existing checkpoints would no longer be found.
  nlohmann::ordered_json value;
  value["version"] = version;
  value["provider"] = model::id(provider);
  value["session_id"] = session_id;
  value["workspace"] = workspace_text;
  return util::to_compact(value);
}

Result<std::string> CheckpointIdentity::key() const {
  std::string json_form = TRY(json());
  return std::string(model::id(provider)) + "-" + util::sha256_hex(json_form);
}

Result<fs::path> CheckpointIdentity::relative_path() const {
  std::string name = TRY(key()) + ".md";
  return fs::path(".corvandel") / "checkpoints" / name;
}

Result<CheckpointIdentity> CheckpointIdentity::parse(std::string_view json) {
  auto value = TRY(util::parse_strict(json));
  auto reader = TRY(util::ObjectReader::open(value, "struct CheckpointIdentity"));
  CheckpointIdentity identity;
  identity.version = TRY(reader.required<std::uint32_t>("version"));
  identity.provider = TRY(reader.required("provider", model::read_agent_name));
  identity.session_id = TRY(reader.required<std::string>("session_id"));
  identity.workspace = TRY(reader.required<std::string>("workspace"));
  TRY(reader.finish_deny_unknown());
  return identity;
}

bool CheckpointIdentity::operator==(const CheckpointIdentity& other) const {
  return version == other.version && provider == other.provider && session_id == other.session_id &&
         util::same_components(workspace, other.workspace);
}

std::optional<std::string> read_fresh(const fs::path& project, model::AgentName provider,
                                      std::string_view session_id, std::uint64_t now, std::uint64_t max_age) {
  // Trimming only decides whether the id is blank; the id enters the hash with its spaces.
  if (util::trim_unicode(session_id).empty()) return std::nullopt;
  // The canonical path makes a project reached through a link give the same hash, and so the same
  // file.
  const CheckpointIdentity identity{.version = 1,
                                    .provider = provider,
                                    .session_id = std::string(session_id),
                                    .workspace = util::canonical_path(project)};
  auto relative = identity.relative_path();
  if (!relative) return std::nullopt;
  struct stat info {};
  auto fd = open_regular_file(project, *relative, info);
  if (!fd || !is_fresh(info, now, max_age)) return std::nullopt;
  // One byte more than the limit shows whether the file goes on: 8192 bytes are a whole note, 8193
  // mean a cut.
  auto bytes = util::read_up_to(fd->get(), kMaxBytes + 1);
  if (!bytes) return std::nullopt;
  auto text = decode(*bytes);
  if (!text) return std::nullopt;

  std::size_t header_size = 0;
  auto body = body_for(*text, identity, header_size);
  if (!body) return std::nullopt;
  // The header and its line feed count towards the limit: a header of 200 bytes leaves 8192 - 200
  // - 1 = 7991 for the body. The comparison keeps the subtraction from wrapping.
  const std::size_t body_budget = kMaxBytes > header_size + 1 ? kMaxBytes - header_size - 1 : 0;
  std::string result = util::truncate(*body, body_budget);
  // Tests the bytes read, not the text, since decode may have shortened the text to the limit or
  // below.
  if (bytes->size() > kMaxBytes) result += kCutNote;
  return result;
}

}  // namespace corvandel::checkpoint
